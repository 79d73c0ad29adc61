// The client's own eggs on screen (its page build's world module) over a
// nursery that keeps three freshly laid eggs: the first press on the body
// hands the catalogue over; the title reports each pick the shell asks for.
const world = await import('/simulation/world.mjs');
const tell = (t) => chrome.webview.postMessage(t);
const hex = (n) => n.toString(16).padStart(2, '0').repeat(32);
const WORLD = 'c'.repeat(128);
const lives = [0x1a, 0x2b, 0x3c].map((n) => ({ being_id: 'egg_' + hex(n), brood_id: 'p:1', brood_slot: n, stage: 'egg', owner_id: null, last_care_at: Date.now() }));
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
let laid = false;
addEventListener('pointerdown', () => {
  if (laid) return;
  laid = true;
  tell('title:laying');
  eggs.update({ server_at: Date.now(), simulation: { rules: { care_expiry_ms: 172800000 } }, eggs: lives })
    .then(() => tell('title:shown:' + eggs.shown().length), (e) => tell('title:failed:' + e.message));
});
requestAnimationFrame(() => {
  tell('opened');
  tell('title:opened');
});
