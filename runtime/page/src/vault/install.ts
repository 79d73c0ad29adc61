// The page's error facilities, installed once before the shell mounts: the
// vault with its global handlers, the diagnostics log and its forwarding.
import { createDiagnosticsLog, type DiagnosticsLog } from "./diagnostics";
import { LEGACY_KEY, createErrorVault, type ErrorVault, type StorageLike } from "./error-vault";

export interface HandlerWindow {
  addEventListener(type: string, fn: (ev: Event) => void, capture?: boolean): void;
  removeEventListener(type: string, fn: (ev: Event) => void, capture?: boolean): void;
}

export interface ErrorFacilities {
  vault: ErrorVault;
  log: DiagnosticsLog;
  uninstall(): void;
}

export interface InstallOptions {
  win: HandlerWindow | null;
  storage: () => StorageLike | null;
  // "put:diagnostics/log" through the command client.
  send(params: Record<string, unknown>): Promise<unknown>;
  now?: () => number;
  clock?: () => number;
}

function isElement(t: unknown): t is { tagName: string; getAttribute?(n: string): string | null } {
  return t !== null && typeof t === "object" && typeof (t as { tagName?: unknown }).tagName === "string";
}

function resourceOf(t: { tagName: string; getAttribute?(n: string): string | null }): string {
  const el = t as unknown as { src?: unknown; href?: unknown };
  if (typeof el.src === "string" && el.src) return el.src;
  if (typeof el.href === "string" && el.href) return el.href;
  return t.tagName.toLowerCase();
}

export function installErrorVault(opts: InstallOptions): ErrorFacilities {
  const vault = createErrorVault({ storage: opts.storage, now: opts.now });
  const log = createDiagnosticsLog({ send: opts.send, now: opts.now, clock: opts.clock });
  vault.on_record((r) => log.from_record(r));

  let purged = true;
  try {
    opts.storage()?.removeItem(LEGACY_KEY);
  } catch {
    purged = false;
  }
  if (purged) {
    vault.load();
  } else {
    // One storage failure must not take the interface down: go on in memory.
    const memory = new Map<string, string>();
    const fallback = createErrorVault({
      storage: () => ({
        getItem: (k) => memory.get(k) ?? null,
        setItem: (k, v) => void memory.set(k, v),
        removeItem: (k) => void memory.delete(k),
      }),
      now: opts.now,
    });
    fallback.on_record((r) => log.from_record(r));
    fallback.record_error("boot.vault", new Error("ERROR_VAULT_LEGACY_PURGE_FAILED"));
    return withHandlers(fallback, log, opts.win);
  }
  return withHandlers(vault, log, opts.win);
}

function withHandlers(vault: ErrorVault, log: DiagnosticsLog, win: HandlerWindow | null): ErrorFacilities {
  const onError = (ev: Event) => {
    try {
      const target = (ev as { target?: unknown }).target;
      if (isElement(target)) {
        vault.record_error("resource", `resource failed: ${resourceOf(target)}`);
        return;
      }
      const e = ev as ErrorEvent;
      vault.record_error("window.error", e.error ?? e.message ?? "window error", true);
      ev.preventDefault();
    } catch {
      // a handler of errors has nowhere to report its own
    }
  };
  const onRejection = (ev: Event) => {
    try {
      vault.record_error("unhandledrejection", (ev as PromiseRejectionEvent).reason, true);
      ev.preventDefault();
    } catch {
      // as above
    }
  };
  win?.addEventListener("error", onError, true);
  win?.addEventListener("unhandledrejection", onRejection);
  return {
    vault,
    log,
    uninstall() {
      win?.removeEventListener("error", onError, true);
      win?.removeEventListener("unhandledrejection", onRejection);
    },
  };
}
