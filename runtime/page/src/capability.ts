// Test-build page: what the web view offers on our scheme. Reports through
// the bridge as one (unknown) native command whose arguments the test reads.
import { bridge } from "./bridge";

type Report = Record<string, unknown>;

async function attempt(report: Report, key: string, fn: () => Promise<unknown> | unknown) {
  try {
    report[key] = await fn();
  } catch (e) {
    report[key] = "error: " + String(e);
  }
}

async function run(): Promise<void> {
  const r: Report = {};
  // The native side emits this once the page says it listens; the test's own
  // bound on the whole report is the only time limit.
  const echo = new Promise<unknown>((resolve) => {
    bridge()
      .listen("quorvel:test-echo", resolve)
      .then(() => bridge().invoke("test_echo_listening"))
      .catch((e) => resolve("error: " + String(e)));
  });
  r.secure_context = window.isSecureContext;
  // The handler lives in the bridge's isolated world only.
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, unknown> } };
  r.main_world_handler = Boolean(w.webkit?.messageHandlers?.quorvel);
  r.origin = location.origin;
  await attempt(r, "web_crypto", async () => {
    const data = new TextEncoder().encode("abc");
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", data));
    const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt"]);
    await crypto.subtle.encrypt({ name: "AES-GCM", iv: new Uint8Array(12) }, key, data);
    const ikm = await crypto.subtle.importKey("raw", data, "HKDF", false, ["deriveBits"]);
    await crypto.subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt: new Uint8Array(), info: new Uint8Array() }, ikm, 256);
    return digest[0] === 0xba && digest[31] === 0xad;
  });
  r.random_uuid = typeof crypto.randomUUID === "function" && /^[0-9a-f-]{36}$/.test(crypto.randomUUID());
  await attempt(r, "local_storage_before", () => localStorage.getItem("quorvel.capability"));
  await attempt(r, "local_storage", () => {
    localStorage.setItem("quorvel.capability", "kept");
    return localStorage.getItem("quorvel.capability") === "kept";
  });
  await attempt(r, "worker", () =>
    new Promise((resolve, reject) => {
      const w = new Worker(new URL("./capability-worker.ts", import.meta.url), { type: "module" });
      w.onmessage = (ev) => resolve(ev.data);
      w.onerror = (ev) => reject(new Error(ev.message || "worker error"));
      w.postMessage("go");
      setTimeout(() => reject(new Error("timeout")), 5000);
    }),
  );
  await attempt(r, "opfs_directory", async () => {
    const root = await navigator.storage.getDirectory();
    await root.getFileHandle("capability.txt", { create: true });
    return true;
  });
  await attempt(r, "audio_worklet", async () => {
    const ctx = new AudioContext();
    await ctx.audioWorklet.addModule(new URL("./capability-worklet.js", import.meta.url));
    new AudioWorkletNode(ctx, "quorvel-silence");
    const state = ctx.state;
    await ctx.close();
    return state;
  });
  r.webgl2 = document.createElement("canvas").getContext("webgl2") !== null;
  r.webgpu = "gpu" in navigator;
  await attempt(r, "fetch_network_blocked", async () => {
    try {
      await fetch("https://example.invalid/");
      return false;
    } catch {
      return true;
    }
  });
  await attempt(r, "fetch_own_content_type", async () => (await fetch("/index.html")).headers.get("content-type"));
  await attempt(r, "script_reply", async () => {
    const t0 = performance.now();
    const quiet = await bridge().invoke("opening_quiet");
    return { value: quiet, ms: Math.round((performance.now() - t0) * 1000) / 1000 };
  });
  await attempt(r, "unknown_command", async () => {
    try {
      await bridge().invoke("no_such_command");
      return "answered";
    } catch (e) {
      return String((e as Error).message);
    }
  });
  r.event = await echo;
  bridge().invoke("capability_report", { report: r }).catch(() => undefined);
}

void run();
