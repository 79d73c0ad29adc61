import { useState } from "preact/hooks";
import { LAB_GROUPS, LAB_TESTS } from "../lab/catalogue";
import { OUTCOME_FILTERS, since, stepGroup, tallies, visibleTests } from "../lab/lab-state";
import type { Shell } from "../shell/app";
import { useStore } from "../shell/use";
import { Compass } from "./compass";

const VERDICT: Record<string, string> = { idle: "não rodou", running: "rodando", ok: "ok", error: "falhou" };

export function Lab({ shell }: { shell: Shell }) {
  const s = useStore(shell.lab);
  const [open, setOpen] = useState<string | null>(null);
  const list = visibleTests(s);
  const count = tallies(s);
  const guide = LAB_GROUPS.find((g) => g.name === s.group)?.guide;
  const anyRun = Object.values(s.records).some((r) => r.runs > 0);
  const t = Date.now();
  return (
    <main class="screen lab">
      <p class="kicker">laboratório</p>
      <div class="filters" role="group" aria-label="resultado">
        {OUTCOME_FILTERS.map((f) => (
          <button key={f} class={s.filter === f ? "chip on" : "chip"} onClick={() => shell.lab.set({ filter: f })}>
            {f} <b>{count[f]}</b>
          </button>
        ))}
      </div>
      <input class="search" type="search" placeholder="buscar teste" value={s.search} onInput={(e) => shell.lab.set({ search: (e.currentTarget as HTMLInputElement).value })} />
      <div class="chips">
        {LAB_GROUPS.map((g) => (
          <button key={g.name} class={s.group === g.name ? "chip on" : "chip"} onClick={() => shell.lab.set({ group: s.group === g.name ? null : g.name })}>
            {g.name} <b>{LAB_TESTS.filter((x) => x.group === g.name).length}</b>
          </button>
        ))}
      </div>
      {guide && <p class="guide">{guide}</p>}
      {anyRun && (
        <button class="link" onClick={() => shell.lab.clear_results()}>
          limpar resultados
        </button>
      )}
      <ul class="tests">
        {list.map((test) => {
          const r = s.records[test.id];
          return (
            <li key={test.id} class={`test ${r.status}`} data-test={test.id}>
              <button class="run" disabled={r.status === "running"} onClick={() => void shell.runTest(test)}>
                <span class="label">{test.label}</span>
                <span class="description">{test.description}</span>
                <span class="verdict">
                  {VERDICT[r.status]}
                  {r.settled_at !== null && ` · ${since(r.settled_at, t)} · ${r.duration_ms} ms`}
                </span>
                <code>{test.command}</code>
              </button>
              {r.detail && (
                <button class="link" onClick={() => setOpen(open === test.id ? null : test.id)}>
                  {r.summary}
                </button>
              )}
              {open === test.id && <pre class="detail">{r.detail}</pre>}
            </li>
          );
        })}
      </ul>
      {list.length === 0 && (
        <p class="empty">
          nenhum teste casa com este filtro{" "}
          <button class="link" onClick={() => shell.lab.set({ filter: "todos", search: "", group: null })}>
            limpar filtro
          </button>
        </p>
      )}
      <Compass
        shell={shell}
        class="lab-compass"
        items={{
          si: { label: "voltar", run: () => shell.go("voltar") },
          ps: { label: "grupo anterior", run: () => shell.lab.set({ group: stepGroup(s.group, -1) }) },
          ga: { label: "próximo grupo", run: () => shell.lab.set({ group: stepGroup(s.group, 1) }) },
          om: { label: "offline admin", run: () => shell.go("admin") },
        }}
      />
    </main>
  );
}
