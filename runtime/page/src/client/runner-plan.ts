// Runner plans: what the runner routes answer is a list of page actions, run
// here one after another through the command client, never a program.
import { isObject } from "../shape";

export const RUNNER_COMMANDS: readonly string[] = [
  "run:runner/on-screenshot",
  "run:runner/on-nfc",
  "run:runner/on-plovix",
  "run:runner/task",
];
export const PLAN_ACTIONS_MAX = 32;
const PLAN_KEYS = ["ok", "runner", "source", "event_id", "policy_id", "matched", "direct_native_access", "direct_network_access", "actions"];
const ACTION_KEYS = ["command", "params", "continue_on_error"];
const ACTION_COMMANDS: readonly string[] = [
  "#signal-si", "#signal-ps", "#signal-ga", "#signal-om", "run:output/signal", "run:output/message",
  "run:output/action-alarm", "put:input/event", "put:plovix/event", "put:nfc/event", "put:screenshot/event",
  "put:connect/event", "put:output/event", "put:metric/client", "put:alarm/response", "get:device/sync",
];

export interface PlanAction {
  command: string;
  params?: Record<string, unknown>;
  continue_on_error?: boolean;
}

export interface Plan {
  runner: string;
  source: string;
  event_id: string;
  policy_id: string;
  matched: boolean;
  direct_native_access: false;
  direct_network_access: false;
  actions: PlanAction[];
}

function onlyKeys(o: Record<string, unknown>, keys: readonly string[]): boolean {
  return Object.keys(o).every((k) => keys.includes(k));
}

function action(v: unknown): PlanAction | null {
  if (!isObject(v) || !onlyKeys(v, ACTION_KEYS)) return null;
  const { command, params, continue_on_error } = v;
  if (typeof command !== "string" || !(ACTION_COMMANDS.includes(command) || command.startsWith("ask:"))) return null;
  if (params !== undefined && !isObject(params)) return null;
  if (continue_on_error !== undefined && typeof continue_on_error !== "boolean") return null;
  const a: PlanAction = { command };
  if (params !== undefined) a.params = params as Record<string, unknown>;
  if (continue_on_error !== undefined) a.continue_on_error = continue_on_error;
  return a;
}

export function readPlan(v: unknown): Plan | null {
  if (!isObject(v) || !onlyKeys(v, PLAN_KEYS)) return null;
  if (v.ok !== true || (v.runner !== "native_builtin_v1" && v.runner !== "wasm_module_v1")) return null;
  if (typeof v.source !== "string" || typeof v.event_id !== "string" || typeof v.policy_id !== "string") return null;
  if (typeof v.matched !== "boolean" || v.direct_native_access !== false || v.direct_network_access !== false) return null;
  if (!Array.isArray(v.actions) || v.actions.length > PLAN_ACTIONS_MAX) return null;
  const actions: PlanAction[] = [];
  for (const raw of v.actions) {
    const a = action(raw);
    if (!a) return null;
    actions.push(a);
  }
  return {
    runner: v.runner,
    source: v.source,
    event_id: v.event_id,
    policy_id: v.policy_id,
    matched: v.matched,
    direct_native_access: false,
    direct_network_access: false,
    actions,
  };
}

export interface Execution {
  command: string;
  ok: boolean;
  source: string;
  error: string | null;
}

export interface PlanOutcome {
  ok: boolean;
  error: string | null;
  data: Plan & { executions: Execution[]; completed: boolean };
}

type Run = (command: string, params: Record<string, unknown> | undefined) => Promise<unknown>;

export async function runPlan(plan: Plan, run: Run): Promise<PlanOutcome> {
  const executions: Execution[] = [];
  let error: string | null = null;
  for (const a of plan.actions) {
    const answer = await run(a.command, a.params);
    const r = isObject(answer) ? answer : {};
    if (!Object.prototype.hasOwnProperty.call(r, "ok")) {
      error ??= "RUNNER_ACTION_RETURNED_CHANNEL";
      break;
    }
    const ok = r.ok === true;
    const code = typeof r.error === "string" && r.error.length > 0 ? r.error : null;
    executions.push({ command: a.command, ok, source: typeof r.source === "string" ? r.source : "", error: ok ? null : code });
    if (!ok) {
      error ??= code ?? "RUNNER_ACTION_FAILED";
      if (!a.continue_on_error) break;
    }
  }
  const completed = executions.length === plan.actions.length;
  return { ok: error === null, error, data: { ...plan, executions, completed } };
}
