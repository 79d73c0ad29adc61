// The life's phase as the window sees it: a phase and a bounded public code,
// never a message, receipt, identity or memory.
export const PHASES = ['starting', 'checking', 'restoring', 'active', 'paused', 'failed'] as const;
export type Phase = (typeof PHASES)[number];
export interface Report { phase: Phase; code: string }

const CODE = /\b(?:BRINDLOW|STORAGE)_[A-Z_0-9]+(?::[a-z_]{1,32})?\b/;

function text_of(error: unknown): string {
  if (typeof error === 'string') return error;
  const e = error as { __message?: unknown; message?: unknown } | null;
  if (e && typeof e.__message === 'string') return e.__message;
  if (e && typeof e.message === 'string') return e.message;
  return '';
}

export function activity_code(error: unknown, fallback = 'BRINDLOW_SIMULATION_UNCONFIRMED'): string {
  const m = CODE.exec(text_of(error));
  return m ? m[0] : fallback;
}

export function create_activity(hooks: { notify: (text: string) => void; changed?: (phase: Phase) => void }) {
  let current: Report | null = null;
  return {
    get: (): Report | null => (current ? { ...current } : null),
    set(phase: Phase, error?: unknown) {
      if (!(PHASES as readonly string[]).includes(phase)) throw new Error('BRINDLOW_ACTIVITY_STATE');
      const code = error === undefined || error === null
        ? 'BRINDLOW_OK'
        : activity_code(error, phase === 'failed' ? 'BRINDLOW_MIND_REFUSED' : 'BRINDLOW_SIMULATION_UNCONFIRMED');
      if (current && current.phase === phase && current.code === code) return;
      current = { phase, code };
      hooks.notify('state:' + phase + ':' + code);
      hooks.changed?.(phase);
    },
  };
}
export type Activity = ReturnType<typeof create_activity>;
