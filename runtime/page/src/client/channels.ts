// Channel subscriptions: one runtime subscription per channel path, shared by
// every page client of that path, opened for the first and closed after the last.
import { channelPeer, isRegisteredCommand, pageRegistry, type PageRegistry } from "../registry";
import type { Bus } from "./bus";
import { CODE } from "../shape";

export interface ChannelResult {
  ok: boolean;
  command: string;
  source: string;
  data?: unknown;
  error?: string | null;
}

export interface Callbacks {
  on_success?: (data: unknown) => unknown;
  on_error?: (error: Error) => unknown;
  on_progress?: (notice: unknown) => unknown;
}

export interface ChannelHandle {
  readonly subscription_id: string;
  readonly path: string;
  readonly status: "subscribed";
  close(): Promise<ChannelResult>;
  send(payload: unknown): void;
  on_message(fn: (payload: unknown) => unknown): () => void;
}

interface Client {
  id: string;
  removers: Set<() => void>;
}

interface ChannelRecord {
  path: string;
  on_command: string;
  off_command: string;
  transport_id: string;
  clients: Map<string, Client>;
  opening: Promise<ChannelResult>;
  closing: Promise<ChannelResult> | null;
  close_failed: boolean;
}

export interface ChannelOptions {
  control(command: string, params: Record<string, unknown>): Promise<ChannelResult>;
  bus: Bus;
  record(origin: string, error: unknown): void;
  // Sends in the background through the command client.
  background(command: string, params: unknown): void;
  call(fn: (() => unknown) | undefined): void;
  now?: () => number;
  registry?: PageRegistry;
}

export interface Channels {
  subscribe(command: string, path: string, params: Record<string, unknown>, cb: Callbacks): Promise<ChannelHandle | ChannelResult>;
  unsubscribe(command: string, path: string, params: Record<string, unknown>, cb: Callbacks): Promise<ChannelResult>;
  isOpen(path: string): boolean;
}

let counter = 0;

export function subscriptionId(kind: "transport" | "client", now: number): string {
  counter = counter >= Number.MAX_SAFE_INTEGER ? 0 : counter + 1;
  return `channel_${kind}_${Math.max(0, Math.floor(now)).toString(36)}_${counter.toString(36)}`;
}

