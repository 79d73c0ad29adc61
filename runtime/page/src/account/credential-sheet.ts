// The credential sheet: a password for a step-up, a level password or a new
// sign-in password, each write carrying this device's proof. One request at
// a time; the password is held only while the sheet shows it.
import { checkPassword, createState, isObject, ruleText, type Answer, type PasswordRule, type Run, type Store } from "./rules";

export type Level = "LOW" | "MEDIUM" | "HIGH" | "CRITICAL";
export const LEVEL_RULES: Record<Level, PasswordRule> = {
  LOW: { kind: "digits", min: 2, max: 4 },
  MEDIUM: { kind: "digits", min: 6, max: 6 },
  HIGH: { kind: "mixed", min: 8 },
  CRITICAL: { kind: "mixed", min: 16 },
};
export const LEVEL_NAMES: Record<Level, string> = { LOW: "baixo", MEDIUM: "médio", HIGH: "alto", CRITICAL: "crítico" };

export function readLevel(v: unknown): Level | null {
  if (typeof v !== "string") return null;
  const up = v.trim().toUpperCase();
  return up in LEVEL_RULES ? (up as Level) : null;
}

export type CredentialKind = "password_change" | "level_password" | "step_up_create" | "step_up_confirm";

export interface CredentialState {
  open: boolean;
  kind: CredentialKind | null;
  title: string;
  detail: string;
  rule: string;
  numeric: boolean;
  confirm: boolean;
  password: string;
  confirmation: string;
  busy: boolean;
  error: string;
}

const STEP_UP_PATH = /^\/(?:[A-Za-z0-9._~-]+\/)*actions\/([A-Za-z0-9-]{8,128})\/?$/;

/** The action id of a step-up resolution path, or null. */
export function stepUpActionId(url: unknown): string | null {
  if (typeof url !== "string") return null;
  const m = STEP_UP_PATH.exec(url);
  return m ? m[1] : null;
}

interface Request {
  command: string;
  kind: CredentialKind;
  level: Level | null;
  rule: PasswordRule;
  title: string;
  detail: string;
  write(password: string): Promise<Answer>;
  answer(a: Answer): void;
}

export interface CredentialDeps {
  run: Run;
  sha256Hex(text: string): Promise<string>;
}

export interface CredentialSheet extends Store<CredentialState> {
  handle(command: string, params: Record<string, unknown>): Promise<Answer>;
  set_password(v: string): void;
  set_confirmation(v: string): void;
  submit(): Promise<void>;
  cancel(): void;
}

const SOURCE = "shell_credentials";
const CLOSED: CredentialState = {
  open: false,
  kind: null,
  title: "",
  detail: "",
  rule: "",
  numeric: false,
  confirm: false,
  password: "",
  confirmation: "",
  busy: false,
  error: "",
};

