// The laboratory's records: one per test, the outcome filter, the search and
// the group chip, and the console's bounded logs and feedback.
import { createState, type Store } from "../account/rules";
import { LAB_GROUPS, LAB_TESTS, type LabTest } from "./catalogue";

export type TestStatus = "idle" | "running" | "ok" | "error";
export type OutcomeFilter = "todos" | "ok" | "falhou" | "rodando" | "não rodou";
export const OUTCOME_FILTERS: readonly OutcomeFilter[] = ["todos", "ok", "falhou", "rodando", "não rodou"];

export interface TestRecord {
  status: TestStatus;
  settled_at: number | null;
  duration_ms: number | null;
  summary: string;
  detail: string;
  runs: number;
}

export interface LabState {
  records: Record<string, TestRecord>;
  filter: OutcomeFilter;
  search: string;
  group: string | null;
  logs: { at: number; text: string }[];
  feedback: { at: number; text: string }[];
}

export const LOGS_KEPT = 60;
export const FEEDBACK_KEPT = 8;
export const SUMMARY_MAX = 160;
export const DETAIL_MAX = 4000;
export const ERROR_MAX = 160;

const blank = (): TestRecord => ({ status: "idle", settled_at: null, duration_ms: null, summary: "", detail: "", runs: 0 });

export function since(settled_at: number, now: number): string {
  const s = Math.floor((now - settled_at) / 1000);
  if (s < 1) return "agora";
  if (s < 60) return `há ${s}s`;
  if (s < 3600) return `há ${Math.floor(s / 60)}min`;
  return `há ${Math.floor(s / 3600)}h`;
}

export const summaryOf = (detail: string): string =>
  (detail.split("\n").find((l) => l.trim().length > 0) ?? "").trim().slice(0, SUMMARY_MAX);

function matchesOutcome(r: TestRecord, f: OutcomeFilter): boolean {
  switch (f) {
    case "todos":
      return true;
    case "ok":
      return r.status === "ok";
    case "falhou":
      return r.status === "error";
    case "rodando":
      return r.status === "running";
    case "não rodou":
      return r.status === "idle";
  }
}

export function visibleTests(s: LabState): LabTest[] {
  const q = s.search.trim().toLowerCase();
  return LAB_TESTS.filter(
    (t) =>
      (s.group === null || t.group === s.group) &&
      matchesOutcome(s.records[t.id], s.filter) &&
      (q.length === 0 || [t.id, t.label, t.command, t.description].some((x) => x.toLowerCase().includes(q))),
  );
}

export function tallies(s: LabState): Record<OutcomeFilter, number> {
  const out = { todos: 0, ok: 0, falhou: 0, rodando: 0, "não rodou": 0 } as Record<OutcomeFilter, number>;
  for (const t of LAB_TESTS) for (const f of OUTCOME_FILTERS) if (matchesOutcome(s.records[t.id], f)) out[f]++;
  return out;
}

/** The group after or before the current one; past either end, no group. */
export function stepGroup(group: string | null, by: 1 | -1): string | null {
  const names = LAB_GROUPS.map((g) => g.name);
  if (group === null) return by === 1 ? names[0] : names[names.length - 1];
  const i = names.indexOf(group) + by;
  return i < 0 || i >= names.length ? null : names[i];
}

export interface Lab extends Store<LabState> {
  run(test: LabTest, exec: () => Promise<{ ok: boolean; detail: string; error: string }>): Promise<void>;
  set(patch: Partial<Pick<LabState, "filter" | "search" | "group">>): void;
  clear_results(): void;
  log(text: string): void;
  feedback(text: string): void;
}

export function createLab(now: () => number = Date.now): Lab {
  const records: Record<string, TestRecord> = {};
  for (const t of LAB_TESTS) records[t.id] = blank();
  const st = createState<LabState>({ records, filter: "todos", search: "", group: null, logs: [], feedback: [] });
  const put = (id: string, r: Partial<TestRecord>) =>
    st.set({ records: { ...st.get().records, [id]: { ...st.get().records[id], ...r } } });
  return {
    snapshot: () => st.get(),
    subscribe: st.subscribe,
    async run(test, exec) {
      const r = st.get().records[test.id];
      if (!r || r.status === "running") return;
      const started = now();
      put(test.id, { status: "running", runs: r.runs + 1 });
      let out: { ok: boolean; detail: string; error: string };
      try {
        out = await exec();
      } catch (e) {
        out = { ok: false, detail: "", error: e instanceof Error ? e.message : "LAB_TEST_FAILED" };
      }
      const detail = out.ok ? out.detail.slice(0, DETAIL_MAX) : (out.error || "LAB_TEST_FAILED").slice(0, ERROR_MAX);
      put(test.id, { status: out.ok ? "ok" : "error", settled_at: now(), duration_ms: now() - started, detail, summary: summaryOf(detail) });
    },
    set: (patch) => st.set(patch),
    clear_results() {
      const fresh: Record<string, TestRecord> = {};
      for (const [id, r] of Object.entries(st.get().records)) fresh[id] = r.status === "running" ? r : blank();
      st.set({ records: fresh });
    },
    log: (text) => st.set({ logs: [...st.get().logs, { at: now(), text }].slice(-LOGS_KEPT) }),
    feedback: (text) => st.set({ feedback: [...st.get().feedback, { at: now(), text }].slice(-FEEDBACK_KEPT) }),
  };
}
