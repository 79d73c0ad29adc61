// The account sheets over any screen: a request on the account, the recovery
// letter, and a credential.
import { confirmationTexts, denialTexts } from "../account/confirmation-sheet";
import type { Shell } from "../shell/app";
import { useStore } from "../shell/use";

const val = (e: Event) => (e.currentTarget as HTMLInputElement).value;

export function ConfirmationSheet({ shell }: { shell: Shell }) {
  const sheet = shell.confirmations;
  const s = useStore(sheet);
  if (!s.open) return null;
  if (s.denied !== null) {
    const t = denialTexts(s.denied);
    return (
      <section class="sheet confirmation" role="dialog" aria-label="pedido na sua conta">
        <p class="kicker">pedido na sua conta</p>
        <h2>{t.title}</h2>
        <p>{t.detail}</p>
        <button class="primary" onClick={() => sheet.done()}>
          pronto
        </button>
      </section>
    );
  }
  const first = s.items[0];
  if (!first) return null;
  const t = confirmationTexts(first);
  return (
    <section class="sheet confirmation" role="dialog" aria-label="pedido na sua conta">
      <p class="kicker">pedido na sua conta</p>
      <h2>{t.title}</h2>
      <p>{t.detail}</p>
      {t.origin && <p class="origin">{t.origin}</p>}
      <p class="rule">se foi você, não faça nada: o pedido segue. se não foi, negue agora.</p>
      {s.error && <p class="failure">{s.error}</p>}
      <div class="actions">
        <button onClick={() => sheet.later()}>fui eu</button>
        <button class="danger" disabled={s.denying} onClick={() => void sheet.deny(first.id)}>
          {s.denying ? "negando…" : "negar"}
        </button>
      </div>
    </section>
  );
}

const LETTER_ALT = "carta de recuperação: 32 pares de símbolos ligados por uma linha, com um QR no meio";

export function LetterSheet({ shell }: { shell: Shell }) {
  const sheet = shell.letters;
  const s = useStore(sheet);
  if (!s.open) return null;
  const failure = s.error && (
    <p class="failure" role="alert">
      {s.error}
    </p>
  );
  let body;
  if (s.step === "phrase") {
    body = (
      <form onSubmit={(e) => (e.preventDefault(), void sheet.submit())}>
        <h2>retirar a carta</h2>
        <p>a carta e a frase devolvem a conta se você perder todos os aparelhos. só se retira uma.</p>
        <label>
          frase da carta
          <input name="phrase" type="password" autocomplete="off" value={s.phrase} onInput={(e) => sheet.set_phrase(val(e))} />
        </label>
        <label>
          a mesma frase de novo
          <input name="confirmation" type="password" autocomplete="off" value={s.confirmation} onInput={(e) => sheet.set_confirmation(val(e))} />
        </label>
        <p class="rule">12 caracteres ou mais. a frase nunca sai deste aparelho e não tem como ser recuperada.</p>
        {failure}
        <div class="actions">
          <button type="button" onClick={() => sheet.close()}>
            desistir
          </button>
          <button class="primary" type="submit" name="make" disabled={s.busy || !s.phrase || !s.confirmation}>
            {s.busy ? "fazendo a carta…" : "fazer a carta"}
          </button>
        </div>
      </form>
    );
  } else if (s.step === "drawn") {
    body = (
      <>
        <h2>sua carta</h2>
        <img class="letter" alt={LETTER_ALT} src={`data:image/png;base64,${s.image}`} />
        <p>salve a carta. ela só vale depois de salva, e só se retira uma.</p>
        {failure}
        <div class="actions">
          <button onClick={() => sheet.close()}>desistir</button>
          <button class="primary" name="keep" disabled={s.busy} onClick={() => void sheet.keep()}>
            {s.busy ? "salvando…" : "salvar a carta"}
          </button>
        </div>
      </>
    );
  } else if (s.step === "taken") {
    body = (
      <>
        <h2>carta retirada</h2>
        <p>a carta está salva no seu aparelho e registrada na sua conta. imprima, guarde num lugar seguro, longe da frase.</p>
        <button class="primary" name="done" onClick={() => sheet.close()}>
          pronto
        </button>
      </>
    );
  } else if (s.step === "typing") {
    body = (
      <form onSubmit={(e) => (e.preventDefault(), void sheet.submit())}>
        <h2>conferir a carta</h2>
        <p>digite os 32 pares seguindo a linha e a frase. a conferência não gasta a carta. uma vez por dia.</p>
        <label>
          os 32 pares da carta, seguindo a linha
          <textarea name="pairs" rows={3} spellcheck={false} value={s.pairs} onInput={(e) => sheet.set_pairs(val(e))} />
        </label>
        <label>
          frase da carta
          <input name="phrase" type="password" autocomplete="off" value={s.phrase} onInput={(e) => sheet.set_phrase(val(e))} />
        </label>
        {failure}
        <div class="actions">
          <button type="button" onClick={() => sheet.close()}>
            desistir
          </button>
          <button class="primary" type="submit" name="check" disabled={s.busy || !s.pairs.trim() || !s.phrase}>
            {s.busy ? "conferindo…" : "conferir"}
          </button>
        </div>
      </form>
    );
  } else {
    const valid = s.check?.valid === true;
    const at = s.check?.next_check_at ? new Date(s.check.next_check_at) : null;
    body = (
      <>
        <h2>{valid ? "a carta abre" : "a carta não abre"}</h2>
        <p>{valid ? "os pares e a frase conferem com a carta da sua conta." : "os pares ou a frase não conferem. confira a leitura da linha e a frase."}</p>
        <p class="rule">o validador responde de novo a partir de {at && !Number.isNaN(at.getTime()) ? at.toLocaleString() : ""}.</p>
        <button class="primary" name="done" onClick={() => sheet.close()}>
          pronto
        </button>
      </>
    );
  }
  return (
    <section class="sheet letter-sheet" role="dialog" aria-label="carta de recuperação" data-step={s.step}>
      <p class="kicker">carta de recuperação</p>
      {body}
    </section>
  );
}

export function CredentialSheet({ shell }: { shell: Shell }) {
  const sheet = shell.credentials;
  const s = useStore(sheet);
  if (!s.open) return null;
  const numeric = s.numeric ? "numeric" : undefined;
  return (
    <section class="sheet credential" role="dialog" aria-label="credencial">
      <p class="kicker">credencial</p>
      <form onSubmit={(e) => (e.preventDefault(), void sheet.submit())}>
        <h2>{s.title}</h2>
        {s.detail && <p>{s.detail}</p>}
        <label>
          {s.kind === "password_change" ? "senha nova" : "senha"}
          <input name="password" type="password" inputMode={numeric} autocomplete="off" value={s.password} onInput={(e) => sheet.set_password(val(e))} />
        </label>
        {s.confirm && (
          <label>
            a mesma senha de novo
            <input name="confirmation" type="password" inputMode={numeric} autocomplete="off" value={s.confirmation} onInput={(e) => sheet.set_confirmation(val(e))} />
          </label>
        )}
        {s.rule && <p class="rule">{s.rule}</p>}
        {s.error && (
          <p class="failure" role="alert">
            {s.error}
          </p>
        )}
        <div class="actions">
          <button type="button" onClick={() => sheet.cancel()}>
            desistir
          </button>
          <button class="primary" type="submit" name="confirm" disabled={s.busy || !s.password || (s.confirm && !s.confirmation)}>
            {s.busy ? "conferindo…" : "confirmar"}
          </button>
        </div>
      </form>
    </section>
  );
}
