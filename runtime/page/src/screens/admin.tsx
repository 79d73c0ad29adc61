// The offline administration console (loaded on first use).
import { useState } from "preact/hooks";
import { LAB_TESTS } from "../lab/catalogue";
import type { Shell } from "../shell/app";
import { errors } from "../shell/errors";
import { useStore } from "../shell/use";
import { sanitizeDetail } from "../vault/detail";

const TABS = ["erros", "visão", "eventos", "feedback", "resolver", "sandbox", "log"] as const;
type Tab = (typeof TABS)[number];

function Manual({ shell, commands }: { shell: Shell; commands: string[] }) {
  const [command, setCommand] = useState(commands[0]);
  const [payload, setPayload] = useState("{}");
  const [out, setOut] = useState("");
  return (
    <form
      class="manual"
      onSubmit={async (e) => {
        e.preventDefault();
        const r = await shell.runManual(command, payload);
        setOut(r ? sanitizeDetail(command, r) : "MANUAL_PAYLOAD_INVALID");
      }}
    >
      <select value={command} onChange={(e) => setCommand((e.currentTarget as HTMLSelectElement).value)}>
        {commands.map((c) => (
          <option key={c}>{c}</option>
        ))}
      </select>
      <textarea rows={4} value={payload} onInput={(e) => setPayload((e.currentTarget as HTMLTextAreaElement).value)} />
      <button class="primary" type="submit">
        resolver
      </button>
      {out && <pre class="detail">{out}</pre>}
    </form>
  );
}

export default function Admin({ shell }: { shell: Shell }) {
  const [tab, setTab] = useState<Tab>("erros");
  const lab = useStore(shell.lab);
  const ops = useStore(shell.ops);
  const e = errors.value;
  const all = [...new Set(LAB_TESTS.map((t) => t.command))];
  return (
    <main class="screen admin">
      <button class="back" aria-label="voltar" onClick={() => shell.go("voltar")}>
        ← voltar
      </button>
      <p class="kicker">offline admin · {tab}</p>
      <div class="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} class={tab === t ? "chip on" : "chip"} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      {tab === "erros" && (
        <section>
          <p>total: {e.total}</p>
          <ul class="records">
            {e.recent.map((r) => (
              <li key={r.id}>
                <code>{r.code}</code> {r.origin} — {r.message}
              </li>
            ))}
          </ul>
          <button class="link" onClick={() => shell.client.api.resolve("run:diagnostics/errors/clear")}>
            limpar no nativo
          </button>
        </section>
      )}
      {tab === "visão" && (
        <section>
          <ul>
            <li>tela: {shell.screen.value}</li>
            <li>matriz: {shell.matrix.value}</li>
            <li>sessão: {shell.subject.value ? "entrou" : "fora"}</li>
            <li>operação: {ops.current.status}</li>
            <li>erros: {e.total}</li>
          </ul>
        </section>
      )}
      {tab === "eventos" && (
        <ul class="records">
          {lab.logs.map((l, i) => (
            <li key={i}>{l.text}</li>
          ))}
        </ul>
      )}
      {tab === "feedback" && (
        <ul class="records">
          {lab.feedback.map((f, i) => (
            <li key={i}>{f.text}</li>
          ))}
        </ul>
      )}
      {tab === "resolver" && <Manual shell={shell} commands={all} />}
      {tab === "sandbox" && <Manual shell={shell} commands={["get:sandbox/status", "run:sandbox/script", "run:sandbox/cancel", "put:sandbox/message"]} />}
      {tab === "log" && <Manual shell={shell} commands={["get:diagnostics/log", "run:diagnostics/log/clear", "run:diagnostics/log/copy", "run:diagnostics/log/share"]} />}
    </main>
  );
}
