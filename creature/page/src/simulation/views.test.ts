// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { beside_body, create_incubation_view, create_nursery_view, create_nursery_views, GENERAL_ERROR, incubation_hint } from './views.js';

type Rec = Record<string, any>;
const H = 3600000;
const flush = () => new Promise((r) => setTimeout(r, 0));

function view(nursery: Rec) {
  document.body.replaceChildren();
  const errors: unknown[] = [];
  const v = create_nursery_view({
    document, nursery: nursery as never, can_receive: () => true, receiving: () => false, error: (e) => errors.push(e),
    stage: { open: () => false, close: () => undefined }, navigator: { clipboard: { writeText: async () => undefined } },
  });
  return { v, errors };
}
const catalog = (eggs: Rec[]) => ({ server_at: 10 * H, simulation: { simulation_hash: 'w-now', rules: { care_expiry_ms: 48 * H } }, eggs });

describe('the nursery card', () => {
  it('shows hours left to rot, rotten and received eggs of this world, and shares only what this device laid', async () => {
    const laid = new Set(['egg_mine']);
    const { v } = view({
      tick: async () => catalog([
        { being_id: 'egg_mine', brood_id: 'p:1', brood_slot: 0, stage: 'egg', owner_id: null, last_care_at: 10 * H - 48 * H + 90 * 60000 },
        { being_id: 'egg_other', brood_id: 'p:1', brood_slot: 1, stage: 'egg', owner_id: null, last_care_at: 10 * H - 49 * H },
        { being_id: 'egg_r', brood_id: 'p:1', brood_slot: 2, stage: 'rotten', owner_id: null, last_care_at: 0 },
        { being_id: 'egg_o', brood_id: 'p:1', brood_slot: 3, stage: 'egg', owner_id: 'someone', last_care_at: 0 },
        { being_id: 'egg_founder', brood_id: null, stage: 'egg', owner_id: 'me', last_care_at: 0 },
        // An egg of the world before a rollover: its rollover egg stands for it.
        { being_id: 'egg_old', brood_id: 'p:1', brood_slot: 0, stage: 'egg', owner_id: null, last_care_at: 10 * H, simulation_hash: 'w-old' },
      ]),
      invitation: async (id: string) => (laid.has(id) ? 'quorvel:brindlow:egg:v1:invite' : Promise.reject(new Error('BRINDLOW_SIMULATION_INVITATION'))),
      claim: async () => catalog([]),
    });
    await v.open();
    await flush();
    const rows = [...v.elements.rows.children].map((r) => r.firstChild!.textContent);
    expect(rows).toEqual(['ovo 1 · 2 h para receber cuidado', 'ovo 2 · 0 h para receber cuidado', 'ovo apodrecido', 'ovo recebido']);
    const shares = [...v.elements.rows.children].map((r) => r.querySelectorAll('button').length);
    expect(shares).toEqual([1, 0, 0, 0]);
  });

  it.each([
    ['BRINDLOW_RUNTIME_UNAVAILABLE:brindlow_simulation_rotten', 'este ovo já apodreceu.'],
    ['BRINDLOW_SIMULATION_SOMETHING_ELSE', GENERAL_ERROR],
    ['network down', GENERAL_ERROR],
  ])('answers a claim failing with %s', async (message, text) => {
    let claimed = 0;
    const { v, errors } = view({ tick: async () => catalog([]), invitation: async () => '', claim: async () => { claimed += 1; throw new Error(message); } });
    await v.open();
    v.elements.input.value = 'quorvel:brindlow:egg:v1:x';
    v.elements.claim.click();
    await flush();
    expect(v.elements.problem.textContent).toBe(text);
    expect(errors).toHaveLength(1);
    expect(claimed).toBe(1);
  });

  it('refuses a pasted invitation over 512 characters before any request', async () => {
    let claimed = 0;
    const { v } = view({ tick: async () => catalog([]), invitation: async () => '', claim: async () => { claimed += 1; return catalog([]); } });
    await v.open();
    // The field's own limit is bypassed by scripts; the card checks again.
    Object.defineProperty(v.elements.input, 'value', { value: 'x'.repeat(513), configurable: true });
    v.elements.claim.click();
    await flush();
    expect(claimed).toBe(0);
    expect(v.elements.problem.textContent).toBe('o convite não é válido. copie o texto completo enviado por quem gerou o ovo.');
  });

  it('opens on the left of a body near the right edge of the screen', () => {
    const base = { centre_y: 300, body: 100, card_width: 320, card_height: 400, area: { left: 0, top: 0, width: 1920, height: 1040 }, screen_y: 0 };
    expect(beside_body({ ...base, centre_x: 300, screen_x: 1500 }).left).toBe(300 - 100 - 16 - 320);
    expect(beside_body({ ...base, centre_x: 300, screen_x: 100 }).left).toBe(300 + 100 + 16);
  });
});

