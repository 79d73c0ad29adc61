import type { Direction } from "@quorvel/input";
import type { Shell } from "../shell/app";
import { useStore } from "../shell/use";

const ZONES: [Direction, string][] = [
  ["ps", "PS"],
  ["si", "SI"],
  ["ga", "GA"],
  ["om", "OM"],
];

export function AlarmPanel({ shell }: { shell: Shell }) {
  const s = useStore(shell.alarms);
  if (!s.shown || !s.action_id) return null;
  return (
    <div class="alarm" role="alertdialog" aria-label="alarme de ação">
      <h2>alarme de ação</h2>
      <p class="reason">{s.reason}</p>
      <div class="zones">
        {ZONES.map(([d, label]) => (
          <button key={d} class={`zone zone-${d}`} disabled={s.busy} onClick={() => void shell.answerAlarm(d)}>
            {label}
          </button>
        ))}
      </div>
      {s.notice && <p class="failure">{s.notice}</p>}
    </div>
  );
}
