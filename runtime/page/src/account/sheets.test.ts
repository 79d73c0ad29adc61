import { describe, expect, it } from "vitest";
import { createConfirmationSheet, confirmationTexts } from "./confirmation-sheet";
import { createCredentialSheet, stepUpActionId } from "./credential-sheet";
import { createLetterSheet } from "./letter-sheet";
import { sha256Hex, type Answer } from "./rules";

const CARD = "ab".repeat(32);
type Handler = (params: Record<string, unknown>) => Partial<Answer> | Promise<Partial<Answer>>;

// A scripted runtime: each command answers from its handler; calls are kept.
function fakeRun(handlers: Record<string, Handler>) {
  const calls: { command: string; params: Record<string, unknown> }[] = [];
  const run = async (command: string, params?: unknown): Promise<Answer> => {
    const p = (params ?? {}) as Record<string, unknown>;
    calls.push({ command, params: p });
    const h = handlers[command] ?? Object.entries(handlers).find(([k]) => k.endsWith("*") && command.startsWith(k.slice(0, -1)))?.[1];
    const r = h ? await h(p) : { ok: false, error: "NOT_SCRIPTED" };
    return { ok: false, command, source: "test", ...r };
  };
  return { run, calls, names: () => calls.map((c) => c.command) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const LETTER = { card: CARD, card_fingerprint: "ABCDEFGHIJKLMNOPQRSTUVWXYZ", public_key: "pk1" };

function letterSheet(handlers: Record<string, Handler>, stepUp: () => Promise<Answer> = async () => ({ ok: false, command: "", source: "", error: "STEP_UP_CANCELLED" })) {
  const f = fakeRun(handlers);
  const sheet = createLetterSheet({ run: f.run, draw: async () => "PNGBASE64", stepUp, sha256Hex });
  return { sheet, ...f };
}

async function toDrawn(sheet: ReturnType<typeof createLetterSheet>) {
  const answer = sheet.handle("run:auth/letter-issue");
  sheet.set_phrase("uma frase longa o bastante");
  sheet.set_confirmation("uma frase longa o bastante");
  await sheet.submit();
  return { answer };
}

describe("letter sheet", () => {
  it("closing while the letter is being made is ignored; closing at drawn cancels and registers nothing", async () => {
    const made = deferred<Partial<Answer>>();
    const { sheet, names } = letterSheet({ "run:auth/recovery-letter": () => made.promise });
    const answer = sheet.handle("run:auth/letter-issue");
    sheet.set_phrase("uma frase longa o bastante");
    sheet.set_confirmation("uma frase longa o bastante");
    const submitted = sheet.submit();
    await flush();
    expect(sheet.snapshot().busy).toBe(true);
    sheet.close();
    expect(sheet.snapshot().open).toBe(true);
    made.resolve({ ok: true, data: LETTER });
    await submitted;
    expect(sheet.snapshot()).toMatchObject({ step: "drawn", phrase: "", confirmation: "", image: "PNGBASE64" });
    sheet.close();
    expect(await answer).toMatchObject({ ok: false, error: "RECOVERY_LETTER_CANCELLED", source: "shell_letters" });
    expect(names()).toEqual(["run:auth/recovery-letter"]);
    expect(sheet.snapshot()).toMatchObject({ open: false, image: "" });
  });

  it("phrase rules: NFKC length and an equal confirmation, before anything is sent", async () => {
    const { sheet, calls } = letterSheet({ "run:auth/recovery-letter": () => ({ ok: true, data: LETTER }) });
    void sheet.handle("run:auth/letter-issue");
    // Eleven code points once normalised, though the raw text is longer.
    sheet.set_phrase("e\u0301".repeat(11));
    sheet.set_confirmation("e\u0301".repeat(11));
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("a frase precisa de 12 caracteres ou mais.");
    sheet.set_phrase("uma frase longa o bastante");
    sheet.set_confirmation("outra frase longa demais");
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("a confirmação não é igual à frase.");
    expect(calls).toEqual([]);
    sheet.set_phrase("ﬁcou uma frase boa");
    sheet.set_confirmation("ficou uma frase boa");
    await sheet.submit();
    expect(calls[0].params).toEqual({ phrase: "ficou uma frase boa" });
  });

  it("a 423 ACTION_PENDING is answered by a step-up, then the letter is registered with a fresh proof", async () => {
    let issues = 0;
    let proofs = 0;
    const urls: string[] = [];
    const { sheet, calls } = letterSheet(
      {
        "run:auth/recovery-letter": () => ({ ok: true, data: LETTER }),
        "run:output/file/save": () => ({ ok: true, data: null }),
        "run:auth/device-proof": () => ({ ok: true, data: { n: ++proofs } }),
        "post:auth/recovery/letter/issue": () =>
          ++issues === 1
            ? {
                ok: false,
                error: "UPSTREAM_FAILED",
                upstream_status: 423,
                upstream_error: { code: "ACTION_PENDING", details: { resolution_url: "/auth/actions/abcdefgh12" } },
              }
            : { ok: true, data: null },
      },
      async () => {
        urls.push("/auth/actions/abcdefgh12");
        return { ok: true, command: "run:auth/step-up", source: "shell_credentials", data: {} };
      },
    );
    const { answer } = await toDrawn(sheet);
    await sheet.keep();
    expect(sheet.snapshot().step).toBe("taken");
    sheet.close();
    expect(await answer).toMatchObject({ ok: true, data: { taken: true } });
    expect(urls).toEqual(["/auth/actions/abcdefgh12"]);
    const issued = calls.filter((c) => c.command === "post:auth/recovery/letter/issue").map((c) => c.params.proof);
    expect(issued).toEqual([{ n: 1 }, { n: 2 }]);
    const save = calls.find((c) => c.command === "run:output/file/save")!.params;
    expect(save).toEqual({ file_name: "carta-de-recuperacao-quorvel.png", mime_type: "image/png", bytes_base64: "PNGBASE64", mode: "save_as" });
    const binding = calls.find((c) => c.command === "run:auth/device-proof")!.params;
    expect(binding).toEqual({ purpose: "recovery-letter", binding: await sha256Hex("ABCDEFGHIJKLMNOPQRSTUVWXYZ|pk1") });
  });

  it("a cancelled save, then a refused step-up, keep the drawn step with their texts", async () => {
    let saves = 0;
    const { sheet, names } = letterSheet({
      "run:auth/recovery-letter": () => ({ ok: true, data: LETTER }),
      "run:output/file/save": () => (++saves === 1 ? { ok: false, error: "USER_CANCELLED" } : { ok: true }),
      "run:auth/device-proof": () => ({ ok: true, data: {} }),
      "post:auth/recovery/letter/issue": () => ({
        ok: false,
        upstream_status: 423,
        upstream_error: { code: "ACTION_PENDING", details: { resolution_url: "/auth/actions/abcdefgh12" } },
      }),
    });
    void toDrawn(sheet);
    await flush();
    await sheet.keep();
    expect(sheet.snapshot()).toMatchObject({ step: "drawn", error: "a carta ainda não foi salva. salve para continuar." });
    await sheet.keep();
    expect(sheet.snapshot()).toMatchObject({ step: "drawn", error: "retirar a carta pede a senha do nível crítico.", image: "PNGBASE64" });
    // A retry does not ask where to save again.
    await sheet.keep();
    expect(names().filter((n) => n === "run:output/file/save").length).toBe(2);
  });

  it("checks a letter: typed pairs become the distinct cards, the answer closes with the check data", async () => {
    const { sheet, calls } = letterSheet({
      "run:auth/recovery-letter-keys": () => ({ ok: true, data: { public_keys: ["k1"] } }),
      "post:auth/recovery/letter/check": () => ({ ok: true, data: { valid: true, next_check_at: "2026-12-17T08:00:00Z" } }),
    });
    const answer = sheet.handle("run:auth/letter-check");
    expect(sheet.snapshot().step).toBe("typing");
    sheet.set_pairs("g".repeat(64));
    sheet.set_phrase("frase");
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("há um símbolo que não é da carta. confira os pares.");
    expect(calls).toEqual([]);
    sheet.set_pairs(CARD.match(/../g)!.join(" "));
    await sheet.submit();
    expect(calls[0].params).toEqual({ cards: [CARD], phrase: "frase" });
    expect(sheet.snapshot()).toMatchObject({ step: "checked", pairs: "", phrase: "", check: { valid: true } });
    sheet.close();
    expect(await answer).toMatchObject({ ok: true, data: { valid: true, next_check_at: "2026-12-17T08:00:00Z" } });
  });

  it("a second request waits for the first to close", async () => {
    const { sheet } = letterSheet({});
    const first = sheet.handle("run:auth/letter-issue");
    const second = sheet.handle("run:auth/letter-check");
    expect(sheet.snapshot().step).toBe("phrase");
    sheet.close();
    await first;
    expect(sheet.snapshot()).toMatchObject({ open: true, step: "typing" });
    sheet.close();
    expect(await second).toMatchObject({ ok: false, error: "RECOVERY_LETTER_CANCELLED" });
  });
});

describe("credential sheet", () => {
  it.each([
    ["/auth/actions/abcdefgh", "abcdefgh"],
    ["/auth/v1/actions/abc-def-12/", "abc-def-12"],
    ["/actions/" + "a".repeat(128), "a".repeat(128)],
    ["/auth/actions/abcdefg", null],
    ["/a%2Fb/actions/abcdefgh", null],
    ["auth/actions/abcdefgh", null],
    ["/auth/actions/abcdefgh/x", null],
    ["https://x/actions/abcdefgh", null],
  ])("step-up path %s", (url, id) => {
    expect(stepUpActionId(url)).toBe(id);
  });

  it("refuses bad step-ups and unknown levels at once, without opening", async () => {
    const f = fakeRun({ "get:auth/actions/*": () => ({ ok: false, error: "NOT_FOUND" }) });
    const sheet = createCredentialSheet({ run: f.run, sha256Hex });
    expect(await sheet.handle("run:auth/step-up", { resolution_url: "/auth/actions/abc%41defgh" })).toMatchObject({ error: "STEP_UP_INVALID" });
    expect(await sheet.handle("run:auth/step-up", { resolution_url: "/auth/actions/abcdefgh" })).toMatchObject({ error: "STEP_UP_REFUSED" });
    expect(await sheet.handle("run:auth/level-password", { level: "ultra" })).toMatchObject({
      ok: false,
      error: "LEVEL_PASSWORD_LEVEL_INVALID",
      source: "shell_credentials",
    });
    expect(sheet.snapshot().open).toBe(false);
  });

  it("a level password for \"high\": rule, confirmation, then the write with its proof", async () => {
    const f = fakeRun({
      "run:auth/device-proof": () => ({ ok: true, data: { sig: "s" } }),
      "put:auth/security/save-password/high": () => ({ ok: true, data: { saved: true } }),
    });
    const sheet = createCredentialSheet({ run: f.run, sha256Hex });
    const answer = sheet.handle("run:auth/level-password", { level: "high" });
    await flush();
    expect(sheet.snapshot()).toMatchObject({ open: true, title: "senha de nível alto", confirm: true, numeric: false });
    expect(sheet.snapshot().rule).toBe("8 caracteres ou mais, com letra e número, sem espaço");
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("informe a senha.");
    sheet.set_password("curta1");
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("a senha não segue a regra.");
    sheet.set_password("boa senha1");
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("a senha não segue a regra.");
    sheet.set_password("boasenha1");
    sheet.set_confirmation("boasenha2");
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("a confirmação não é igual à senha.");
    sheet.set_confirmation("boasenha1");
    await sheet.submit();
    expect(await answer).toMatchObject({ ok: true, data: { saved: true } });
    expect(f.calls[0].params).toEqual({ purpose: "level-password", binding: await sha256Hex("HIGH|boasenha1") });
    expect(f.calls[1].params).toEqual({ password: "boasenha1", proof: { sig: "s" } });
    expect(sheet.snapshot()).toMatchObject({ open: false, password: "", confirmation: "" });
  });

  it("a step-up confirm asks one password, no rule, no proof; an unresolved answer is a wrong password", async () => {
    let resolved = false;
    const f = fakeRun({
      "get:auth/actions/act-12345": () => ({
        ok: true,
        data: {
          action: { type: "PASSWORD_REQUIRED", required_security_level: "critical", reason_message: "retirar a carta" },
          resolution: { method: "POST", path: "/auth/recovery/letter/issue" },
        },
      }),
      "post:auth/actions/act-12345": () => ({ ok: true, data: { resolved } }),
    });
    const sheet = createCredentialSheet({ run: f.run, sha256Hex });
    const answer = sheet.handle("run:auth/step-up", { resolution_url: "/auth/actions/act-12345" });
    await flush();
    await flush();
    expect(sheet.snapshot()).toMatchObject({
      title: "confirme a senha de nível crítico",
      detail: "retirar a carta · POST /auth/recovery/letter/issue",
      rule: "",
      confirm: false,
    });
    sheet.set_password("x");
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("a senha não confere.");
    resolved = true;
    await sheet.submit();
    expect(await answer).toMatchObject({ ok: true });
    expect(f.calls.filter((c) => c.command === "post:auth/actions/act-12345").map((c) => c.params)).toEqual([{ password: "x" }, { password: "x" }]);
    expect(f.names()).not.toContain("run:auth/device-proof");
  });

  it("a password change binds the new password; a failed proof or a refusal keeps the sheet", async () => {
    let proofOk = false;
    const f = fakeRun({
      "run:auth/device-proof": () => (proofOk ? { ok: true, data: { p: 1 } } : { ok: false, error: "X" }),
      "post:auth/password/change": () => ({ ok: false, error: "UNAUTHORIZED" }),
    });
    const sheet = createCredentialSheet({ run: f.run, sha256Hex });
    const answer = sheet.handle("run:auth/password-change", {});
    await flush();
    sheet.set_password("novasenha9");
    sheet.set_confirmation("novasenha9");
    await sheet.submit();
    expect(sheet.snapshot()).toMatchObject({ open: true, error: "não foi possível concluir agora.", password: "novasenha9" });
    proofOk = true;
    await sheet.submit();
    expect(sheet.snapshot().error).toBe("o auth recusou. tente de novo.");
    expect(f.calls.at(-1)!.params).toEqual({ new_password: "novasenha9", proof: { p: 1 } });
    expect(f.calls.at(-2)!.params).toEqual({ purpose: "password-change", binding: await sha256Hex("novasenha9") });
    sheet.cancel();
    expect(await answer).toMatchObject({ ok: false, error: "STEP_UP_CANCELLED" });
    expect(sheet.snapshot().password).toBe("");
  });
});

describe("confirmation sheet", () => {
  const entry = {
    kind: "password_recovery",
    id: "rec/1",
    created_at: "2026-12-16T10:05:00Z",
    expires_at: "2026-12-19T10:05:00Z",
    channel: "letter",
    origin: { ip: "203.0.113.9", user_agent: "Firefox" },
  };

  it("lists, denies with the id encoded, keeps the denial until \"pronto\"", async () => {
    let list: unknown[] = [entry, { kind: "other", id: "x" }];
    const f = fakeRun({
      "get:auth/confirmations": () => ({ ok: true, data: { confirmations: list } }),
      "post:auth/confirmations/*": () => ({ ok: true, data: {} }),
    });
    const sheet = createConfirmationSheet({ run: f.run, record: () => {} });
    await Promise.all([sheet.refresh(), sheet.refresh()]);
    expect(f.names()).toEqual(["get:auth/confirmations"]);
    const s = sheet.snapshot();
    expect(s).toMatchObject({ open: true, items: [{ id: "rec/1", channel: "letter" }] });
    const t = confirmationTexts(s.items[0]);
    expect(t.title).toBe("alguém pediu a volta da sua conta pela carta");
    expect(t.origin).toBe("pedido de 203.0.113.9, Firefox");
    expect(t.detail).toMatch(/^a carta e a frase foram usadas em \d\d\/12 \d\d:05 para trazer um aparelho novo/);
    await sheet.deny("rec/1");
    expect(f.names()[1]).toBe("post:auth/confirmations/rec%2F1/deny");
    expect(sheet.snapshot()).toMatchObject({ open: true, items: [], denied: "letter" });
    list = [];
    await sheet.refresh();
    expect(sheet.snapshot()).toMatchObject({ open: true, denied: "letter" });
    sheet.done();
    expect(sheet.snapshot().open).toBe(false);
  });

  it("a failed denial keeps the request and shows the service's code", async () => {
    const f = fakeRun({
      "get:auth/confirmations": () => ({ ok: true, data: { confirmations: [entry] } }),
      "post:auth/confirmations/*": () => ({ ok: false, error: "UPSTREAM_FAILED", upstream_error: { code: "RECOVERY_CLOSED" } }),
    });
    const sheet = createConfirmationSheet({ run: f.run, record: () => {} });
    await sheet.refresh();
    await sheet.deny("rec/1");
    expect(sheet.snapshot()).toMatchObject({ items: [{ id: "rec/1" }], error: "RECOVERY_CLOSED", denied: null });
  });
});