export function createChannels(opts: ChannelOptions): Channels {
  const table = new Map<string, ChannelRecord>();
  const now = opts.now ?? Date.now;
  const registry = opts.registry ?? pageRegistry;

  const fail = (command: string, source: string, error: string): ChannelResult => ({ ok: false, command, source, error });
  const failed = (cb: Callbacks, r: ChannelResult, fallback: string) => {
    const code = r.error || fallback;
    opts.call(() => cb.on_error?.(new Error(code)));
    return r.error ? r : { ...r, error: code };
  };

  function closeControl(rec: ChannelRecord): Promise<ChannelResult> {
    if (rec.closing) return rec.closing;
    rec.close_failed = false;
    const p = opts
      .control(rec.off_command, { subscription_id: rec.transport_id, channel: rec.path })
      .then((answer) => {
        if (answer.ok) {
          rec.close_failed = false;
          rec.closing = null;
          if (table.get(rec.path) === rec) table.delete(rec.path);
        } else {
          rec.closing = null;
          rec.close_failed = true;
        }
        return answer;
      });
    rec.closing = p;
    return p;
  }

  async function closeClients(rec: ChannelRecord, ids: string[], forced: boolean): Promise<ChannelResult> {
    const removed: string[] = [];
    for (const id of ids) {
      const client = rec.clients.get(id);
      if (!client) continue;
      rec.clients.delete(id);
      removed.push(id);
      for (const remove of [...client.removers]) {
        try {
          remove();
        } catch (e) {
          opts.record("channel.unsubscribe", e);
        }
      }
      client.removers.clear();
    }
    const reported = removed[0] ?? ids[0] ?? rec.transport_id;
    const answer = (source: string, status: string): ChannelResult => ({
      ok: true,
      command: rec.off_command,
      source,
      data: { subscription_id: reported, path: rec.path, status },
    });
    if (removed.length === 0 && !forced) return answer("channel_registry", "already_unsubscribed");
    if (rec.clients.size > 0) return answer("channel_registry", "unsubscribed");
    const closed = await closeControl(rec);
    return closed.ok ? answer(closed.source, "unsubscribed") : closed;
  }

  function handle(rec: ChannelRecord, client: Client): ChannelHandle {
    let closing: Promise<ChannelResult> | null = null;
    const joined = () => rec.clients.get(client.id) === client;
    return Object.freeze({
      subscription_id: client.id,
      path: rec.path,
      status: "subscribed" as const,
      close() {
        if (!closing) {
          closing = closeClients(rec, [client.id], rec.close_failed).then((r) => {
            if (!r.ok) closing = null;
            return r;
          });
        }
        return closing;
      },
      send(payload: unknown) {
        if (!joined()) throw new Error("CHANNEL_CLOSED");
        const command = `put:${rec.path}`;
        if (!isRegisteredCommand(command, registry)) throw new Error("CHANNEL_SEND_UNSUPPORTED");
        opts.background(command, payload);
      },
      on_message(fn: (payload: unknown) => unknown) {
        if (!joined()) throw new Error("CHANNEL_CLOSED");
        const off = opts.bus.on(`channel:${rec.path}`, (ev) => fn(ev.payload));
        const remove = () => {
          client.removers.delete(remove);
          off();
        };
        client.removers.add(remove);
        return remove;
      },
    });
  }

  async function subscribe(command: string, path: string, params: Record<string, unknown>, cb: Callbacks) {
    for (;;) {
      const rec = table.get(path);
      if (rec && rec.closing) {
        const closed = await rec.closing;
        if (!closed.ok) return failed(cb, closed, "CHANNEL_CLOSE_FAILED");
        if (table.get(path) === rec) table.delete(path);
        continue;
      }
      if (rec && rec.close_failed && rec.clients.size === 0) {
        const closed = await closeClients(rec, [], true);
        if (!closed.ok) return failed(cb, closed, "CHANNEL_CLOSE_FAILED");
        if (table.get(path) === rec) table.delete(path);
        continue;
      }
      break;
    }
    let rec = table.get(path);
    if (!rec) {
      const peer = channelPeer(command, registry);
      if (!peer || peer.action !== "on" || peer.path !== path) {
        return failed(cb, fail(command, "channel_registry", "CHANNEL_COMMAND_INVALID"), "CHANNEL_COMMAND_INVALID");
      }
      const transport = subscriptionId("transport", now());
      rec = {
        path,
        on_command: command,
        off_command: peer.peer,
        transport_id: transport,
        clients: new Map(),
        opening: opts.control(command, { ...params, subscription_id: transport, channel: path }),
        closing: null,
        close_failed: false,
      };
      table.set(path, rec);
    }
    const opened = await rec.opening;
    if (!opened.ok) {
      if (table.get(path) === rec && rec.clients.size === 0) table.delete(path);
      return failed(cb, opened, "CHANNEL_SUBSCRIBE_FAILED");
    }
    const client: Client = { id: subscriptionId("client", now()), removers: new Set() };
    rec.clients.set(client.id, client);
    return handle(rec, client);
  }

  async function unsubscribe(command: string, path: string, params: Record<string, unknown>, cb: Callbacks) {
    const given = typeof params.subscription_id === "string" && params.subscription_id.length > 0 ? params.subscription_id : null;
    const rec = table.get(path);
    if (!rec) {
      const data = { subscription_id: given ?? "none", path, status: "already_unsubscribed" };
      opts.call(() => cb.on_success?.(data));
      return { ok: true, command, source: "channel_registry", data };
    }
    if (given !== null && !rec.clients.has(given) && !rec.close_failed) {
      return failed(cb, fail(command, "channel_registry", "CHANNEL_SUBSCRIPTION_NOT_FOUND"), "CHANNEL_SUBSCRIPTION_NOT_FOUND");
    }
    // Wait for a pending open, so the close that follows closes what it opened.
    const opened = await rec.opening;
    if (!opened.ok || (table.get(path) !== rec && rec.clients.size === 0)) {
      const data = { subscription_id: given ?? "none", path, status: "already_unsubscribed" };
      opts.call(() => cb.on_success?.(data));
      return { ok: true, command, source: "channel_registry", data };
    }
    const ids = given !== null ? [given] : [...rec.clients.keys()];
    const r = await closeClients(rec, ids, rec.close_failed || rec.clients.size === 0);
    if (!r.ok) return failed(cb, r, "CHANNEL_UNSUBSCRIBE_FAILED");
    opts.call(() => cb.on_success?.(r.data));
    return r;
  }

  return { subscribe, unsubscribe, isOpen: (path) => table.has(path) };
}

export function isControlCode(v: unknown): v is string {
  return typeof v === "string" && CODE.test(v);
}
