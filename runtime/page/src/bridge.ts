// The page's only way to native code: messages to the shell's bridge, which
// lives in an isolated script world of the top frame and answers by message.
// Requests and answers travel as JSON text.

export type Platform = "linux";

interface MessageLike {
  source: unknown;
  data: unknown;
}

export interface BridgeWindow {
  addEventListener(type: "message", fn: (ev: MessageLike) => void): void;
  postMessage(data: unknown, targetOrigin: string): void;
  // The shell's bridge marks the document it serves; the page reads the mark.
  document?: { documentElement: { getAttribute(name: string): string | null } | null };
}

type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };
// `meta` carries what the runtime sends beside the payload (for stream frames,
// the `delivery_key` that acknowledges them even after JSON numbers change form).
type Listener = (payload: unknown, meta?: Record<string, unknown>) => void;

export class BridgeError extends Error {}

export interface Bridge {
  detect(timeoutMs?: number): Promise<Platform | null>;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, fn: Listener): Promise<() => Promise<void>>;
}

function record(v: unknown): Record<string, unknown> | null {
  return v !== null && typeof v === "object" ? (v as Record<string, unknown>) : null;
}

export function createBridge(win: BridgeWindow): Bridge {
  let seq = 0;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<Listener>>();
  let pong: ((p: Platform) => void) | null = null;
  let detected: Promise<Platform | null> | null = null;

  win.addEventListener("message", (ev) => {
    // Only the bridge of this very window speaks here; frames cannot.
    if (ev.source !== win) return;
    const d = record(ev.data);
    if (!d) return;
    if (d.quorvel === "bridge-pong" && d.platform === "linux") {
      pong?.("linux");
    } else if (d.quorvel === "bridge-reply" && typeof d.id === "number" && typeof d.text === "string") {
      const p = pending.get(d.id);
      if (!p) return;
      pending.delete(d.id);
      let env: Record<string, unknown> | null = null;
      try {
        env = record(JSON.parse(d.text));
      } catch {
        env = null;
      }
      if (env && env.ok === true) p.resolve(env.value ?? null);
      else p.reject(new BridgeError(env && typeof env.error === "string" ? env.error : "BRIDGE_REPLY_INVALID"));
    } else if (d.quorvel === "bridge-event" && typeof d.name === "string" && typeof d.payload === "string") {
      const set = listeners.get(d.name);
      if (!set || set.size === 0) return;
      let payload: unknown;
      let meta: Record<string, unknown> | undefined;
      try {
        payload = JSON.parse(d.payload);
        if (typeof d.meta === "string") meta = record(JSON.parse(d.meta)) ?? undefined;
      } catch {
        return;
      }
      for (const fn of [...set]) {
        try {
          fn(payload, meta);
        } catch {
          // one listener's fault must not starve the others
        }
      }
    }
  });

  const bridge: Bridge = {
    detect(timeoutMs = 1000) {
      // The mark answers within the caller's task: no frame passes before it.
      if (!detected && win.document?.documentElement?.getAttribute("data-quorvel-bridge") === "linux") {
        detected = Promise.resolve("linux");
      }
      if (!detected) {
        detected = new Promise<Platform | null>((resolve) => {
          const timer = setTimeout(() => resolve(null), timeoutMs);
          pong = (p) => {
            clearTimeout(timer);
            pong = null;
            resolve(p);
          };
          win.postMessage({ quorvel: "bridge-ping" }, "*");
        });
      }
      return detected;
    },

    invoke<T>(name: string, args: Record<string, unknown> = {}) {
      const id = ++seq;
      let text: string;
      try {
        text = JSON.stringify({ name, args });
      } catch {
        return Promise.reject(new BridgeError("ARGUMENT_INVALID: " + name));
      }
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        win.postMessage({ quorvel: "bridge-request", id, text }, "*");
      });
    },

    async listen(event: string, fn: Listener) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      let id: unknown;
      try {
        id = await bridge.invoke("shell:event.listen", { event });
      } catch (e) {
        set.delete(fn);
        throw e;
      }
      return async () => {
        set!.delete(fn);
        await bridge.invoke("shell:event.unlisten", { id });
      };
    },
  };
  return bridge;
}

let shared: Bridge | null = null;
export function bridge(): Bridge {
  if (!shared) shared = createBridge(window as unknown as BridgeWindow);
  return shared;
}
