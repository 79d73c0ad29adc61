// The shell's state and what the user and the runtime can do to it: screens,
// the application in the surface, the signed-in subject, operations, pushed
// alarms and messages, the lab and the manual console.
import { signal, computed, batch } from "@preact/signals";
import type { Direction } from "@quorvel/input";
import { createConfirmationSheet } from "../account/confirmation-sheet";
import { createCredentialSheet } from "../account/credential-sheet";
import { createDrawabilityTest } from "../account/glyph-card";
import { planLetter, renderLetterPng } from "../account/letter";
import { createLetterSheet } from "../account/letter-sheet";
import { isObject, sha256Hex, type Answer } from "../account/rules";
import { createSignInForm, type SignInForm } from "../account/signin";
import { ALARM_FAILURE_EVENT, ALARM_RECEIPT_EVENT, type AlarmFailure, type AlarmReceipt } from "../client/alarm";
import type { CommandClient, Result } from "../client/client";
import type { Subject } from "../client/subject";
import { LAB_TESTS, type LabTest } from "../lab/catalogue";
import { createLab } from "../lab/lab-state";
import { sanitizeDetail } from "../vault/detail";
import { alarmResponse, createAlarmBook } from "./alarm-state";
import { locationPath, navigate, readLocation, surfaceAddress, type AppLocation, type BackTarget, type NavAction, type ScreenKey } from "./navigation";
import { createOperations } from "./operations";

export type LazyState = "idle" | "loading" | "ready" | "failed";

export interface ShellDeps {
  client: CommandClient;
  record(origin: string, e: unknown, fatal?: boolean): void;
  contentOrigin: string;
  defaultFront: string;
  securityFront: string;
  desktop: boolean;
  win: Window;
  now?: () => number;
}

export type Shell = ReturnType<typeof createShell>;

const NATIVE_REFUSAL = /^NATIVE_/;

// Client events the mounted shell only notes in its event log: diagnostics,
// the runtime's own and the assistant overlay's.
const NOTED_EVENTS = ["diagnostic", "runtime", "faltren"] as const;
// The input directions, each an event of its own.
const DIRECTIONS: readonly Direction[] = ["si", "ps", "ga", "om"];

/**
 * A background command: a fixed refusal of the desktop ("NATIVE_…") is final;
 * any other failure is tried twice more, 1 s apart; the last failure is recorded.
 */
export async function runInBackground<R extends { ok: boolean; error?: string | null }>(
  once: () => Promise<R>,
  record: (e: Error) => void,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((ok) => setTimeout(ok, ms)),
): Promise<R> {
  let r = await once();
  for (let i = 0; i < 2 && !r.ok && !NATIVE_REFUSAL.test(r.error ?? ""); i++) {
    await wait(1000);
    r = await once();
  }
  if (!r.ok) record(new Error(r.error || "BACKGROUND_FAILED"));
  return r;
}

