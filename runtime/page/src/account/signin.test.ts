import { describe, expect, it } from "vitest";
import { LETTER_TEXTS, letterText } from "./letter-sheet";
import { canSubmit, createSignInForm, signInText, signInView, type SignInState } from "./signin";
import type { Answer } from "./rules";

const base: SignInState = {
  mode: "login",
  step: "details",
  with_password: true,
  email: "ana@example.org",
  full_name: "",
  password: "",
  confirmation: "",
  code: "",
  phrase: "",
  pairs: "",
  busy: false,
  error: "",
  effective_at: "",
};
const CARD = "0f".repeat(32);

describe("sign-in enabling rules", () => {
  it.each<[string, Partial<SignInState>, boolean]>([
    ["login without a password typed", {}, false],
    ["login with a password", { password: "x" }, true],
    ["login by device key", { with_password: false }, true],
    ["login, bad e-mail", { email: "ana@example.o", password: "x" }, false],
    ["busy", { password: "x", busy: true }, false],
    ["register details without a name", { mode: "register" }, false],
    ["register details", { mode: "register", full_name: " Ana " }, true],
    ["register code, 5 digits", { mode: "register", step: "code", code: "12345", password: "senha123", confirmation: "senha123" }, false],
    ["register code", { mode: "register", step: "code", code: " 123456 ", password: "senha123", confirmation: "senha123" }, true],
    ["register code, password with a space", { mode: "register", step: "code", code: "123456", password: "senha 123", confirmation: "senha 123" }, false],
    ["register code, no digit", { mode: "register", step: "code", code: "123456", password: "senhasenha", confirmation: "senhasenha" }, false],
    ["register code, confirmation differs", { mode: "register", step: "code", code: "123456", password: "senha123", confirmation: "senha124" }, false],
    ["recover", { mode: "recover", email: "", pairs: CARD, phrase: "doze letras!", password: "senha123", confirmation: "senha123" }, true],
    // Eleven code points once normalised (22 raw): submit stays off.
    ["recover, NFKC phrase of 11", { mode: "recover", pairs: CARD, phrase: "e\u0301".repeat(11), password: "senha123", confirmation: "senha123" }, false],
    ["recover, blank pairs", { mode: "recover", pairs: "  ", phrase: "doze letras!", password: "senha123", confirmation: "senha123" }, false],
    ["waiting", { mode: "waiting", email: "" }, true],
  ])("%s", (_, patch, expected) => {
    expect(canSubmit({ ...base, ...patch })).toBe(expected);
  });

  it("titles, labels and the busy submit", () => {
    expect(signInView(base)).toMatchObject({ title: "entrar", hint: "o e-mail e a senha da sua conta", password_label: "senha", confirmation: false });
    expect(signInView({ ...base, with_password: false })).toMatchObject({ hint: "a chave já está neste aparelho", password_label: null });
    expect(signInView({ ...base, mode: "register", step: "code" })).toMatchObject({ submit: "criar", password_label: "senha de entrada nova", confirmation: true });
    expect(signInView({ ...base, mode: "recover", busy: true }).submit).toBe("a chave está falando…");
    expect(signInView({ ...base, mode: "waiting", effective_at: "2026-12-19T10:05:00" }).hint).toBe(
      "a volta vale a partir de 19/12 10:05, neste aparelho, se nenhum aparelho da conta negar.",
    );
  });
});

describe("error texts", () => {
  it.each([
    ["AUTH_PASSWORD_REQUIRED", "este aparelho ainda não está na sua conta. entre com a senha para trazê-lo."],
    ["RECOVERY_CLOSED", "o pedido foi negado num aparelho da conta, ou passou do prazo. a carta deixou de valer."],
    ["", "AUTH_FAILED"],
    ["SOMETHING_ELSE", "SOMETHING_ELSE"],
  ])("sign-in %s", (code, text) => expect(signInText(code)).toBe(text));

  it("the letter sheet maps its own codes and sends every other to one line", () => {
    expect(Object.keys(LETTER_TEXTS)).toHaveLength(8);
    expect(letterText("RECOVERY_LETTER_CHECK_TOO_SOON")).toBe("o validador responde uma vez por dia. tente amanhã.");
    expect(letterText("UNAUTHORIZED")).toBe("o auth recusou. tente de novo.");
    expect(letterText("AUTH_PASSWORD_REQUIRED")).toBe("não foi possível concluir agora.");
  });
});

