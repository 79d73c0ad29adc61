#!/usr/bin/env node
// Headless Chromium on the built page with a stand-in for the native side:
// every screen and sheet is shown and screenshotted, a framed application
// asks for a recovery letter, and the letter drawn in the page is read back
// by jsQR (in the page) and by zbarimg (from the saved PNG).
// Usage: screens_chromium.e2e.mjs <built page folder> [screenshot folder]
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startContentServer } from "./content-server.mjs";

const dist = process.argv[2];
if (!dist || !existsSync(join(dist, "index.html"))) {
  console.error("usage: screens_chromium.e2e.mjs <page dist> [screenshot folder]");
  process.exit(2);
}
const shots = process.argv[3] ?? mkdtempSync(join(tmpdir(), "quorvel-screens-"));
mkdirSync(shots, { recursive: true });
const jsqrPath = createRequire(import.meta.url).resolve("jsqr");
const failures = [];
const check = (name, ok, detail = "") => {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : " " + detail}`);
  if (!ok) failures.push(name);
};

const content = await startContentServer({ dist });
const port = content.httpsPort;
const FINGERPRINT = "MFRGGZDFMZTWQ2LKNNWG23TPOA";
const CARD = "5c".repeat(8) + "a1b2c3d4e5f60718".repeat(3);

// The native side as the shell's isolated world behaves: it answers only the
// top window, from a table the test can change; pushes stream frames.
const FAKE_NATIVE = ({ card, fingerprint }) => {
  if (window.top !== window || location.host !== "runtime.quorvel.test") return;
  const log = [];
  let frameSeq = 0;
  const reply = (id, envelope) => window.postMessage({ quorvel: "bridge-reply", id, text: JSON.stringify(envelope) }, "*");
  const session = { identity_id: "idt_ana", user_id: "usr_ana", session_id: "ses_1", device_id: "dev_1", restore_token: "rt_1", crypto_session: "cs_1" };
  const ok = (command, data, source = "native_resolver") => ({ ok: true, command, source, data });
  const no = (command, error, extra = {}) => ({ ok: false, command, source: "native_resolver", error, ...extra });
  let issues = 0;
  const table = {
    "get:session/subject": (c) => ok(c, null, "local_state"),
    "get:diagnostics/matrix": (c) => ok(c, { capabilities: {} }),
    "get:auth/letter-recovery": (c) => ok(c, null, "local_state"),
    "get:auth/confirmations": (c) => ok(c, { confirmations: window.__native.confirmations }, "stream_vospex"),
    "post:auth/confirmations/rec-1/deny": (c) => ok(c, {}, "stream_vospex"),
    "auth.login": (c) => ok(c, session, "yin_yang_ceremony"),
    "auth.logout": (c) => ok(c, null, "stream_vospex"),
    "run:auth/recovery-letter": (c) => ok(c, { card, card_fingerprint: fingerprint, public_key: "pk_letter" }),
    "run:output/file/save": (c, p) => ((window.__native.saved = p.bytes_base64), ok(c, null)),
    "run:auth/device-proof": (c, p) => ok(c, { purpose: p.purpose, binding: p.binding, signature: "ab".repeat(64) }),
    "post:auth/recovery/letter/issue": (c) =>
      ++issues === 1
        ? no(c, "UPSTREAM_FAILED", { source: "stream_vospex", upstream_status: 423, upstream_error: { code: "ACTION_PENDING", details: { resolution_url: "/auth/actions/act-letter-1" } } })
        : ok(c, { issued: true }, "stream_vospex"),
    "get:auth/actions/act-letter-1": (c) =>
      ok(c, { action: { type: "PASSWORD_REQUIRED", required_security_level: "CRITICAL", reason_message: "retirar a carta" }, resolution: { method: "POST", path: "/auth/recovery/letter/issue" } }, "stream_vospex"),
    "post:auth/actions/act-letter-1": (c, p) => ok(c, { resolved: p.password === "senha-critica-longa-1" }, "stream_vospex"),
    "put:alarm/response": (c, p) =>
      ok(c, { persisted: true, durability: "local_outbox", action_id: p.action_id, request_id: p.request_id, section: p.section, outbox_id: "obx_1" }, "outbox"),
  };
  window.__native = {
    log,
    table,
    confirmations: [],
    saved: null,
    push(frame) {
      const key = `k${++frameSeq}`;
      window.postMessage({ quorvel: "bridge-event", name: "quorvel://stream-frame", payload: JSON.stringify(frame), meta: JSON.stringify({ delivery_key: key }) }, "*");
    },
  };
  window.addEventListener("message", (ev) => {
    if (ev.source !== window || ev.origin !== location.origin) return;
    const d = ev.data;
    if (!d || typeof d !== "object") return;
    if (d.quorvel === "bridge-ping") return window.postMessage({ quorvel: "bridge-pong", platform: "linux" }, "*");
    if (d.quorvel !== "bridge-request" || typeof d.id !== "number" || typeof d.text !== "string") return;
    const { name, args } = JSON.parse(d.text);
    const command = name === "resolve_intent" ? args.payload.command : null;
    const params = command ? args.payload.params ?? {} : args;
    // Secrets stay out of the log, as the real trace keeps them out.
    log.push({ name, command, params: command === "run:output/file/save" ? "(bytes)" : params });
    if (name === "opening_quiet") return reply(d.id, { ok: true, value: window.__native.quiet ?? true });
    if (name === "shell:event.listen") return reply(d.id, { ok: true, value: 1 });
    if (name === "set_stream_delivery_ready") return reply(d.id, { ok: true, value: args.ready });
    if (name === "replay_stream_frames") return reply(d.id, { ok: true, value: { frame_count: 0, delivery: "complete" } });
    if (name === "acknowledge_stream_frame") return reply(d.id, { ok: true, value: true });
    if (name.startsWith("shell:window.")) return reply(d.id, { ok: true, value: null });
    if (name === "resolve_intent") {
      const h = table[command];
      return reply(d.id, { ok: true, value: h ? h(command, params) : no(command, "NATIVE_ANDROID_COMMAND_UNAVAILABLE") });
    }
    reply(d.id, { ok: false, error: `unknown native command: ${name}` });
  });
};

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--headless", "--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--host-resolver-rules=MAP cdn.quorvel.test:443 127.0.0.1:${port}, MAP runtime.quorvel.test:443 127.0.0.1:${port}`,
  ],
});
const guard = setTimeout(async () => {
  console.error("FAIL the scenario did not finish");
  // Closed rather than killed at the exit, which leaves Chromium's folders behind (bounded).
  const closed = Promise.all([browser.close(), content.close()]).catch(() => undefined);
  await Promise.race([closed, new Promise((r) => setTimeout(r, 10_000))]);
  process.exit(1);
}, 150_000);
const shot = async (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 }, locale: "pt-BR" });
  await context.addInitScript(FAKE_NATIVE, { card: CARD, fingerprint: FINGERPRINT });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto("https://runtime.quorvel.test/");
  const text = (s) => page.getByText(s, { exact: true });

  await text("a chave é sua").waitFor();
  check("home shows the version", (await page.locator(".version").textContent()) === "v1.1.8");
  check("the window bar is drawn", (await page.locator(".window-bar .window-control").count()) === 2);
  await page.waitForFunction(() => document.querySelector(".stage")?.dataset.quality);
  const quality = await page.locator(".stage").getAttribute("data-quality");
  check("the stage draws with WebGL 2", quality !== "ausente", quality);
  await shot(page, "home");
  // The aurora moves with time itself while the page is awake; the page rests 5 s after the last
  // input, so a pointer over the stage keeps it awake while a later shot is looked for.
  const clip = { x: 0, y: 400, width: 300, height: 300 };
  const a = await page.screenshot({ clip });
  let moved = false;
  for (let n = 0; n < 40 && !moved; n++) {
    await page.mouse.move(150 + (n % 2) * 4, 550);
    moved = !a.equals(await page.screenshot({ clip }));
  }
  check("a later screenshot differs in the background", moved);

  await page.getByRole("button", { name: "testar" }).click();
  await text("bancada offline").waitFor();
  for (const q of ["sensores", "visão geral", "ações", "dados"]) check(`hub quadrant ${q}`, (await text(q).count()) === 1);
  await shot(page, "hub");

  await text("sensores").click();
  await text("laboratório").waitFor();
  check("the quadrant filters to its first group", (await page.locator(".tests .test").count()) === 10);
  await page.locator('[data-test="touch"] .run').click();
  await page.locator('[data-test="touch"].error').waitFor();
  check("a refused mobile command is a failed test", (await page.locator('[data-test="touch"] .verdict').textContent()).startsWith("falhou"));
  await shot(page, "lab");

  await page.getByRole("button", { name: "offline admin" }).click();
  await page.getByText("offline admin · erros").waitFor();
  await shot(page, "admin");
  await page.getByRole("tab", { name: "resolver" }).click();
  await page.locator(".manual textarea").fill("[1, 2]");
  await page.getByRole("button", { name: "resolver", exact: true }).click();
  await page.getByText("MANUAL_PAYLOAD_INVALID").waitFor();
  check("the manual console refuses a payload that is not an object", true);

  await page.getByRole("button", { name: "voltar" }).click();
  await page.getByRole("button", { name: "voltar para a home" }).click();
  await page.getByRole("button", { name: "entrar", exact: true }).click();
  await page.getByRole("heading", { name: "entrar" }).waitFor();
  await page.getByRole("button", { name: "perdi tudo: recuperar pela carta" }).click();
  await page.locator('textarea[name="pairs"]').fill(CARD);
  await page.locator('input[name="phrase"]').fill("e\u0301".repeat(11));
  await page.locator('input[name="password"]').fill("senha123");
  await page.locator('input[name="confirmation"]').fill("senha123");
  check("an NFKC phrase of 11 keeps submit off", await page.locator('button[name="submit"]').isDisabled());
  await shot(page, "auth-recover");
  await page.getByRole("button", { name: "voltar a entrar" }).click();
  await page.getByRole("button", { name: "entrar com a chave deste aparelho" }).click();
  await page.locator('input[name="email"]').fill("ana@example.org");
  await shot(page, "auth");
  await page.locator('button[name="submit"]').click();

  // Signed in: the surface with the default application.
  const frame = page.frameLocator('iframe[title="quorvel-cdn-runtime"]');
  await frame.getByText("ponte pronta").waitFor();
  check("the surface frames the default application", (await page.locator("iframe").getAttribute("src")) === "https://cdn.quorvel.test/html/front1");
  await shot(page, "surface");
  const app = page.frames().find((f) => f.url().startsWith("https://cdn.quorvel.test/html/front1"));
  const init = await app.evaluate(() => window.inits.at(-1));
  check("the application gets the identity", init.identity?.identity_id === "idt_ana" && init.identity.email === "ana@example.org", JSON.stringify(init.identity));

  // An alarm, refused by the desktop, shown by the page; answered on "GA".
  await page.evaluate(() => window.__native.push({ type: "pending.action", action: "run:output/action-alarm", id: "act-9", ts: 1, reason: "confirme o pagamento" }));
  await page.getByRole("alertdialog", { name: "alarme de ação" }).waitFor();
  await shot(page, "alarm");
  await page.getByRole("button", { name: "GA" }).click();
  await page.getByRole("alertdialog").waitFor({ state: "detached" });
  const answer = (await page.evaluate(() => window.__native.log)).find((l) => l.command === "put:alarm/response").params;
  check("the alarm answer has the exact shape", JSON.stringify(Object.keys(answer).sort()) === '["action_id","request_id","section","source","ts"]' && answer.section === "ga" && answer.request_id === "act-9", JSON.stringify(answer));
  await page.evaluate(() => window.__native.push({ type: "pending.action", action: "run:output/action-alarm", id: "act-9", ts: 2, reason: "de novo" }));
  await page.evaluate(() => window.__native.push({ type: "system.event", event: "output.message", data: { message: "olá do serviço" } }));
  await page.getByRole("status", { name: "olá do serviço" }).waitFor();
  await page.waitForTimeout(600); // the particles gather
  await shot(page, "message");
  check("an answered alarm pushed again changes nothing", (await page.getByRole("alertdialog").count()) === 0);

  // The framed application asks for a letter.
  const issued = app.evaluate(() => window.call("run:auth/letter-issue", {}));
  await page.getByRole("heading", { name: "retirar a carta" }).waitFor();
  await page.locator('.letter-sheet input[name="phrase"]').fill("uma frase bem longa");
  await page.locator('.letter-sheet input[name="confirmation"]').fill("uma frase bem longa");
  await shot(page, "letter-phrase");
  await page.getByRole("button", { name: "fazer a carta" }).click();
  await page.getByRole("heading", { name: "sua carta" }).waitFor({ timeout: 30_000 });
  await shot(page, "letter-drawn");
  await page.addScriptTag({ path: jsqrPath });
  const read = await page.evaluate(async () => {
    const img = document.querySelector("img.letter");
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height);
    return { w: c.width, h: c.height, text: window.jsQR(d.data, d.width, d.height)?.data ?? null };
  });
  check("the letter is 1480 × 2100", read.w === 1480 && read.h === 2100, `${read.w}x${read.h}`);
  check("jsQR reads the fingerprint in the page", read.text === FINGERPRINT, String(read.text));
  await page.getByRole("button", { name: "salvar a carta" }).click();
  await page.getByRole("heading", { name: "confirme a senha de nível crítico" }).waitFor();
  await shot(page, "credential");
  await page.locator('.credential input[name="password"]').fill("senha-critica-longa-1");
  await page.getByRole("button", { name: "confirmar" }).click();
  await page.getByRole("heading", { name: "carta retirada" }).waitFor();
  await shot(page, "letter-taken");
  const png = join(shots, "letter.png");
  writeFileSync(png, Buffer.from(await page.evaluate(() => window.__native.saved), "base64"));
  const zbar = execFileSync("zbarimg", ["--raw", "-q", png], { encoding: "utf8" }).trim();
  check("zbarimg reads the fingerprint from the saved PNG", zbar === FINGERPRINT, zbar);
  await page.getByRole("button", { name: "pronto" }).click();
  const result = await issued;
  check("the framed application gets {taken: true}", result.ok === true && result.data?.taken === true, JSON.stringify(result));
  const log = await page.evaluate(() => window.__native.log);
  const issues = log.filter((l) => l.command === "post:auth/recovery/letter/issue");
  check("registration retried once after the step-up, with a fresh proof", issues.length === 2);
  check("no secret reached the log in the clear", !JSON.stringify(log).includes(CARD) && !JSON.stringify(await page.evaluate(() => localStorage)).includes("uma frase"));

  // A recovery someone asked for, denied from this device.
  await page.evaluate(() => {
    window.__native.confirmations = [{ kind: "password_recovery", id: "rec-1", created_at: "2026-12-16T10:05:00Z", expires_at: "2026-12-19T10:05:00Z", channel: "letter", origin: { ip: "203.0.113.9", user_agent: "Firefox" } }];
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.getByRole("heading", { name: "alguém pediu a volta da sua conta pela carta" }).waitFor();
  await shot(page, "confirmation");
  await page.evaluate(() => (window.__native.confirmations = []));
  await page.getByRole("button", { name: "negar" }).click();
  await page.getByRole("heading", { name: "pedido negado" }).waitFor();
  await shot(page, "confirmation-denied");
  await page.getByRole("button", { name: "pronto" }).click();

  // "sair" from the companion menu.
  await page.getByRole("button", { name: "menu da quorvel" }).click();
  await page.getByRole("button", { name: "sair" }).click();
  await text("a chave é sua").waitFor();
  check("logout returns home", true);
  check("no page errors", pageErrors.length === 0, pageErrors.join(" | "));

  // Not quiet: the studio opening covers the page, then leaves.
  const fresh = await context.newPage();
  await fresh.addInitScript(() => window.__native && (window.__native.quiet = false));
  await fresh.goto("https://runtime.quorvel.test/front1/cards/42");
  await fresh.locator(".studio-intro").waitFor();
  check("without a quiet start the opening is shown", true);
  await fresh.locator(".studio-intro").waitFor({ state: "detached", timeout: 30_000 });
  await fresh.frameLocator("iframe").getByText("ponte pronta").waitFor();
  const route = await fresh.frames().find((f) => f.url().includes("/html/front1")).evaluate(() => window.inits.at(-1).route);
  check("a location with an application opens the surface with its route", route === "cards/42", route);
} catch (e) {
  check("scenario", false, String((e && e.stack) || e));
} finally {
  clearTimeout(guard);
  await browser.close();
  await content.close();
}
console.log(`screenshots in ${shots}`);
console.log(failures.length ? `${failures.length} failed` : "all passed");
process.exit(failures.length ? 1 : 0);