export function createShell(deps: ShellDeps) {
  const { client, record } = deps;
  const now = deps.now ?? Date.now;
  const win = deps.win;
  const rootFront = () => win.document.querySelector('meta[name="quorvel:root-front"]')?.getAttribute("content") ?? null;

  const startApp = readLocation(win.location.pathname, rootFront());
  const screen = signal<ScreenKey>(startApp ? "cdn" : "home");
  const back = signal<BackTarget>("home");
  const app = signal<AppLocation | null>(startApp);
  // Which application the surface shows when none is in the location (the menu's choice).
  const subject = signal<Subject | null>(client.subject.current());
  const messageText = signal<string | null>(null);
  const lastDirection = signal<{ direction: Direction; at: number } | null>(null);
  const lazy = { admin: signal<LazyState>("idle"), cdn: signal<LazyState>("idle") };
  const covers = signal<ReadonlySet<string>>(new Set());
  const covered = computed(() => covers.value.size > 0);
  const surfaceSeq = signal(0);

  const surface = computed(() => surfaceAddress(app.value, deps.defaultFront, deps.contentOrigin));

  const lab = createLab(now);
  const feedback = (text: string) => lab.feedback(text);
  const pulses = new Set<() => void>();
  const ops = createOperations({
    now,
    later: (fn, ms) => void setTimeout(fn, ms),
    feedback,
    pulse: () => pulses.forEach((fn) => fn()),
  });

  const run = (command: string, params?: unknown): Promise<Result> => client.run(command, params);
  const runAnswer = (command: string, params?: unknown): Promise<Answer> => run(command, params);

  // Account sheets, wired into the client's slots.
  const credentials = createCredentialSheet({ run: runAnswer, sha256Hex });
  let drawable: ((cp: number) => boolean) | null = null;
  const letters = createLetterSheet({
    run: runAnswer,
    sha256Hex,
    stepUp: (resolution_url) => credentials.handle("run:auth/step-up", { resolution_url }),
    async draw(card, fingerprint) {
      await win.document.fonts?.ready;
      drawable ??= createDrawabilityTest(() => win.document.createElement("canvas"));
      return renderLetterPng(planLetter(card, fingerprint, drawable));
    },
  });
  const confirmations = createConfirmationSheet({ run: runAnswer, record });
  client.sheets.letter = (command) => letters.handle(command);
  client.sheets.credential = (command, params) => credentials.handle(command, params);

  let signIn: SignInForm | null = null;
  function signInForm(): SignInForm {
    signIn ??= createSignInForm({
      run: runAnswer,
      email: subject.value?.email,
      on_signed_in: () => go("signed_in"),
    });
    return signIn;
  }

  const alarms = createAlarmBook();

  // --- screens ------------------------------------------------------------
  function setCover(name: string, on: boolean): void {
    const next = new Set(covers.value);
    if (on) next.add(name);
    else next.delete(name);
    covers.value = next;
  }

  function loadLazy(key: "admin" | "cdn"): void {
    if (lazy[key].value === "loading" || lazy[key].value === "ready") return;
    lazy[key].value = "loading";
    const load = key === "admin" ? import("../screens/admin") : import("../screens/surface");
    load.then(
      (m) => {
        lazyModules[key] = m.default;
        lazy[key].value = "ready";
      },
      (e) => {
        record(`screen.${key}.load`, e);
        lazy[key].value = "failed";
      },
    );
  }
  const lazyModules: { admin: unknown; cdn: unknown } = { admin: null, cdn: null };

  function go(action: NavAction): void {
    const next = navigate(screen.value, action, back.value);
    if (!next) return;
    if (next.screen === "cdn" && !surface.value) {
      record("surface.unconfigured", new Error("RUNTIME_CDN_EMBED_URL_UNSET"));
      feedback("superfície indisponível");
      return;
    }
    batch(() => {
      back.value = next.back;
      screen.value = next.screen;
    });
    if (next.screen === "cdn") loadLazy("cdn");
    if (next.screen === "admin") loadLazy("admin");
  }

  function leaveSurface(): void {
    if (screen.value !== "cdn") return;
    const hadApp = app.value !== null;
    batch(() => {
      app.value = null;
      screen.value = back.value;
    });
    if (hadApp) win.history.pushState(null, "", "/");
  }

  function openFront(front: string): void {
    app.value = { front, route: "" };
    surfaceSeq.value++;
    go("surface");
    if (screen.value !== "cdn") return;
  }

  function onAppRoute(route: string): void {
    const a = app.value ?? { front: frontOfSurface(), route: "" };
    if (!a.front) return;
    app.value = { front: a.front, route };
    win.history.pushState(null, "", locationPath(app.value));
  }

  function frontOfSurface(): string {
    const s = surface.value;
    return s ? s.slice(s.lastIndexOf("/") + 1) : "";
  }

  async function logout(): Promise<void> {
    const r = await ops.run("Sair", "encerra a sessão neste aparelho", () => run("auth.logout"));
    if (r.ok) {
      batch(() => {
        back.value = "home";
        screen.value = "home";
        app.value = null;
      });
      signIn = null;
    }
  }

  // --- background commands ------------------------------------------------
  const background = (command: string, params?: unknown) =>
    runInBackground(() => run(command, params), (e) => record(`background.${command}`, e));

  function showMessage(text: string): void {
    messageText.value = text.length > 0 ? text : "intenção resolvida";
  }

  async function pushedMessage(text: string): Promise<void> {
    const r = await run("run:output/message", { text });
    // The desktop draws no message of its own: the page shows it.
    if (!r.ok) record("output.message", new Error(r.error || "OUTPUT_MESSAGE_FAILED"));
    showMessage(text);
  }

  async function onFrame(frame: unknown): Promise<void> {
    if (!isObject(frame)) return;
    const alarm = alarms.offer(frame);
    if (alarm) {
      const r = await run("run:output/action-alarm", { action_id: alarm.id, reason: alarm.reason, visual_hint: "shell" });
      if (!r.ok) {
        record("output.action-alarm", new Error(r.error || "ACTION_ALARM_FAILED"));
        alarms.show(alarm.id);
      }
      return;
    }
    if (frame.type !== "system.event") return;
    const data = isObject(frame.data) ? frame.data : {};
    if (frame.event === "output.message.close" || frame.event === "output.message.closed") {
      messageText.value = null;
      void run("run:output/message", { close: true });
    } else if (frame.event === "output.message") {
      const text = typeof data.message === "string" && data.message.length > 0 ? data.message : data.text;
      if (typeof text === "string" && text.length > 0) void pushedMessage(text);
    }
  }

  // Both the panel's own answer and the client's receipt end here; only the
  // first for the current action closes it.
  function alarmKept(id: string, section: Direction): void {
    if (alarms.snapshot().action_id !== id) return;
    alarms.answered(id);
    announce(section);
    void background("run:screen/sleep");
  }

  async function answerAlarm(section: Direction): Promise<void> {
    const s = alarms.snapshot();
    if (!s.action_id || s.busy) return;
    const id = s.action_id;
    alarms.busy(true);
    const r = await ops.run("alarme de ação", section, () => run("put:alarm/response", alarmResponse(id, section, now())), true);
    if (r.ok) alarmKept(id, section);
    else alarms.pending(id);
  }

  // The client's output events: an action alarm for the current action
  // shows the panel; a message is shown, or cleared by `close`.
  function onOutput(payload: unknown): void {
    if (!isObject(payload)) return;
    if (typeof payload.action_id === "string") {
      if (alarms.snapshot().action_id === payload.action_id) alarms.show(payload.action_id);
      return;
    }
    if (payload.close === true) {
      messageText.value = null;
      return;
    }
    const text = typeof payload.text === "string" && payload.text.length > 0 ? payload.text : payload.message;
    if (typeof text === "string" && text.length > 0) showMessage(text);
  }

  const directionListeners = new Set<(d: Direction) => void>();
  function announce(d: Direction): void {
    lastDirection.value = { direction: d, at: now() };
    directionListeners.forEach((fn) => fn(d));
  }

  // --- lab and console ----------------------------------------------------
  async function runTest(test: LabTest): Promise<void> {
    await lab.run(test, async () => {
      const r = await ops.run(test.label, test.command, (progress) => client.run(test.command, test.params, { on_progress: progress } as never));
      lab.log(`${test.id}: ${r.ok ? "ok" : r.error}`);
      return { ok: r.ok, detail: sanitizeDetail(test.id, r.data ?? r), error: r.error ?? "" };
    });
  }

  async function runManual(command: string, payload: string): Promise<Result | null> {
    let params: unknown;
    try {
      params = payload.trim().length === 0 ? {} : JSON.parse(payload);
    } catch {
      params = null;
    }
    if (!isObject(params)) {
      feedback("payload invalido");
      record("console.manual", new Error("MANUAL_PAYLOAD_INVALID"));
      return null;
    }
    const r = await ops.run(command, "console", () => run(command, params));
    lab.log(`${command}: ${r.ok ? "ok" : r.error}`);
    return r;
  }

  // --- mount --------------------------------------------------------------
  function mount(): () => void {
    const offs: (() => void)[] = [];
    // Listening to "share" is what runs the page's share feed.
    offs.push(client.api.on_share(() => lab.log("partilha recebida")));
    for (const event of NOTED_EVENTS) offs.push(client.api.on(event, () => lab.log(`evento ${event}`)));
    offs.push(client.api.on("stream", (ev) => void onFrame(ev.payload)));
    offs.push(client.api.on("output", (ev) => onOutput(ev.payload)));
    for (const d of DIRECTIONS) offs.push(client.api.on(d, () => announce(d)));
    offs.push(
      client.api.on(ALARM_RECEIPT_EVENT, (ev) => {
        const r = ev.payload as AlarmReceipt;
        alarmKept(r.action_id, r.section);
      }),
    );
    offs.push(client.api.on(ALARM_FAILURE_EVENT, (ev) => alarms.pending((ev.payload as AlarmFailure).action_id)));
    offs.push(client.subject.subscribe((s) => {
      subject.value = s;
      if (s) void confirmations.refresh();
    }));
    let lastTotal = 0;
    offs.push(
      errorsSubscribe((total) => {
        if (total > lastTotal) {
          lab.log("erro capturado");
          feedback("erro capturado");
        }
        lastTotal = total;
      }),
    );
    win.__QUORVEL_UI_DELIVERY_READY__ = true;
    win.dispatchEvent(new Event("quorvel:ui-delivery-ready"));

    void ops.run("Matriz do aparelho", "get:diagnostics/matrix", () => run("get:diagnostics/matrix")).then((r) => {
      matrix.value = r.ok ? "carregada" : "pendente";
      if (!r.ok) record("boot.matrix", new Error(r.error || "MATRIX_FAILED"));
    });
    void autoEntry();
    quietQueue(["get:diagnostics/ostwick/status", "get:input/media-stream/status", "get:share/inbox"]);

    const onVisible = () => {
      if (win.document.visibilityState === "visible" && subject.value) void confirmations.refresh();
    };
    win.document.addEventListener("visibilitychange", onVisible);
    offs.push(() => win.document.removeEventListener("visibilitychange", onVisible));
    const onPop = () => {
      const a = readLocation(win.location.pathname, rootFront());
      app.value = a;
      if (a) routeListeners.forEach((fn) => fn(a.route));
    };
    win.addEventListener("popstate", onPop);
    offs.push(() => win.removeEventListener("popstate", onPop));
    if (startApp) loadLazy("cdn");

    return () => {
      offs.forEach((fn) => fn());
      win.__QUORVEL_UI_DELIVERY_READY__ = false;
      win.dispatchEvent(new Event("quorvel:ui-delivery-not-ready"));
    };
  }

  const routeListeners = new Set<(route: string) => void>();
  const matrix = signal<"carregada" | "pendente">("pendente");
  let errorsSubscribe: (fn: (total: number) => void) => () => void = () => () => {};

  async function autoEntry(): Promise<void> {
    if (deps.desktop) {
      const r = await run("get:session/subject");
      if (r.ok && r.data !== null && r.data !== undefined) client.subject.set(r.data);
      else if (!r.ok) record("boot.subject", new Error(r.error || "SUBJECT_RECALL_FAILED"));
    }
    const remembered = client.subject.current();
    if (!remembered || app.value || screen.value !== "home") return;
    const me = await run("get:auth/me");
    const meId = me.ok && isObject(me.data) ? (isObject(me.data.session) ? me.data.session.identity_id : me.data.identity_id) : null;
    let enter = me.ok && meId === remembered.identity_id;
    if (!enter && remembered.email && screen.value === "home") {
      const login = await run("auth.login", { email: remembered.email });
      enter = login.ok;
    }
    const still = client.subject.current();
    if (enter && screen.value === "home" && still && still.identity_id === remembered.identity_id) go("signed_in");
  }

  function quietQueue(commands: string[]): void {
    const idle = (fn: () => void, fallback: number) => {
      const ric = (win as unknown as { requestIdleCallback?: (cb: () => void) => number }).requestIdleCallback;
      if (typeof ric === "function") ric.call(win, fn);
      else setTimeout(fn, fallback);
    };
    const step = (i: number) => {
      if (i >= commands.length) return;
      idle(() => void ops.run(commands[i], "", () => run(commands[i]), true).finally(() => step(i + 1)), i === 0 ? 320 : 220);
    };
    step(0);
  }

  return {
    screen,
    back,
    app,
    subject,
    surface,
    surfaceSeq,
    messageText,
    lastDirection,
    lazy,
    lazyModules,
    covers,
    covered,
    matrix,
    lab,
    ops,
    alarms,
    letters,
    credentials,
    confirmations,
    pulses,
    directionListeners,
    routeListeners,
    tests: LAB_TESTS,
    client,
    record,
    desktop: deps.desktop,
    contentOrigin: deps.contentOrigin,
    defaultFront: deps.defaultFront,
    securityFront: deps.securityFront,
    signInForm,
    setCover,
    loadLazy,
    go,
    leaveSurface,
    openFront,
    onAppRoute,
    logout,
    answerAlarm,
    announce,
    runTest,
    runManual,
    showMessage,
    onFrame,
    mount,
    setErrorsSource(fn: (cb: (total: number) => void) => () => void) {
      errorsSubscribe = fn;
    },
  };
}
