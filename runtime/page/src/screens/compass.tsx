// The direction compass: four buttons, and the stage's presses while shown.
import type { Direction } from "@quorvel/input";
import { useEffect } from "preact/hooks";
import type { Shell } from "../shell/app";

export type CompassItems = Partial<Record<Direction, { label: string; run: () => void; aria?: string }>>;

// One handler per direction for the stage's presses; a compass that goes
// away removes its own.
export const compassHandlers: Partial<Record<Direction, () => void>> = {};

export function Compass({ shell, items, class: cls = "" }: { shell: Shell; items: CompassItems; class?: string }) {
  useEffect(() => {
    const mine: Partial<Record<Direction, () => void>> = {};
    for (const [d, it] of Object.entries(items) as [Direction, NonNullable<CompassItems[Direction]>][]) {
      mine[d] = () => {
        shell.announce(d);
        it.run();
      };
      compassHandlers[d] = mine[d];
    }
    return () => {
      for (const d of Object.keys(mine) as Direction[]) if (compassHandlers[d] === mine[d]) delete compassHandlers[d];
    };
  });
  return (
    <nav class={`compass ${cls}`}>
      {(["ps", "si", "ga", "om"] as Direction[]).map((d) => {
        const it = items[d];
        return it ? (
          <button
            key={d}
            class={`dir dir-${d}`}
            data-direction={d}
            aria-label={it.aria ?? it.label}
            onClick={() => {
              shell.announce(d);
              it.run();
            }}
          >
            <span class="dir-code">{d}</span>
            <span class="dir-label">{it.label}</span>
          </button>
        ) : null;
      })}
    </nav>
  );
}
