// The nursery card "meus ovos" and the incubation bar for screen readers.
// The nursery owns the eggs and their rules; these views only show them.
import { world_code } from './codes.js';

type Rec = Record<string, any>;

export const CARD_GAP = 16;
export const INVITATION_MAX = 512;
export const TEXTS = {
  button: 'ovos', button_label: 'abrir meus ovos', heading: 'meus ovos', close: 'fechar',
  placeholder: 'cole o convite de um ovo', input_label: 'convite de um ovo', claim: 'receber ovo',
  field_label: 'convite para compartilhar', share: 'compartilhar', share_title: 'um ovo do brindlow',
  delivering: 'esperando a entrega do ovo. o aparelho de quem compartilhou precisa estar conectado.',
  care: 'os ovos precisam de cuidado antes de completar 48 horas sem carinho.',
  copied: 'convite copiado. envie para outra pessoa.',
  copy_yourself: 'copie este convite e envie para outra pessoa.',
  rotten: 'ovo apodrecido', received: 'ovo recebido',
  bar_label: 'choco do ovo', hold: 'segure o ovo para chocar',
};
export const ERRORS: Record<string, string> = {
  BRINDLOW_SIMULATION_ROTTEN: 'este ovo já apodreceu.',
  BRINDLOW_SIMULATION_RECIPIENT: 'cada pessoa pode receber um ovo desta postura. quem gerou os ovos deve compartilhar com outras pessoas.',
  BRINDLOW_SIMULATION_EDITION: 'este convite pertence a outra simulation. atualize o aplicativo e peça um convite da atual.',
  BRINDLOW_SIMULATION_INVITATION: 'o convite não é válido. copie o texto completo enviado por quem gerou o ovo.',
  BRINDLOW_DESTINATION_OCCUPIED: 'este aparelho já tem uma vida ou um ovo aguardando entrega.',
};
export const GENERAL_ERROR = 'Não foi possível confirmar os ovos. Sua vida foi preservada; tente novamente quando estiver conectado.';

export const error_text = (failure: unknown) => ERRORS[world_code(failure) ?? ''] ?? GENERAL_ERROR;

export function egg_row(egg: Rec, server_at: number, expiry_ms: number): string {
  if (egg.stage === 'rotten') return TEXTS.rotten;
  if (egg.owner_id) return TEXTS.received;
  const remaining = Math.max(0, egg.last_care_at + expiry_ms - server_at);
  return 'ovo ' + ((egg.brood_slot ?? 0) + 1) + ' · ' + Math.ceil(remaining / 3600000) + ' h para receber cuidado';
}

export interface Box { left: number; top: number; width: number; height: number }

// Where the card goes beside the body, in page pixels: right when it fits in
// the work area (or fits on neither side), else left; centred on the body.
export function beside_body(o: { centre_x: number; centre_y: number; body: number; card_width: number; card_height: number;
  area: Box; screen_x: number; screen_y: number }) {
  const area_left = o.area.left - o.screen_x + CARD_GAP;
  const area_right = o.area.left + o.area.width - o.screen_x - CARD_GAP;
  const top_limit = o.area.top - o.screen_y + CARD_GAP;
  const bottom_limit = o.area.top + o.area.height - o.screen_y - CARD_GAP;
  const right = o.centre_x + o.body + CARD_GAP;
  const left = o.centre_x - o.body - CARD_GAP - o.card_width;
  const fits_right = right + o.card_width <= area_right;
  const fits_left = left >= area_left;
  const x = fits_right || !fits_left ? right : left;
  const cap = Math.max(0, bottom_limit - top_limit);
  const height = Math.min(o.card_height, cap);
  const y = Math.min(Math.max(o.centre_y - height / 2, top_limit), bottom_limit - height);
  return { left: Math.round(x), top: Math.round(y), max_height: Math.floor(cap) };
}

export function incubation_part(receipt: Rec | null | undefined): number {
  const care = receipt?.care_ms;
  const hatch = receipt?.care_hatch_ms;
  if (!Number.isSafeInteger(care) || !Number.isSafeInteger(hatch) || hatch <= 0) return 0;
  return Math.min(1, Math.max(0, care / hatch));
}

export function incubation_hint(receipt: Rec | null | undefined, held: boolean): string {
  const n = Math.floor(incubation_part(receipt) * 100);
  if (receipt?.mode === 'presence' || held) return 'chocando · ' + n + '%';
  if (Number.isSafeInteger(receipt?.care_ms) && receipt!.care_ms > 0) return 'segure o ovo · ' + n + '%';
  return TEXTS.hold;
}

