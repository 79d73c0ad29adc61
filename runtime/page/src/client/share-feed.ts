// The page's feed of shared items: runs while someone listens to "share",
// reads the runtime's inbox and emits each item once. Acknowledging an item
// ("put:share/ack") is the consumer's business.
import { isObject } from "../shape";

const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim().length > 0;

/** Whether a share payload is an item the page's consumers take: one text or link. */
export function isShareItem(payload: unknown): boolean {
  if (!isObject(payload)) return false;
  const items = Array.isArray(payload.items) ? payload.items : [];
  if (items.length > 1) return false;
  const item = isObject(items[0]) ? items[0] : {};
  const text = nonBlank(item.text) ? item.text : payload.text;
  if (!nonBlank(text)) return false;
  return item.kind === "text" || item.kind === "link" || payload.mime_type === "text/plain" || payload.type === "text/plain";
}

export interface FeedDocument {
  readonly visibilityState: string;
  addEventListener(type: "visibilitychange", fn: () => void): void;
  removeEventListener(type: "visibilitychange", fn: () => void): void;
}

export interface ShareFeedOptions {
  resolve(command: string): Promise<{ ok: boolean; data?: unknown; error?: string | null }>;
  emit(payload: unknown): void;
  record(origin: string, error: unknown): void;
  doc: FeedDocument | null;
}

export interface ShareFeed {
  start(): void;
  stop(): void;
  readonly running: boolean;
}

const SEEN_KEPT = 512;

export function createShareFeed(opts: ShareFeedOptions): ShareFeed {
  let running = false;
  let reading: Promise<void> | null = null;
  let again = false;
  const seen = new Set<string>();

  async function readOnce(): Promise<void> {
    const r = await opts.resolve("get:share/inbox");
    if (!r.ok) throw new Error(r.error || "SHARE_INBOX_FAILED");
    const items = isObject(r.data) && Array.isArray(r.data.items) ? r.data.items : [];
    for (const item of items) {
      if (!running) return;
      if (!isObject(item) || typeof item.id !== "string" || seen.has(item.id) || !isShareItem(item)) continue;
      seen.add(item.id);
      if (seen.size > SEEN_KEPT) seen.delete(seen.values().next().value as string);
      opts.emit(item);
    }
  }

  function read(): void {
    if (!running) return;
    if (reading) {
      again = true;
      return;
    }
    reading = (async () => {
      try {
        do {
          again = false;
          await readOnce();
        } while (again && running);
      } catch (e) {
        opts.record("share.feed", e);
      } finally {
        reading = null;
      }
    })();
  }

  const onVisible = () => {
    if (opts.doc?.visibilityState === "visible") read();
  };

  return {
    start() {
      if (running) return;
      running = true;
      opts.doc?.addEventListener("visibilitychange", onVisible);
      read();
    },
    stop() {
      if (!running) return;
      running = false;
      opts.doc?.removeEventListener("visibilitychange", onVisible);
    },
    get running() {
      return running;
    },
  };
}
