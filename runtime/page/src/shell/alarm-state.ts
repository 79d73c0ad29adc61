// Action alarms pushed by the service: which one is current, which were
// answered (the last 256), and the exact answer the page sends.
import { isAlarmParams, type AlarmParams } from "../client/alarm";
import { createState, isObject, type Store } from "../account/rules";

export type Direction = "si" | "ps" | "ga" | "om";
export const ANSWERED_MAX = 256;
const ACTION_ID = /^[A-Za-z0-9._:-]{1,160}$/;

export interface AlarmState {
  action_id: string | null;
  reason: string;
  shown: boolean;
  busy: boolean;
  notice: string;
}

/** The pending action a "pending.action" frame names, or null when the frame is not one we alarm. */
export function readPendingAction(frame: unknown): { id: string; reason: string; ts: number } | null {
  if (!isObject(frame) || frame.type !== "pending.action") return null;
  const src = isObject(frame.data) ? { ...frame, ...frame.data } : frame;
  if (src.action !== "run:output/action-alarm") return null;
  const { id, ts, reason } = src;
  if (typeof id !== "string" || !ACTION_ID.test(id)) return null;
  if (typeof ts !== "number" || !Number.isSafeInteger(ts) || ts < 0) return null;
  if (typeof reason !== "string" || reason.trim().length === 0) return null;
  return { id, reason, ts };
}

export function alarmResponse(action_id: string, section: Direction, now: number): AlarmParams {
  const p = { action_id, request_id: action_id, section, source: "action_alarm" as const, ts: now };
  if (!isAlarmParams(p, now)) throw new Error("ACTION_ALARM_RESPONSE_INVALID");
  return p;
}

export interface AlarmBook extends Store<AlarmState> {
  /** Takes a frame; answers the action it makes current, or null when it changes nothing. */
  offer(frame: unknown): { id: string; reason: string } | null;
  show(action_id: string): void;
  answered(action_id: string): void;
  pending(action_id: string): void;
  busy(v: boolean): void;
  isAnswered(action_id: string): boolean;
}

export function createAlarmBook(): AlarmBook {
  const st = createState<AlarmState>({ action_id: null, reason: "", shown: false, busy: false, notice: "" });
  const answered: string[] = [];
  const isAnswered = (id: string) => answered.includes(id);
  return {
    snapshot: () => st.get(),
    subscribe: st.subscribe,
    isAnswered,
    offer(frame) {
      const a = readPendingAction(frame);
      if (!a || isAnswered(a.id) || st.get().action_id === a.id) return null;
      st.set({ action_id: a.id, reason: a.reason, shown: false, busy: false, notice: "" });
      return { id: a.id, reason: a.reason };
    },
    show(id) {
      if (st.get().action_id === id && !isAnswered(id)) st.set({ shown: true });
    },
    answered(id) {
      if (!isAnswered(id)) {
        answered.push(id);
        if (answered.length > ANSWERED_MAX) answered.shift();
      }
      if (st.get().action_id === id) st.set({ action_id: null, shown: false, busy: false, notice: "" });
    },
    pending(id) {
      if (st.get().action_id === id) st.set({ notice: "resposta do alarme pendente", busy: false });
    },
    busy: (v) => st.set({ busy: v }),
  };
}