export function create_incubation_view(doc: Document, reach: () => number, companion: () => boolean) {
  const bar = doc.createElement('div');
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-label', TEXTS.bar_label);
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', '100');
  bar.style.pointerEvents = 'none';
  bar.style.position = 'fixed';
  bar.hidden = true;
  const line = doc.createElement('span');
  line.className = 'incubation-line';
  line.style.cssText = 'position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)';
  bar.append(line);
  doc.body.append(bar);
  let last: Rec | null = null;
  let held = false;
  const resize = () => {
    const r = Math.max(24, reach());
    const size = companion() ? 2 * (r - 2) : 2 * (r + 18);
    const view = doc.defaultView!;
    Object.assign(bar.style, { width: size + 'px', height: size + 'px', left: (view.innerWidth - size) / 2 + 'px', top: (view.innerHeight - size) / 2 + 'px' });
  };
  const show = () => {
    bar.hidden = last?.stage !== 'egg';
    bar.setAttribute('aria-valuenow', String(Math.floor(incubation_part(last) * 100)));
    line.textContent = incubation_hint(last, held);
  };
  return {
    element: bar,
    update(receipt: Rec | null | undefined) {
      if (!receipt) return;
      last = { ...receipt };
      resize();
      show();
    },
    hold(on: boolean) { held = on; show(); },
    resize,
    hide() { bar.hidden = true; },
  };
}

export interface NurseryLike {
  tick(): Promise<Rec>;
  invitation(being_id: string): Promise<string>;
  claim(text: string): Promise<Rec>;
}

