import { STATUS_WORDS, barPercent } from "../shell/operations";
import type { Shell } from "../shell/app";
import { useStore } from "../shell/use";

export function OperationVeil({ shell }: { shell: Shell }) {
  const s = useStore(shell.ops);
  const op = s.current;
  const visible = op.status !== "idle" && !op.quiet;
  return (
    <aside class={`op-veil ${visible ? "shown" : ""}`} aria-live="polite" data-status={op.status}>
      {visible ? (
        <>
          <span class="op-status">{STATUS_WORDS[op.status]}</span>
          <strong>{op.title}</strong>
          {op.detail && <span class="op-detail">{op.detail}</span>}
          <span class="op-bar">
            <span style={{ width: `${barPercent(op.progress)}%` }} />
          </span>
          {s.queue.length > 0 && <span class="op-queue">na fila: {s.queue.join(" · ")}</span>}
          {s.flash && <span class={`op-flash ${s.flash.ok ? "ok" : "err"}`}>{s.flash.ok ? "✓" : "✕"} {s.flash.title}</span>}
        </>
      ) : (
        <span class="op-status idle">{STATUS_WORDS.idle}</span>
      )}
    </aside>
  );
}
