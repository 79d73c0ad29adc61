// The confirmation sheet: recoveries and password resets someone asked for on
// this account, each of which the user may deny from a signed-in device.
import { createState, isObject, ptDate, upstreamCode, type Run, type Store } from "./rules";

export interface Confirmation {
  id: string;
  created_at: string;
  expires_at: string;
  channel: "letter" | "email" | null;
  origin: { ip: string | null; user_agent: string | null };
}

export interface ConfirmationState {
  open: boolean;
  items: Confirmation[];
  denying: boolean;
  denied: Confirmation["channel"] | "none" | null;
  error: string;
}

export function readConfirmations(data: unknown): Confirmation[] {
  const list = isObject(data) ? data.confirmations : undefined;
  if (!Array.isArray(list)) return [];
  const text = (v: unknown) => (typeof v === "string" && v.length > 0 ? v : null);
  const out: Confirmation[] = [];
  for (const e of list) {
    if (!isObject(e) || e.kind !== "password_recovery") continue;
    if (typeof e.id !== "string" || typeof e.created_at !== "string" || typeof e.expires_at !== "string") continue;
    const origin = isObject(e.origin) ? e.origin : {};
    out.push({
      id: e.id,
      created_at: e.created_at,
      expires_at: e.expires_at,
      channel: e.channel === "letter" || e.channel === "email" ? e.channel : null,
      origin: { ip: text(origin.ip), user_agent: text(origin.user_agent) },
    });
  }
  return out;
}

/** The texts shown for a request. */
export function confirmationTexts(c: Confirmation): { title: string; detail: string; origin: string } {
  const created = ptDate(c.created_at);
  const expires = ptDate(c.expires_at);
  const letter = c.channel === "letter";
  return {
    title: letter ? "alguém pediu a volta da sua conta pela carta" : "alguém pediu uma senha nova pelo seu e-mail",
    detail: letter
      ? `a carta e a frase foram usadas em ${created} para trazer um aparelho novo. se ninguém negar, ele entra em ${expires}, e os aparelhos de agora saem da conta.`
      : `o código do seu e-mail foi usado em ${created}. se ninguém negar, a senha nova vale em ${expires}.`,
    origin: c.origin.ip ? `pedido de ${c.origin.ip}${c.origin.user_agent ? `, ${c.origin.user_agent}` : ""}` : "",
  };
}

export function denialTexts(channel: ConfirmationState["denied"]): { title: string; detail: string } {
  return {
    title: "pedido negado",
    detail:
      channel === "letter"
        ? "a volta pela carta não vai acontecer, e a carta deixou de valer: quem pediu tinha a folha e a frase. retire uma carta nova na seção de segurança."
        : "a senha nova não vai valer. a sua senha continua a mesma. troque também a senha do seu e-mail.",
  };
}

export interface ConfirmationSheet extends Store<ConfirmationState> {
  refresh(): Promise<void>;
  deny(id: string): Promise<void>;
  later(): void;
  // "pronto" after a denial.
  done(): void;
}

export function createConfirmationSheet(deps: { run: Run; record(origin: string, e: unknown): void }): ConfirmationSheet {
  const st = createState<ConfirmationState>({ open: false, items: [], denying: false, denied: null, error: "" });
  let inFlight: Promise<void> | null = null;

  async function refresh(): Promise<void> {
    const r = await deps.run("get:auth/confirmations");
    if (!r.ok) {
      deps.record("auth.confirmations", new Error(r.error || "CONFIRMATIONS_FAILED"));
      return;
    }
    const items = readConfirmations(r.data);
    const s = st.get();
    if (items.length > 0) st.set({ items, open: true });
    else if (s.denied === null) st.set({ items, open: false, error: "" });
    else st.set({ items });
  }

  return {
    snapshot: () => st.get(),
    subscribe: st.subscribe,
    refresh() {
      inFlight ??= refresh().finally(() => (inFlight = null));
      return inFlight;
    },
    async deny(id) {
      const s = st.get();
      const item = s.items.find((c) => c.id === id);
      if (!item || s.denying) return;
      st.set({ denying: true, error: "" });
      const r = await deps.run(`post:auth/confirmations/${encodeURIComponent(id)}/deny`, {});
      if (!r.ok) return st.set({ denying: false, error: upstreamCode(r, "CONFIRMATION_DENY_FAILED") });
      st.set({ denying: false, items: st.get().items.filter((c) => c.id !== id), denied: item.channel ?? "none", open: true });
    },
    later: () => st.set({ open: false, error: "" }),
    done() {
      const items = st.get().items;
      st.set({ denied: null, open: items.length > 0, error: "" });
    },
  };
}
