// The recovery letter sheet: make a letter (phrase → drawn → taken) or check
// one (typing → checked). One request at a time; the card, the phrase and
// the image live only while their sheet is open.
import { RecoveryLetterError, distinctCards } from "./glyph-card";
import { createState, isObject, normalize_phrase, phraseLongEnough, upstreamCode, type Answer, type Run, type Store } from "./rules";

export type LetterStep = "phrase" | "drawn" | "taken" | "typing" | "checked";

export interface LetterState {
  open: boolean;
  step: LetterStep;
  pairs: string;
  phrase: string;
  confirmation: string;
  busy: boolean;
  error: string;
  image: string;
  check: { valid: boolean; next_check_at: string } | null;
}

export const LETTER_TEXTS: Record<string, string> = {
  STEP_UP_CANCELLED: "retirar a carta pede a senha do nível crítico.",
  RECOVERY_LETTER_ALREADY_TAKEN: "a sua carta já foi retirada.",
  RECOVERY_LETTER_NOT_TAKEN: "você ainda não retirou a sua carta.",
  RECOVERY_LETTER_CHECK_TOO_SOON: "o validador responde uma vez por dia. tente amanhã.",
  RECOVERY_LETTER_USED: "a sua carta já foi usada e não abre mais. retire uma nova.",
  RECOVERY_CARD_GLYPH: "há um símbolo que não é da carta. confira os pares.",
  RECOVERY_CARD_LENGTH: "a carta tem 32 pares. confira se leu todos.",
  UNAUTHORIZED: "o auth recusou. tente de novo.",
};
export const letterText = (code: string): string => LETTER_TEXTS[code] ?? "não foi possível concluir agora.";

export const LETTER_FILE = "carta-de-recuperacao-quorvel.png";
const SOURCE = "shell_letters";

export interface LetterDeps {
  run: Run;
  // Draws the letter for a card and answers its PNG base64 (waits for the fonts itself).
  draw(card: string, fingerprint: string): Promise<string>;
  // The credential sheet's step-up for a resolution address.
  stepUp(resolution_url: string): Promise<Answer>;
  sha256Hex(text: string): Promise<string>;
}

export interface LetterSheet extends Store<LetterState> {
  handle(command: string): Promise<Answer>;
  set_pairs(v: string): void;
  set_phrase(v: string): void;
  set_confirmation(v: string): void;
  submit(): Promise<void>;
  keep(): Promise<void>;
  close(): void;
}

const INITIAL: LetterState = {
  open: false,
  step: "phrase",
  pairs: "",
  phrase: "",
  confirmation: "",
  busy: false,
  error: "",
  image: "",
  check: null,
};

interface Pending {
  command: string;
  answer: (a: Answer) => void;
}

