// The page shell: the stage, the screen of the moment, and the overlays in
// their document order.
import type { ComponentType } from "preact";
import { useEffect } from "preact/hooks";
import { bridge } from "./bridge";
import { record_error } from "./page";
import { Auth } from "./screens/auth";
import { Home } from "./screens/home";
import { Hub } from "./screens/hub";
import { Lab } from "./screens/lab";
import { AlarmPanel } from "./overlays/alarm";
import { CompanionMenu } from "./overlays/companion";
import { OutputMessage } from "./overlays/message";
import { ConfirmationSheet, CredentialSheet, LetterSheet } from "./overlays/sheets";
import { OperationVeil } from "./overlays/veil";
import type { Shell as ShellState } from "./shell/app";
import { StageBackground } from "./stage/stage";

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

function Lazy({ shell, which, menu }: { shell: ShellState; which: "admin" | "cdn"; menu: boolean }) {
  const state = shell.lazy[which].value;
  useEffect(() => shell.loadLazy(which), [which]);
  if (state === "failed") return <p class="screen loading failure">esta tela não pôde ser carregada</p>;
  const View = shell.lazyModules[which] as ComponentType<{ shell: ShellState; menu: boolean }> | null;
  if (state !== "ready" || !View) return <p class="screen loading">abrindo…</p>;
  return <View shell={shell} menu={menu} />;
}

export function Shell({ shell, version, onFirstRender }: { shell: ShellState; version: string; onFirstRender?: () => void }) {
  useEffect(() => shell.mount(), [shell]);
  useEffect(() => onFirstRender?.(), []);
  // Once nothing covers the page, the console and the surface load ahead.
  const covered = shell.covered.value;
  useEffect(() => {
    if (covered) return;
    shell.loadLazy("admin");
    if (shell.surface.value) shell.loadLazy("cdn");
  }, [covered]);

  const screen = shell.screen.value;
  const menu = shell.subject.value !== null && screen !== "home" && screen !== "auth";
  return (
    <>
      <StageBackground shell={shell} />
      <div class="screen-host" data-screen={screen}>
        {screen === "home" && <Home shell={shell} version={version} />}
        {screen === "auth" && <Auth shell={shell} />}
        {screen === "hub" && <Hub shell={shell} />}
        {screen === "lab" && <Lab shell={shell} />}
        {screen === "admin" && <Lazy shell={shell} which="admin" menu={menu} />}
        {screen === "cdn" && <Lazy key={shell.surfaceSeq.value} shell={shell} which="cdn" menu={menu} />}
      </div>
      <OperationVeil shell={shell} />
      <OutputMessage shell={shell} />
      <AlarmPanel shell={shell} />
      <ConfirmationSheet shell={shell} />
      <LetterSheet shell={shell} />
      <CredentialSheet shell={shell} />
      {menu && <CompanionMenu shell={shell} />}
    </>
  );
}