export function create_nursery_view(o: {
  document: Document; nursery: NurseryLike; can_receive: () => boolean; receiving: () => boolean; error: (e: unknown) => void;
  stage: { open(): boolean; close(): void }; navigator?: Rec; companion?: () => boolean;
  place?: () => Parameters<typeof beside_body>[0] | null;
}) {
  const doc = o.document;
  const nav = o.navigator ?? (doc.defaultView?.navigator as unknown as Rec);
  const el = <K extends keyof HTMLElementTagNameMap>(tag: K, props: Rec = {}) => Object.assign(doc.createElement(tag), props);
  const button = el('button', { textContent: TEXTS.button, type: 'button' });
  button.setAttribute('aria-label', TEXTS.button_label);
  const card = el('dialog', { className: 'nursery-card' });
  const heading = el('h2', { textContent: TEXTS.heading });
  const close_button = el('button', { textContent: TEXTS.close, type: 'button' });
  const status = el('p', { className: 'nursery-status' });
  const rows = el('ul', { className: 'nursery-rows' });
  const field = el('input', { readOnly: true, hidden: true, className: 'nursery-share-field' });
  field.setAttribute('aria-label', TEXTS.field_label);
  const input = el('input', { placeholder: TEXTS.placeholder, maxLength: INVITATION_MAX });
  input.setAttribute('aria-label', TEXTS.input_label);
  const claim = el('button', { textContent: TEXTS.claim, type: 'button' });
  const problem = el('p', { className: 'nursery-error', hidden: true });
  card.append(heading, close_button, status, rows, field, input, claim, problem);
  // Beside the body the card has no backdrop: the desktop shows around it.
  const look = el('style', { textContent: 'dialog.nursery-card[data-beside]::backdrop{background:none}' });
  doc.body.append(button, card, look);
  let opened = false;
  let roomed = false;
  // The body's half-size, read before the shell grows the window around it.
  let half = 0;

  const show_error = (e: unknown) => {
    problem.textContent = error_text(e);
    problem.hidden = false;
    o.error(e);
  };
  // The window holds the body at its centre; the work area is the screen's available rectangle.
  const placement = () => {
    const v = doc.defaultView;
    if (!v) return null;
    const r = card.getBoundingClientRect();
    const s = v.screen as Screen & { availLeft?: number; availTop?: number };
    return {
      centre_x: v.innerWidth / 2, centre_y: v.innerHeight / 2, body: half, card_width: r.width, card_height: r.height,
      area: { left: s.availLeft ?? 0, top: s.availTop ?? 0, width: s.availWidth, height: s.availHeight },
      screen_x: v.screenX ?? 0, screen_y: v.screenY ?? 0,
    };
  };
  const place = () => {
    const p = roomed ? (o.place ?? placement)() : null;
    if (!p) return;
    const at = beside_body(p);
    card.dataset.beside = '';
    Object.assign(card.style, {
      position: 'fixed', left: at.left + 'px', top: at.top + 'px', right: 'auto', bottom: 'auto', maxHeight: at.max_height + 'px', margin: '0',
    });
  };

  const share = async (text: string) => {
    try {
      if (typeof nav?.share === 'function') {
        await nav.share({ title: TEXTS.share_title, text });
        return;
      }
    } catch (e) {
      if ((e as Error)?.name === 'AbortError') return;
    }
    try {
      await nav.clipboard.writeText(text);
      status.textContent = TEXTS.copied;
    } catch {
      field.value = text;
      field.hidden = false;
      field.select?.();
      status.textContent = TEXTS.copy_yourself;
    }
  };

  const update = (catalog: Rec | null | undefined) => {
    if (!catalog) return;
    const expiry = catalog.simulation?.rules?.care_expiry_ms ?? 0;
    status.textContent = o.receiving() ? TEXTS.delivering : TEXTS.care;
    rows.replaceChildren();
    // After a rollover the old world's eggs live on as their rollover eggs.
    const here = catalog.simulation?.simulation_hash;
    for (const egg of (catalog.eggs ?? []).filter((e: Rec) => e?.brood_id && (!here || !e.simulation_hash || e.simulation_hash === here))) {
      const row = el('li', { textContent: egg_row(egg, catalog.server_at, expiry) });
      rows.append(row);
      if (egg.stage === 'egg' && !egg.owner_id) {
        o.nursery.invitation(egg.being_id).then((text) => {
          const b = el('button', { textContent: TEXTS.share, type: 'button' });
          b.addEventListener('click', () => { void share(text); });
          row.append(b);
        }, () => undefined);
      }
    }
    const can = o.can_receive();
    input.hidden = !can;
    claim.hidden = !can;
    place();
  };

  const dismiss = () => {
    if (!opened) return;
    opened = false;
    card.open = false;
    card.removeAttribute('open');
    card.style.cssText = '';
    delete card.dataset.beside;
    if (roomed) o.stage.close();
    roomed = false;
  };

  const open = async () => {
    if (opened) return;
    opened = true;
    const v = doc.defaultView;
    half = v ? Math.min(v.innerWidth, v.innerHeight) / 2 : 0;
    roomed = o.stage.open();
    if (typeof card.showModal === 'function') card.showModal();
    else card.setAttribute('open', '');
    place();
    try {
      update(await o.nursery.tick());
    } catch (e) {
      show_error(e);
    }
  };

  claim.addEventListener('click', async () => {
    const text = input.value;
    if (text.length > INVITATION_MAX) {
      show_error(new Error('BRINDLOW_SIMULATION_INVITATION'));
      return;
    }
    claim.disabled = true;
    problem.hidden = true;
    try {
      update(await o.nursery.claim(text));
      input.value = '';
    } catch (e) {
      show_error(e);
    } finally {
      claim.disabled = false;
    }
  });
  close_button.addEventListener('click', dismiss);
  // A dialog closed by the browser itself (Escape) is closed here too, so it opens again.
  card.addEventListener('close', () => { if (opened) dismiss(); });
  card.addEventListener('click', (e: MouseEvent) => {
    const r = card.getBoundingClientRect();
    if (e.target === card && (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom)) dismiss();
  });
  button.addEventListener('click', () => { void open(); });
  const mode = () => { button.hidden = !!o.companion?.(); };
  mode();
  doc.defaultView?.addEventListener('resize', place);
  return { open, dismiss, update, mode, elements: { button, card, rows, status, input, claim, problem, field } };
}

// The conductor's two views: the card over the nursery it is given, and the bar.
export function create_nursery_views(o: {
  document: Document; panel: (open: boolean) => boolean | void; companion?: () => boolean; reach?: () => number;
  can_receive?: () => boolean; receiving?: () => boolean; error?: (e: unknown) => void;
}) {
  let card: ReturnType<typeof create_nursery_view> | null = null;
  const bar = create_incubation_view(o.document, o.reach ?? (() => 24), o.companion ?? (() => false));
  return {
    attach(nursery: NurseryLike) {
      card = create_nursery_view({
        document: o.document, nursery, can_receive: o.can_receive ?? (() => false), receiving: o.receiving ?? (() => false),
        error: o.error ?? (() => undefined), companion: o.companion,
        stage: { open: () => o.panel(true) === true, close: () => { o.panel(false); } },
      });
    },
    open_panel: () => card?.open(),
    dismiss: () => card?.dismiss(),
    // The "ovos" button shows only in window mode.
    mode: () => card?.mode(),
    update: (catalog: Rec) => card?.update(catalog),
    incubation: (receipt: Rec | undefined) => bar.update(receipt),
    hold: (on: boolean) => bar.hold(on),
    resize: () => bar.resize(),
  };
}