export function createLetterSheet(deps: LetterDeps): LetterSheet {
  const st = createState<LetterState>({ ...INITIAL });
  const queue: Pending[] = [];
  let current: Pending | null = null;
  let generation = 0;
  // The letter being made: never in the snapshot, dropped with the sheet.
  let letter: { fingerprint: string; public_key: string } | null = null;
  let saved = false;
  let checkData: Record<string, unknown> | null = null;

  function begin(): void {
    if (current || queue.length === 0) return;
    current = queue.shift()!;
    generation++;
    st.set({ ...INITIAL, open: true, step: current.command === "run:auth/letter-check" ? "typing" : "phrase" });
  }

  function finish(a: Omit<Answer, "source" | "command">): void {
    if (!current) return;
    const done = current;
    current = null;
    letter = null;
    saved = false;
    generation++;
    st.set({ ...INITIAL });
    done.answer({ ...a, command: done.command, source: SOURCE });
    begin();
  }

  // Runs one step; a late answer after a close or a replacement is dropped.
  async function busyStep(work: (alive: () => boolean) => Promise<void>): Promise<void> {
    if (!current || st.get().busy) return;
    const mine = generation;
    const alive = () => generation === mine;
    st.set({ busy: true, error: "" });
    try {
      await work(alive);
    } catch (e) {
      if (alive()) st.set({ error: letterText(e instanceof RecoveryLetterError ? e.code : "RECOVERY_LETTER_FAILED") });
    } finally {
      if (alive()) st.set({ busy: false });
    }
  }

  async function proof(): Promise<Answer> {
    const l = letter!;
    const binding = await deps.sha256Hex(`${l.fingerprint}|${l.public_key}`);
    return deps.run("run:auth/device-proof", { purpose: "recovery-letter", binding });
  }

  async function register(): Promise<Answer> {
    const l = letter!;
    const issue = async (): Promise<Answer> => {
      const p = await proof();
      if (!p.ok || !isObject(p.data)) return { ...p, error: p.error || "DEVICE_PROOF_UNAVAILABLE" };
      return deps.run("post:auth/recovery/letter/issue", {
        recovery_letter: { public_key: l.public_key, card_fingerprint: l.fingerprint },
        proof: p.data,
      });
    };
    const first = await issue();
    const up = first.upstream_error;
    const url = isObject(up) && isObject(up.details) ? up.details.resolution_url : undefined;
    if (first.ok || first.upstream_status !== 423 || !isObject(up) || up.code !== "ACTION_PENDING" || typeof url !== "string") {
      return first;
    }
    const step = await deps.stepUp(url);
    if (!step.ok) return { ...first, error: step.error || "STEP_UP_REFUSED", upstream_error: null };
    return issue();
  }

  return {
    snapshot: () => st.get(),
    subscribe: st.subscribe,
    handle(command) {
      return new Promise<Answer>((answer) => {
        queue.push({ command, answer });
        begin();
      });
    },
    set_pairs: (v) => st.set({ pairs: v }),
    set_phrase: (v) => st.set({ phrase: v }),
    set_confirmation: (v) => st.set({ confirmation: v }),
    async submit() {
      const s = st.get();
      if (!current || s.busy) return;
      if (s.step === "phrase") {
        if (s.phrase.length === 0 || s.confirmation.length === 0) return;
        if (!phraseLongEnough(s.phrase)) return st.set({ error: "a frase precisa de 12 caracteres ou mais." });
        const phrase = normalize_phrase(s.phrase);
        if (phrase !== normalize_phrase(s.confirmation)) return st.set({ error: "a confirmação não é igual à frase." });
        await busyStep(async (alive) => {
          const r = await deps.run("run:auth/recovery-letter", { phrase });
          if (!alive()) return;
          const d = isObject(r.data) ? r.data : null;
          if (!r.ok || !d) return st.set({ error: letterText(r.error || "RECOVERY_LETTER_FAILED") });
          const card = d.card;
          const fingerprint = d.card_fingerprint;
          const public_key = d.public_key;
          if (typeof card !== "string" || typeof fingerprint !== "string" || typeof public_key !== "string") {
            return st.set({ error: letterText("RECOVERY_LETTER_FAILED") });
          }
          const image = await deps.draw(card, fingerprint);
          if (!alive()) return;
          letter = { fingerprint, public_key };
          saved = false;
          st.set({ image, phrase: "", confirmation: "", step: "drawn" });
        });
      } else if (s.step === "typing") {
        if (s.pairs.trim().length === 0 || s.phrase.length === 0) return;
        let cards: string[];
        try {
          cards = distinctCards(s.pairs);
        } catch (e) {
          return st.set({ error: letterText(e instanceof RecoveryLetterError ? e.code : "RECOVERY_CARD_INVALID") });
        }
        const phrase = normalize_phrase(s.phrase);
        await busyStep(async (alive) => {
          const k = await deps.run("run:auth/recovery-letter-keys", { cards, phrase });
          if (!alive()) return;
          const keys = isObject(k.data) ? k.data.public_keys : undefined;
          if (!k.ok || !Array.isArray(keys)) return st.set({ error: letterText(k.error || "RECOVERY_LETTER_KEYS_FAILED") });
          const c = await deps.run("post:auth/recovery/letter/check", { public_keys: keys });
          if (!alive()) return;
          const d = isObject(c.data) ? c.data : null;
          if (!c.ok || !d || typeof d.valid !== "boolean") {
            return st.set({ error: letterText(upstreamCode(c, "RECOVERY_LETTER_CHECK_FAILED")) });
          }
          checkData = d;
          st.set({
            pairs: "",
            phrase: "",
            step: "checked",
            check: { valid: d.valid, next_check_at: typeof d.next_check_at === "string" ? d.next_check_at : "" },
          });
        });
      }
    },
    async keep() {
      const s = st.get();
      if (!current || s.busy || s.step !== "drawn" || !letter) return;
      await busyStep(async (alive) => {
        if (!saved) {
          const r = await deps.run("run:output/file/save", {
            file_name: LETTER_FILE,
            mime_type: "image/png",
            bytes_base64: st.get().image,
            mode: "save_as",
          });
          if (!alive()) return;
          if (!r.ok) {
            const code = r.error || "RECOVERY_LETTER_SAVE_FAILED";
            return st.set({ error: code === "USER_CANCELLED" ? "a carta ainda não foi salva. salve para continuar." : letterText(code) });
          }
          saved = true;
        }
        const reg = await register();
        if (!alive()) return;
        if (!reg.ok) return st.set({ error: letterText(upstreamCode(reg, "RECOVERY_LETTER_ISSUE_FAILED")) });
        st.set({ step: "taken", image: "" });
      });
    },
    close() {
      const s = st.get();
      if (!current || s.busy) return;
      const data = checkData;
      checkData = null;
      if (s.step === "taken") finish({ ok: true, data: { taken: true } });
      else if (s.step === "checked") finish({ ok: true, data });
      else finish({ ok: false, error: "RECOVERY_LETTER_CANCELLED" });
    },
  };
}
