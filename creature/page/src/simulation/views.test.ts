// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { beside_body, create_incubation_view, create_nursery_view, GENERAL_ERROR, incubation_hint } from './views.js';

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
