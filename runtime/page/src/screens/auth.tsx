import { useEffect, useMemo } from "preact/hooks";
import { PASSWORD_RULE_TEXT, canSubmit, signInView } from "../account/signin";
import type { Shell } from "../shell/app";
import { useStore } from "../shell/use";

export function Auth({ shell }: { shell: Shell }) {
  const form = useMemo(() => shell.signInForm(), [shell]);
  const s = useStore(form);
  const v = signInView(s);
  useEffect(() => {
    void form.open();
    return () => form.clear_secrets();
  }, [form]);
  const field = (name: Parameters<typeof form.set>[0]) => ({
    value: s[name],
    onInput: (e: Event) => form.set(name, (e.currentTarget as HTMLInputElement).value),
  });
  const codeStep = s.mode === "register" && s.step === "code";
  return (
    <main class="screen auth">
      <button class="back" aria-label="voltar para a home" onClick={() => shell.go("voltar")}>
        ← voltar
      </button>
      <form
        class="card"
        onSubmit={(e) => {
          e.preventDefault();
          void form.submit();
        }}
      >
        <h2>{v.title}</h2>
        <p class="hint">{v.hint}</p>
        {s.mode !== "recover" && s.mode !== "waiting" && (
          <label>
            e-mail
            <input name="email" type="email" autocomplete="email" readOnly={codeStep} {...field("email")} />
          </label>
        )}
        {s.mode === "register" && s.step === "details" && (
          <label>
            nome completo
            <input name="full_name" autocomplete="name" {...field("full_name")} />
          </label>
        )}
        {codeStep && (
          <label>
            código do e-mail
            <input name="code" inputMode="numeric" maxLength={6} autocomplete="one-time-code" {...field("code")} />
          </label>
        )}
        {s.mode === "recover" && (
          <>
            <label>
              os 32 pares da carta, seguindo a linha
              <textarea name="pairs" rows={3} spellcheck={false} {...field("pairs")} />
            </label>
            <label>
              frase da carta
              <input name="phrase" type="password" autocomplete="off" {...field("phrase")} />
            </label>
          </>
        )}
        {v.password_label && (
          <label>
            {v.password_label}
            <input
              name="password"
              type="password"
              autocomplete={v.confirmation ? "new-password" : "current-password"}
              {...field("password")}
            />
          </label>
        )}
        {v.confirmation && (
          <label>
            a mesma senha de novo
            <input name="confirmation" type="password" autocomplete="new-password" {...field("confirmation")} />
            <small class="rule">{PASSWORD_RULE_TEXT}</small>
          </label>
        )}
        {s.error && (
          <p class="failure" role="alert">
            {s.error}
          </p>
        )}
        <button class="primary" type="submit" name="submit" disabled={!canSubmit(s)}>
          {v.submit}
        </button>
        {s.mode === "login" && (
          <>
            <button type="button" class="link" name="toggle" onClick={() => form.toggle_password()}>
              {s.with_password ? "entrar com a chave deste aparelho" : "entrar com senha"}
            </button>
            <button type="button" class="link" name="recover" onClick={() => form.mode("recover")}>
              perdi tudo: recuperar pela carta
            </button>
          </>
        )}
        <button type="button" class="link" name="switch" onClick={() => form.switch_mode()}>
          {v.switch}
        </button>
      </form>
    </main>
  );
}
