// A fixture page with the creature page's own ground and feeding organ and a
// stand-in mind whose decision comes from a key ("e" eats, "n" refuses); it
// reports what it sees in the window title.
import * as ground from '../../../page/src/ground.js';
import { living_organs, type LivingConductor } from '../../../page/src/living-organs.js';
import { create_page_timers } from '../../../page/src/page-timers.js';

type Rec = Record<string, any>;
const title = (t: string) => ground.tell_shell('title:' + t);
let decide: ((answer: unknown) => void) | null = null;

const conductor: LivingConductor = {
  life: { awake: true, asleep: false, simulation_confirmed: true },
  workers: {
    has_life: true,
    async ask(act: string, o: unknown) {
      const f = o as Rec;
      if (act !== 'feeding') throw new Error('unexpected act ' + act);
      if (f.kind === 'begin') {
        title(`deciding:${f.eligible}/${f.rejected}`);
        return new Promise((resolve) => { decide = resolve; });
      }
      if (f.kind === 'receipt') title('eaten:' + JSON.stringify({ deleted: f.deleted, failed: f.failed, codes: f.codes, mass_hint: f.mass_hint }));
      return { organism: {} };
    },
  },
};

// Heard before the organ hears them, so the organ's own reports come last.
ground.feeding_transport.listen((v) => {
  const r = v as Rec;
  if (r?.op === 'feeding_ready') title('ready:' + r.limit);
  if (r?.op === 'feeding_receipts') title('shell:' + (r.receipts ?? []).map((x: Rec) => x.state + '/' + (x.code ?? '')).join(','));
});
const organs = living_organs({
  canvas: null,
  feeding_channel: { listen: ground.feeding_transport.listen, post: (t) => ground.tell_shell(t) },
  timers: create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as number) }),
  shell: () => {},
  conductor: () => conductor,
});

// What the conductor does over the body, here over the whole document.
document.addEventListener('dragover', (e) => {
  if (!organs.feeding.hover(true) || !e.dataTransfer) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = 'move';
});
document.addEventListener('drop', (e) => {
  e.preventDefault();
  organs.feeding.drop(e.dataTransfer?.files ?? null, { x: 0, y: 0 });
});
addEventListener('keydown', (e) => {
  const d = decide;
  if (!d || (e.key !== 'e' && e.key !== 'n')) return;
  decide = null;
  d({ allowed: e.key === 'e', organism: {} });
});
