// The sign-in screen's state: log in (password or this device's key), create
// an account with an e-mail code, ask for a recovery by letter, and wait for
// it to take effect.
import { RecoveryLetterError, distinctCards } from "./glyph-card";
import { SIGN_IN_RULE_TEXT, checkPassword, createState, isEmail, isEmailCode, isObject, normalize_phrase, phraseLongEnough, ptDate, type Answer, type Run, type Store } from "./rules";

export type SignInMode = "login" | "register" | "recover" | "waiting";

export interface SignInState {
  mode: SignInMode;
  step: "details" | "code";
  with_password: boolean;
  email: string;
  full_name: string;
  password: string;
  confirmation: string;
  code: string;
  phrase: string;
  pairs: string;
  busy: boolean;
  error: string;
  effective_at: string;
}

export const SIGN_IN_TEXTS: Record<string, string> = {
  AUTH_PASSWORD_REQUIRED: "este aparelho ainda não está na sua conta. entre com a senha para trazê-lo.",
  UNAUTHORIZED: "e-mail, senha, código ou carta não conferem.",
  TOO_MANY_REQUESTS: "muitas tentativas. espere um pouco e tente de novo.",
  CONFLICT: "este e-mail já tem conta. entre por ela.",
  RECOVERY_CARD_GLYPH: "há um símbolo que não é da carta. confira os pares.",
  RECOVERY_CARD_LENGTH: "a carta tem 32 pares. confira se leu todos.",
  RECOVERY_LETTER_LOCKED: "a carta está travada por erros seguidos. espere e tente de novo.",
  RECOVERY_NOT_DUE: "ainda não: a volta só vale no fim do prazo.",
  RECOVERY_CLOSED: "o pedido foi negado num aparelho da conta, ou passou do prazo. a carta deixou de valer.",
  AUTH_LETTER_RECOVERY_NOT_PENDING: "não há volta agendada neste aparelho.",
};
export const signInText = (code: string | null | undefined): string => {
  const c = code && code.length > 0 ? code : "AUTH_FAILED";
  return SIGN_IN_TEXTS[c] ?? c;
};

export interface SignInView {
  title: string;
  hint: string;
  submit: string;
  switch: string;
  password_label: string | null;
  confirmation: boolean;
}

export function signInView(s: SignInState): SignInView {
  let v: Omit<SignInView, "password_label" | "confirmation">;
  if (s.mode === "login") {
    v = {
      title: "entrar",
      hint: s.with_password ? "o e-mail e a senha da sua conta" : "a chave já está neste aparelho",
      submit: "entrar",
      switch: "ainda não tenho conta",
    };
  } else if (s.mode === "register") {
    v = {
      title: "criar conta",
      hint: s.step === "details" ? "o código chega no seu e-mail" : "a chave nasce aqui e não sai daqui",
      submit: s.step === "details" ? "receber código" : "criar",
      switch: "já tenho conta",
    };
  } else if (s.mode === "recover") {
    v = {
      title: "recuperar",
      hint: "a carta acha a sua conta, e ela e a frase pedem a volta para este aparelho. a volta espera 72 horas, e os aparelhos da conta podem negar.",
      submit: "pedir a volta",
      switch: "voltar a entrar",
    };
  } else {
    v = {
      title: "volta agendada",
      hint: `a volta vale a partir de ${ptDate(s.effective_at)}, neste aparelho, se nenhum aparelho da conta negar.`,
      submit: "concluir a volta",
      switch: "voltar a entrar",
    };
  }
  const newPassword = (s.mode === "register" && s.step === "code") || s.mode === "recover";
  const password_label = s.mode === "login" && s.with_password ? "senha" : newPassword ? "senha de entrada nova" : null;
  return { ...v, submit: s.busy ? "a chave está falando…" : v.submit, password_label, confirmation: newPassword };
}

export const PASSWORD_RULE_TEXT = SIGN_IN_RULE_TEXT;

export function canSubmit(s: SignInState): boolean {
  if (s.busy) return false;
  const passwordOk = checkPassword(s.password) === "ok" && s.password === s.confirmation;
  if (s.mode === "recover") return s.pairs.trim().length > 0 && phraseLongEnough(s.phrase) && passwordOk;
  if (s.mode === "waiting") return true;
  if (!isEmail(s.email)) return false;
  if (s.mode === "login") return !s.with_password || s.password.length > 0;
  if (s.step === "details") return s.full_name.trim().length > 0;
  return isEmailCode(s.code) && passwordOk;
}

