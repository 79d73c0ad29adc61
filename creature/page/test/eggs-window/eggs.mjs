// The client's own eggs on screen and nursery card (its page build's world
// module) over a nursery that keeps three freshly laid eggs: the first press
// on the body hands the catalogue over, the context menu opens the card; the
// title reports each pick the shell asks for and where the card lies.
const world = await import('/simulation/world.mjs');
const tell = (t) => chrome.webview.postMessage(t);
const hex = (n) => n.toString(16).padStart(2, '0').repeat(32);
const WORLD = 'c'.repeat(128);
const lives = [0x1a, 0x2b, 0x3c].map((n, slot) => ({ being_id: 'egg_' + hex(n), brood_id: 'p:1', brood_slot: slot, stage: 'egg', owner_id: null, last_care_at: Date.now() }));
const kept = lives.map((life, i) => ({ being_id: life.being_id, life, landed: false, tones: [[196 + 40 * i, 0], [0, 0], [0, 0], [8 + 90 * i, 0], [0, 0], [0, 0], [0, 0]] }));
const picked = new Set();
const invitation = (id) => 'quorvel:brindlow:egg:v1:' + WORLD + ':' + id + ':' + 'e'.repeat(64);
const nursery = {
  on_screen: async () => kept.filter((e) => !picked.has(e.being_id)),
  land: async (ids) => { for (const e of kept) if (ids.includes(e.being_id)) e.landed = true; tell('title:landed:' + ids.length); },
  pick: async (id) => { picked.add(id); tell('title:picked:' + id); return invitation(id); },
  invitation: async (id) => invitation(id),
};
const eggs = world.create_eggs_on_screen({
  document, nursery, tell, in_shell: () => true, now: () => Date.now(),
  ripple: () => undefined,
  centre: () => ({ x: innerWidth / 2, y: innerHeight / 2 }),
  timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h) },
  log: (...a) => console.log(...a),
});
globalThis.brindlow_egg = (key) => eggs.brindlow_egg(key);
globalThis.brindlow_close = () => tell('closed');
const catalog = () => ({ server_at: Date.now(), simulation: { rules: { care_expiry_ms: 172800000 } }, eggs: lives });
const views = world.create_nursery_views({
  document, companion: () => true, reach: () => 60,
  panel: (open) => { tell(open ? 'panel:open' : 'panel:close'); return true; },
});
views.attach({ tick: async () => catalog(), invitation: async (id) => invitation(id), claim: async () => { throw new Error('BRINDLOW_DESTINATION_OCCUPIED'); } });
const card = document.querySelector('dialog.nursery-card');
const report = () => {
  if (!card.open) return;
  const r = card.getBoundingClientRect();
  tell('title:card:' + [r.left, r.top, r.width, r.height, innerWidth].map(Math.round).join(','));
};
addEventListener('resize', () => requestAnimationFrame(report));
addEventListener('contextmenu', (e) => {
  e.preventDefault();
  Promise.resolve(views.open_panel()).then(() => requestAnimationFrame(report));
});
let laid = false;
addEventListener('pointerdown', (e) => {
  if (laid || e.button !== 0) return;
  laid = true;
  tell('title:laying');
  eggs.update(catalog())
    .then(() => tell('title:shown:' + eggs.shown().length), (e) => tell('title:failed:' + e.message));
});
requestAnimationFrame(() => {
  tell('opened');
  tell('title:opened');
});
