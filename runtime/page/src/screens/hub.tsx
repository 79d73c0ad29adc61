import { QUADRANTS, firstGroupOf } from "../lab/catalogue";
import type { Shell } from "../shell/app";
import { useStore } from "../shell/use";
import { errors } from "../shell/errors";
import { Compass } from "./compass";
import type { Direction } from "@quorvel/input";

export function Hub({ shell }: { shell: Shell }) {
  const lab = useStore(shell.lab);
  const last = lab.logs.at(-1)?.text ?? "—";
  const total = errors.value.total;
  const quadrant = (d: Direction) => ({
    label: QUADRANTS[d],
    run: () => {
      shell.lab.set({ group: firstGroupOf(d), filter: "todos", search: "" });
      shell.go("quadrant");
    },
  });
  return (
    <main class="screen hub">
      <button class="wordmark-back" aria-label="voltar para a home" onClick={() => shell.go("voltar")}>
        <quorvel-wordmark class="wordmark small" />
      </button>
      <p class="kicker">bancada offline</p>
      <h2>testar</h2>
      <button class="status-row" aria-label="abrir offline admin" onClick={() => shell.go("admin")}>
        <span>bridge: android broker ausente</span>
        <span>matriz: {shell.matrix.value}</span>
        <span>último: {last}</span>
        <span>watchers: 0</span>
        <span class={total > 0 ? "hot" : ""}>erros: {total}</span>
      </button>
      <Compass shell={shell} class="quadrants" items={{ si: quadrant("si"), ps: quadrant("ps"), ga: quadrant("ga"), om: quadrant("om") }} />
      <p class="guide">cada quadrante abre um grupo de testes do runtime — toque, use as setas do teclado, ou segure o parça no rodapé</p>
      {shell.surface.value && (
        <button class="surface-test" onClick={() => shell.go("surface")}>
          testar a superfície hospedada
        </button>
      )}
    </main>
  );
}
