// Stand-in page until the creature page is built: reads its ground through the door.
const key = new URLSearchParams(location.hash.slice(1)).get("k") || "";
const headers = key ? { "x-brindlow-key": key } : {};
fetch("/ground", { headers, cache: "no-store" })
  .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
  .then((g) => { document.getElementById("ground").textContent = "Brindlow: " + g.territory.id; })
  .catch((e) => { console.log("[Brindlow] ground: " + e.message); });