export function createCredentialSheet(deps: CredentialDeps): CredentialSheet {
  const st = createState<CredentialState>({ ...CLOSED });
  const queue: Request[] = [];
  let current: Request | null = null;
  let generation = 0;

  const text = (s: unknown): string => (typeof s === "string" ? s.trim() : "");

  async function proof(purpose: string, binding: string): Promise<Record<string, unknown>> {
    const p = await deps.run("run:auth/device-proof", { purpose, binding: await deps.sha256Hex(binding) });
    if (!p.ok || !isObject(p.data)) throw new Error("DEVICE_PROOF_UNAVAILABLE");
    return p.data;
  }

  async function prepare(command: string, params: Record<string, unknown>): Promise<Omit<Request, "answer"> | string> {
    if (command === "run:auth/password-change") {
      const rule = LEVEL_RULES.HIGH;
      return {
        command,
        kind: "password_change",
        level: null,
        rule,
        title: "nova senha de entrada",
        detail: "as outras sessões serão encerradas e o e-mail avisado",
        write: async (password) =>
          deps.run("post:auth/password/change", { new_password: password, proof: await proof("password-change", password) }),
      };
    }
    if (command === "run:auth/level-password") {
      const level = readLevel(params.level);
      if (!level) return "LEVEL_PASSWORD_LEVEL_INVALID";
      return {
        command,
        kind: "level_password",
        level,
        rule: LEVEL_RULES[level],
        title: `senha de nível ${LEVEL_NAMES[level]}`,
        detail: "",
        write: async (password) =>
          deps.run(`put:auth/security/save-password/${level.toLowerCase()}`, {
            password,
            proof: await proof("level-password", `${level}|${password}`),
          }),
      };
    }
    if (command === "run:auth/step-up") {
      const id = stepUpActionId(params.resolution_url);
      if (!id) return "STEP_UP_INVALID";
      let r: Answer;
      try {
        r = await deps.run(`get:auth/actions/${id}`);
      } catch {
        return "STEP_UP_REFUSED";
      }
      if (!r.ok || !isObject(r.data)) return "STEP_UP_REFUSED";
      const action = isObject(r.data.action) ? r.data.action : {};
      const resolution = isObject(r.data.resolution) ? r.data.resolution : {};
      const level = readLevel(action.required_security_level);
      if (!level) return "STEP_UP_INVALID";
      const type = action.type;
      const create = type === "PASSWORD_SETUP_REQUIRED";
      if (!create && type !== "PASSWORD_REQUIRED") return "STEP_UP_UNSUPPORTED";
      const why = text(action.reason_message) || text(action.operation_code);
      const how = [text(resolution.method), text(resolution.path)].filter(Boolean).join(" ");
      const name = LEVEL_NAMES[level];
      return {
        command,
        kind: create ? "step_up_create" : "step_up_confirm",
        level,
        rule: LEVEL_RULES[level],
        title: create ? `crie a senha de nível ${name}` : `confirme a senha de nível ${name}`,
        detail: [why, how].filter(Boolean).join(" · "),
        write: async (password) => {
          const params: Record<string, unknown> = { password };
          if (create) params.proof = await proof("level-password", `${level}|${password}`);
          const w = await deps.run(`post:auth/actions/${id}`, params);
          if (w.ok && !(isObject(w.data) && w.data.resolved === true)) return { ...w, ok: false, error: "UNAUTHORIZED" };
          return w;
        },
      };
    }
    return "SHELL_AUTH_REQUEST_UNKNOWN";
  }

  function begin(): void {
    if (current || queue.length === 0) return;
    current = queue.shift()!;
    generation++;
    const confirming = current.kind === "step_up_confirm";
    st.set({
      ...CLOSED,
      open: true,
      kind: current.kind,
      title: current.title,
      detail: current.detail,
      rule: confirming ? "" : ruleText(current.rule),
      numeric: current.rule.kind === "digits",
      confirm: !confirming,
    });
  }

  function finish(a: Omit<Answer, "command" | "source">): void {
    if (!current) return;
    const done = current;
    current = null;
    generation++;
    st.set({ ...CLOSED });
    done.answer({ ...a, command: done.command, source: SOURCE });
    begin();
  }

  return {
    snapshot: () => st.get(),
    subscribe: st.subscribe,
    async handle(command, params) {
      const prepared = await prepare(command, isObject(params) ? params : {}).catch(() =>
        command === "run:auth/step-up" ? "STEP_UP_REFUSED" : "SHELL_CREDENTIAL_FAILED",
      );
      if (typeof prepared === "string") return { ok: false, command, source: SOURCE, error: prepared };
      return new Promise<Answer>((answer) => {
        queue.push({ ...prepared, answer });
        begin();
      });
    },
    set_password: (v) => st.set({ password: v }),
    set_confirmation: (v) => st.set({ confirmation: v }),
    async submit() {
      const s = st.get();
      const req = current;
      if (!req || s.busy) return;
      if (s.password.length === 0) return st.set({ error: "informe a senha." });
      if (s.confirm) {
        if (checkPassword(s.password, req.rule) !== "ok") return st.set({ error: "a senha não segue a regra." });
        if (s.password !== s.confirmation) return st.set({ error: "a confirmação não é igual à senha." });
      }
      const mine = generation;
      st.set({ busy: true, error: "" });
      let r: Answer;
      try {
        r = await req.write(s.password);
      } catch {
        r = { ok: false, command: req.command, source: SOURCE, error: "DEVICE_PROOF_UNAVAILABLE" };
      }
      if (mine !== generation) return;
      if (r.ok) return finish({ ok: true, data: r.data });
      const code = r.error || "";
      st.set({
        busy: false,
        error:
          code === "UNAUTHORIZED"
            ? req.kind === "step_up_confirm"
              ? "a senha não confere."
              : "o auth recusou. tente de novo."
            : "não foi possível concluir agora.",
      });
    },
    cancel() {
      finish({ ok: false, error: "STEP_UP_CANCELLED" });
    },
  };
}