describe("sign-in flows", () => {
  function form(answers: Record<string, Partial<Answer>[]>) {
    const calls: { command: string; params: unknown }[] = [];
    let signedIn = 0;
    const f = createSignInForm({
      run: async (command, params) => {
        calls.push({ command, params });
        const next = answers[command]?.shift() ?? { ok: false, error: "NOT_SCRIPTED" };
        return { ok: false, command, source: "yin_yang_ceremony", ...next };
      },
      email: "ana@example.org",
      on_signed_in: () => signedIn++,
    });
    return { f, calls, signedIn: () => signedIn };
  }

  it("device-key login sends no password; AUTH_PASSWORD_REQUIRED brings the field back, then the password signs in", async () => {
    const { f, calls, signedIn } = form({ "auth.login": [{ ok: false, error: "AUTH_PASSWORD_REQUIRED" }, { ok: true }] });
    f.toggle_password();
    await f.submit();
    expect(calls[0].params).toEqual({ email: "ana@example.org" });
    expect(f.snapshot()).toMatchObject({ with_password: true, error: "este aparelho ainda não está na sua conta. entre com a senha para trazê-lo." });
    f.set("password", "senha123");
    await f.submit();
    expect(calls[1].params).toEqual({ email: "ana@example.org", password: "senha123" });
    expect(signedIn()).toBe(1);
    expect(f.snapshot().password).toBe("");
  });

  it("register: the answered code prefills the code step; a mode change clears the secrets", async () => {
    const { f, calls } = form({ "auth.request_code": [{ ok: true, data: { confirmation_code: "654321" } }] });
    f.switch_mode();
    f.set("full_name", " Ana Lima ");
    await f.submit();
    expect(calls[0]).toEqual({ command: "auth.request_code", params: { email: "ana@example.org" } });
    expect(f.snapshot()).toMatchObject({ mode: "register", step: "code", code: "654321" });
    f.set("password", "senha123");
    f.switch_mode();
    expect(f.snapshot()).toMatchObject({ mode: "login", password: "", code: "" });
  });

  it("recover: foreign glyphs send nothing; a good card goes to waiting; a closed recovery clears the time", async () => {
    const { f, calls } = form({
      "auth.recover": [{ ok: true, data: { effective_at: "2026-12-19T10:05:00Z" } }],
      "auth.recover_complete": [{ ok: false, error: "RECOVERY_CLOSED" }],
    });
    f.mode("recover");
    f.set("pairs", CARD.slice(0, 62) + "gg");
    f.set("phrase", "doze letras!");
    f.set("password", "senha123");
    f.set("confirmation", "senha123");
    await f.submit();
    expect(f.snapshot().error).toBe("há um símbolo que não é da carta. confira os pares.");
    expect(calls).toEqual([]);
    f.set("pairs", CARD);
    await f.submit();
    // "0f" 32 times reads the same from either end: one card.
    expect(calls[0].params).toEqual({ cards: [CARD], phrase: "doze letras!", password: "senha123" });
    expect(f.snapshot()).toMatchObject({ mode: "waiting", effective_at: "2026-12-19T10:05:00Z", password: "", pairs: "", phrase: "" });
    await f.submit();
    expect(f.snapshot()).toMatchObject({ mode: "waiting", effective_at: "", error: "o pedido foi negado num aparelho da conta, ou passou do prazo. a carta deixou de valer." });
  });

  it("a pending recovery found at opening switches to waiting only while still in login", async () => {
    const pending = { "get:auth/letter-recovery": [{ ok: true, data: { effective_at: "2026-12-19T10:05:00Z" } }] };
    const a = form(structuredClone(pending));
    await a.f.open();
    expect(a.f.snapshot().mode).toBe("waiting");
    const b = form(structuredClone(pending));
    const opening = b.f.open();
    b.f.switch_mode();
    await opening;
    expect(b.f.snapshot().mode).toBe("register");
  });
});
