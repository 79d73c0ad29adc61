// The gesture harness's record, told to the window as its title (the
// window's page text "title:") when it changes; the window test reads it.
let told = '';
setInterval(() => {
  const g = window.__gesture;
  if (!g || !window.chrome?.webview) return;
  const text = 'title:gesture ' + JSON.stringify({
    opened: g.opened, frames: Math.min(g.frames, 30), hands: g.hands > 0 ? 1 : 0, prompts: g.prompts, logged: g.logged.map((l) => l.slice(0, 80)),
    landmarks21: g.landmarks.length > 0 && g.landmarks.every((n) => n === 21),
    downs: g.asked.filter((r) => r.kind === 'input' && r.edge === 'down').map((r) => r.section).slice(0, 6),
    live: window.__camera ? window.__camera.live() : -1,
  });
  if (text !== told) window.chrome.webview.postMessage(text);
  told = text;
}, 200);