describe('the incubation bar', () => {
  it('asks to hold the egg before any care and never passes 100 %', () => {
    document.body.replaceChildren();
    const bar = create_incubation_view(document, () => 50, () => true);
    bar.update({ stage: 'egg', care_ms: 0, care_hatch_ms: 1000, mode: 'care' });
    expect(bar.element.textContent).toBe('segure o ovo para chocar');
    expect(bar.element.hidden).toBe(false);
    bar.update({ stage: 'egg', care_ms: 5000, care_hatch_ms: 1000, mode: 'care' });
    expect(bar.element.textContent).toBe('segure o ovo · 100%');
    expect(bar.element.getAttribute('aria-valuenow')).toBe('100');
    expect(incubation_hint({ care_ms: 250, care_hatch_ms: 1000, mode: 'presence' }, false)).toBe('chocando · 25%');
    expect(incubation_hint({ care_ms: 'x', care_hatch_ms: 1000 }, true)).toBe('chocando · 0%');
    bar.update({ stage: 'being', care_ms: 1000, care_hatch_ms: 1000 });
    expect(bar.element.hidden).toBe(true);
  });
});

describe('the card beside the body in companion mode', () => {
  const set = (o: object, values: Record<string, number>) => {
    for (const [k, v] of Object.entries(values)) Object.defineProperty(o, k, { configurable: true, get: () => v });
  };

  it('opens beside the body the window held before it grew, re-placed as it grows and cleared on close', async () => {
    document.body.replaceChildren();
    // The collapsed companion: a 300 x 300 window around the body, near the screen's right edge.
    set(window, { innerWidth: 300, innerHeight: 300, screenX: 1560, screenY: 400 });
    set(window.screen, { availLeft: 0, availTop: 0, availWidth: 1920, availHeight: 1040 });
    const stage: string[] = [];
    const v = create_nursery_view({
      document, nursery: { tick: async () => catalog([]), invitation: async () => '', claim: async () => catalog([]) },
      can_receive: () => false, receiving: () => false, error: () => undefined,
      stage: { open: () => { stage.push('open'); return true; }, close: () => { stage.push('close'); } },
    });
    v.elements.card.getBoundingClientRect = () => ({ left: 0, top: 0, right: 320, bottom: 400, width: 320, height: 400, x: 0, y: 0, toJSON: () => ({}) });
    await v.open();
    // Body half 150 at the centre (150, 150): the right side (466 + 320 past 1560 + 300 - 16) does not fit.
    expect(v.elements.card.style.left).toBe(150 - 150 - 16 - 320 + 'px');
    expect(v.elements.card.style.top).toBe(150 - 200 + 'px');
    expect(v.elements.card.style.margin).toBe('0px');
    expect(v.elements.card.hasAttribute('data-beside')).toBe(true);
    // The shell grows the window to a square of 780 around the body.
    set(window, { innerWidth: 780, innerHeight: 780, screenX: 1320, screenY: 160 });
    window.dispatchEvent(new Event('resize'));
    expect(v.elements.card.style.left).toBe(390 - 150 - 16 - 320 + 'px');
    expect(v.elements.card.style.top).toBe(390 - 200 + 'px');
    expect(v.elements.card.style.maxHeight).toBe(1040 - 32 + 'px');
    v.dismiss();
    expect(stage).toEqual(['open', 'close']);
    expect(v.elements.card.style.left).toBe('');
    expect(v.elements.card.hasAttribute('data-beside')).toBe(false);
  });

  it('gives the room back and opens again after the browser closed the card (Escape)', async () => {
    document.body.replaceChildren();
    const stage: string[] = [];
    let ticks = 0;
    const v = create_nursery_view({
      document, nursery: { tick: async () => { ticks += 1; return catalog([]); }, invitation: async () => '', claim: async () => catalog([]) },
      can_receive: () => false, receiving: () => false, error: () => undefined,
      stage: { open: () => { stage.push('open'); return true; }, close: () => { stage.push('close'); } },
    });
    await v.open();
    v.elements.card.removeAttribute('open');
    v.elements.card.dispatchEvent(new Event('close'));
    expect(stage).toEqual(['open', 'close']);
    await v.open();
    expect(stage).toEqual(['open', 'close', 'open']);
    expect(ticks).toBe(2);
  });

  it('stays where the page puts it in window mode', async () => {
    document.body.replaceChildren();
    const v = create_nursery_view({
      document, nursery: { tick: async () => catalog([]), invitation: async () => '', claim: async () => catalog([]) },
      can_receive: () => false, receiving: () => false, error: () => undefined, stage: { open: () => false, close: () => undefined },
    });
    await v.open();
    expect(v.elements.card.style.left).toBe('');
  });
});

describe('the bar while the egg is held', () => {
  it('says the egg is being hatched while held, and asks again once let go', () => {
    document.body.replaceChildren();
    const views = create_nursery_views({ document, panel: () => false, reach: () => 50 });
    views.incubation({ stage: 'egg', care_ms: 300, care_hatch_ms: 1000, mode: 'care' });
    const line = () => document.querySelector('.incubation-line')!.textContent;
    expect(line()).toBe('segure o ovo · 30%');
    views.hold(true);
    expect(line()).toBe('chocando · 30%');
    views.hold(false);
    expect(line()).toBe('segure o ovo · 30%');
  });
});

describe('the "ovos" button', () => {
  it('shows in window mode only, following each change of mode', () => {
    document.body.replaceChildren();
    let companion = true;
    const views = create_nursery_views({ document, panel: () => false, companion: () => companion });
    views.attach({ tick: async () => catalog([]), invitation: async () => '', claim: async () => catalog([]) });
    const button = () => [...document.querySelectorAll('button')].find((b) => b.textContent === 'ovos')!;
    expect(button().hidden).toBe(true);
    companion = false;
    views.mode();
    expect(button().hidden).toBe(false);
    companion = true;
    views.mode();
    expect(button().hidden).toBe(true);
  });
});
