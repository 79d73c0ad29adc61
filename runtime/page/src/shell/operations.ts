// The operation veil: the command the shell is running, its progress and the
// labels waiting behind it.
import { createState, type Store } from "../account/rules";

export type OperationStatus = "idle" | "preparing" | "running" | "pending" | "ok" | "error";

export interface Operation {
  id: number;
  title: string;
  detail: string;
  status: OperationStatus;
  progress: number;
  started_at: number;
  quiet: boolean;
}

export interface OperationsState {
  current: Operation;
  queue: string[];
  flash: { ok: boolean; title: string } | null;
}

export const STATUS_WORDS: Record<OperationStatus, string> = {
  idle: "runtime pronto",
  preparing: "preparando",
  running: "executando",
  pending: "aguardando o android",
  ok: "concluído",
  error: "falhou",
};

export const barPercent = (progress: number): number => Math.max(6, Math.min(100, progress));
export const IDLE_AFTER_MS = 1800;

export interface Operations extends Store<OperationsState> {
  /** Runs one operation: `work` gets a progress callback and answers whether it succeeded. */
  run<T extends { ok: boolean }>(
    title: string,
    detail: string,
    work: (progress: () => void) => Promise<T>,
    quiet?: boolean,
  ): Promise<T>;
}

export function createOperations(deps: {
  now(): number;
  later(fn: () => void, ms: number): void;
  feedback(text: string): void;
  pulse(): void;
}): Operations {
  const idle = (): Operation => ({ id: 0, title: "", detail: "", status: "idle", progress: 0, started_at: 0, quiet: true });
  const st = createState<OperationsState>({ current: idle(), queue: [], flash: null });
  let next = 1;
  // One operation at a time; later ones wait in line, their labels shown.
  let line: Promise<unknown> = Promise.resolve();
  return {
    snapshot: () => st.get(),
    subscribe: st.subscribe,
    run(title, detail, work, quiet = false) {
      // A quiet operation shows nothing and waits for nobody.
      if (quiet) return work(() => undefined);
      st.set({ queue: [...st.get().queue, title] });
      const go = async () => {
        const q = [...st.get().queue];
        q.splice(q.indexOf(title), 1);
        st.set({ queue: q });
        const id = next++;
        const update = (patch: Partial<Operation>) => {
          if (st.get().current.id === id) st.set({ current: { ...st.get().current, ...patch } });
        };
        st.set({ current: { id, title, detail, status: "preparing", progress: 12, started_at: deps.now(), quiet }, flash: null });
        deps.pulse();
        update({ status: "running", progress: 36 });
        let ok = false;
        try {
          const r = await work(() => {
            if (st.get().current.id === id && st.get().current.status !== "pending") deps.feedback("aguardando android");
            update({ status: "pending", progress: Math.max(68, st.get().current.progress) });
          });
          ok = r.ok === true;
          return r;
        } finally {
          update({ status: ok ? "ok" : "error", progress: 100 });
          if (st.get().current.id === id) st.set({ flash: { ok, title } });
          deps.later(() => {
            if (st.get().current.id === id) st.set({ current: idle(), flash: null });
          }, IDLE_AFTER_MS);
        }
      };
      const p = line.then(go, go);
      line = p.catch(() => undefined);
      return p;
    },
  };
}
