import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { bridge } from "./bridge";
import { errorFacilities, record_error } from "./page";
import type { VaultSnapshot } from "./vault/error-vault";

// The error vault's latest snapshot, for the screens that show it.
export const errors = signal<VaultSnapshot>(errorFacilities().vault.error_snapshot());
errorFacilities().vault.on_error_vault((s) => (errors.value = s));

export function recordError(origin: string, e: unknown): void {
  record_error(origin, e);
}

const ICON_MIN = '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M2 6h8" stroke="currentColor" stroke-width="1.4"/></svg>';
const ICON_TRAY =
  '<svg viewBox="0 0 12 12" aria-hidden="true"><path d="M3 3l6 6M9 3l-6 6" stroke="currentColor" stroke-width="1.4"/></svg>';

export function installWindowBar(body: HTMLElement): void {
  const bar = document.createElement("div");
  bar.className = "window-bar";
  const button = (label: string, icon: string, origin: string, command: string) => {
    const b = document.createElement("button");
    b.className = "window-control";
    b.title = label;
    b.setAttribute("aria-label", label);
    b.innerHTML = icon;
    b.addEventListener("click", () => {
      bridge().invoke(command).catch((e) => recordError(origin, e));
    });
    return b;
  };
  bar.append(
    button("minimizar", ICON_MIN, "window.minimize", "shell:window.minimize"),
    button("fechar para a bandeja", ICON_TRAY, "window.tray", "shell:window.hide"),
  );
  bar.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || (e.target as Element).closest(".window-control")) return;
    bridge().invoke("shell:window.start_dragging").catch((err) => recordError("window.drag", err));
  });
  body.prepend(bar);
}

export const screen = signal<"home">("home");

export function Shell(props: { quiet: boolean; desktop: boolean }) {
  useEffect(() => {
    window.__QUORVEL_UI_DELIVERY_READY__ = true;
    window.dispatchEvent(new Event("quorvel:ui-delivery-ready"));
    return () => {
      window.__QUORVEL_UI_DELIVERY_READY__ = false;
      window.dispatchEvent(new Event("quorvel:ui-delivery-not-ready"));
    };
  }, []);
  return (
    <main class="home" data-quiet={props.quiet ? "1" : "0"} data-desktop={props.desktop ? "1" : "0"}>
      <h1 class="wordmark">κορβελ</h1>
      <p class="tagline">a casca que monta e roda os aplicativos do ecossistema quorvel</p>
    </main>
  );
}