const SECRETS = { password: "", confirmation: "", phrase: "", pairs: "", code: "" };

export interface SignInForm extends Store<SignInState> {
  open(): Promise<void>;
  set(field: "email" | "full_name" | "password" | "confirmation" | "code" | "phrase" | "pairs", v: string): void;
  mode(m: SignInMode): void;
  switch_mode(): void;
  toggle_password(): void;
  submit(): Promise<void>;
  // Leaving the screen: typed secrets go.
  clear_secrets(): void;
}

export function createSignInForm(deps: { run: Run; email?: string; on_signed_in(): void }): SignInForm {
  const st = createState<SignInState>({
    mode: "login",
    step: "details",
    with_password: true,
    email: deps.email ?? "",
    full_name: "",
    ...SECRETS,
    busy: false,
    error: "",
    effective_at: "",
  });

  const mode = (m: SignInMode) => st.set({ ...SECRETS, mode: m, step: "details", error: "", with_password: true });

  async function command(c: string, params: unknown): Promise<Answer | null> {
    st.set({ busy: true, error: "" });
    try {
      const r = await deps.run(c, params);
      if (!r.ok) st.set({ error: signInText(r.error) });
      return r;
    } catch (e) {
      st.set({ error: e instanceof Error && e.message ? e.message : signInText("") });
      return null;
    } finally {
      st.set({ busy: false });
    }
  }

  const signedIn = () => {
    st.set({ ...SECRETS });
    deps.on_signed_in();
  };

  return {
    snapshot: () => st.get(),
    subscribe: st.subscribe,
    async open() {
      const r = await deps.run("get:auth/letter-recovery");
      const at = r.ok && isObject(r.data) ? r.data.effective_at : undefined;
      if (typeof at === "string" && at.length > 0 && st.get().mode === "login") {
        st.set({ ...SECRETS, mode: "waiting", error: "", effective_at: at });
      }
    },
    set: (field, v) => st.set({ [field]: v } as Partial<SignInState>),
    mode,
    switch_mode: () => mode(st.get().mode === "login" ? "register" : "login"),
    toggle_password: () => st.set({ with_password: !st.get().with_password, password: "" }),
    clear_secrets: () => st.set({ ...SECRETS }),
    async submit() {
      const s = st.get();
      if (!canSubmit(s)) return;
      const email = s.email.trim();
      if (s.mode === "register" && s.step === "details") {
        const r = await command("auth.request_code", { email });
        if (r?.ok) {
          const code = isObject(r.data) && typeof r.data.confirmation_code === "string" ? r.data.confirmation_code : "";
          st.set({ step: "code", code });
        }
      } else if (s.mode === "register") {
        const r = await command("auth.signup", {
          email,
          full_name: s.full_name.trim(),
          password: s.password,
          confirmation_code: s.code.trim(),
        });
        if (r?.ok) signedIn();
      } else if (s.mode === "login") {
        const r = await command("auth.login", s.with_password ? { email, password: s.password } : { email });
        if (r?.ok) signedIn();
        else if (r?.error === "AUTH_PASSWORD_REQUIRED") st.set({ with_password: true });
      } else if (s.mode === "recover") {
        let cards: string[];
        try {
          cards = distinctCards(s.pairs);
        } catch (e) {
          return st.set({ error: signInText(e instanceof RecoveryLetterError ? e.code : "RECOVERY_CARD_INVALID") });
        }
        const r = await command("auth.recover", { cards, phrase: normalize_phrase(s.phrase), password: s.password });
        if (r?.ok) {
          const at = isObject(r.data) && typeof r.data.effective_at === "string" ? r.data.effective_at : "";
          st.set({ ...SECRETS, mode: "waiting", effective_at: at });
        }
      } else {
        const r = await command("auth.recover_complete", {});
        if (r?.ok) signedIn();
        else if (r?.error === "RECOVERY_CLOSED" || r?.error === "AUTH_LETTER_RECOVERY_NOT_PENDING") st.set({ effective_at: "" });
      }
    },
  };
}
