// The surface: one application of the content origin full-window in the
// inline frame, behind the frame bridge (loaded on first use).
import { useEffect, useRef, useState } from "preact/hooks";
import { open_frame_bridge, type BridgeStatus, type FrameBridge } from "../frame/bridge";
import { Mark } from "./home";
import type { Shell } from "../shell/app";

const TIMEOUT_REASON = "o app hospedado não confirmou a ponte no prazo — ele pode não ter carregado, ou não falar este protocolo";

export default function Surface({ shell, menu }: { shell: Shell; menu: boolean }) {
  const src = shell.surface.value;
  const subject = shell.subject.value;
  const frame = useRef<HTMLIFrameElement>(null);
  const bridge = useRef<FrameBridge | null>(null);
  const [status, setStatus] = useState<BridgeStatus>("awaiting_ack");
  const [attempt, setAttempt] = useState(0);
  const identityKey = subject ? `${subject.identity_id}|${subject.session_id}` : "";

  useEffect(() => {
    shell.setCover("surface", true);
    return () => shell.setCover("surface", false);
  }, [shell]);

  // One bridge per frame, made again when the address or the identity changes.
  useEffect(() => {
    const el = frame.current;
    if (!el || !src) return;
    setStatus("awaiting_ack");
    let b: FrameBridge | null = null;
    try {
      b = open_frame_bridge(
        el,
        {
          src,
          identity: subject,
          route: shell.app.value?.route ?? "",
          on_status: setStatus,
          on_route: (route) => shell.onAppRoute(route),
        },
        {
          resolve: (command, params, callbacks) => shell.client.api.resolve(command, params, callbacks as never),
          win: window,
          contentOrigin: shell.contentOrigin,
        },
      );
    } catch (e) {
      shell.record("surface.bridge", e);
      setStatus("disposed");
    }
    bridge.current = b;
    const onRoute = (route: string) => {
      try {
        bridge.current?.send_route(route);
      } catch (e) {
        shell.record("surface.route", e);
      }
    };
    shell.routeListeners.add(onRoute);
    return () => {
      shell.routeListeners.delete(onRoute);
      b?.dispose();
      bridge.current = null;
    };
  }, [src, identityKey, attempt, shell.surfaceSeq.value]);

  if (!src) return null;
  const failed = status === "handshake_timeout" || status === "disposed";
  return (
    <main class="screen surface">
      <iframe
        key={`${src}#${attempt}#${shell.surfaceSeq.value}`}
        ref={frame}
        class="surface-frame"
        title="quorvel-cdn-runtime"
        referrerpolicy="no-referrer"
        sandbox="allow-scripts allow-same-origin allow-forms"
        allow="clipboard-write"
        src={src}
      />
      {!failed && status !== "ready" && (
        <div class="veil opening">
          <Mark />
          <quorvel-wordmark class="wordmark" />
          <p>abrindo</p>
        </div>
      )}
      {failed && (
        <div class="veil failure" role="alert">
          <h2>a superfície não respondeu</h2>
          <p>{status === "handshake_timeout" ? TIMEOUT_REASON : "a ponte foi encerrada"}</p>
          <div class="actions">
            <button class="primary" onClick={() => setAttempt(attempt + 1)}>
              tentar de novo
            </button>
            <button onClick={() => shell.leaveSurface()}>voltar</button>
          </div>
        </div>
      )}
      {!failed && !menu && (
        <button class="back surface-back" aria-label="sair da superfície" onClick={() => shell.leaveSurface()}>
          ←
        </button>
      )}
    </main>
  );
}
