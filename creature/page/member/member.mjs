// The member window's page: what the member is doing, the pairing code, and
// one worker that runs the member core the nest sends.
const TEXTS = {
  searching: 'procurando o ninho na rede',
  connecting: 'falando com o ninho',
  pairing: 'confira este codigo na tela do Brindlow e aceite la',
  welcome: 'na malha: emprestando o processador',
  refused: 'o dono do ninho recusou este computador',
  forgotten: 'o dono do ninho esqueceu este computador',
  pinned: 'outro ninho respondeu no lugar do que aceitou este computador',
};

const state_line = document.getElementById('state');
const code_line = document.getElementById('code');

function say(op, data = '') {
  const bound = globalThis.brindlow_member_say;
  if (typeof bound === 'function') {
    try {
      Promise.resolve(bound(op, data)).catch(() => {});
    } catch { /* the host refused: nothing to do */ }
    return;
  }
  const mobile = globalThis.ReactNativeWebView;
  if (mobile && typeof mobile.postMessage === 'function') mobile.postMessage(JSON.stringify({ op, data }));
}

let worker = null;
let running = '';

// Handlers go first, so a late event of a replaced worker reaches nothing.
function release() {
  if (!worker) return;
  const w = worker;
  worker = null;
  w.onmessage = null;
  w.onerror = null;
  w.onmessageerror = null;
  w.terminate();
}

function lose() {
  release();
  running = '';
  say('need');
}

function boot(pair) {
  release();
  running = pair.fingerprint;
  let w;
  try {
    const url = typeof globalThis.brindlow_member_worker_url === 'string'
      ? globalThis.brindlow_member_worker_url : './worker.mjs';
    w = new Worker(url);
  } catch {
    lose();
    return;
  }
  worker = w;
  w.onmessage = (ev) => {
    const m = ev.data;
    if (!m || typeof m !== 'object') return;
    if (m.op === 'part' && typeof m.data === 'string') say('part', m.data);
    else if (m.op === 'cut') say('cut');
    else if (m.op === 'lost') lose();
  };
  w.onerror = (ev) => {
    ev.preventDefault();
    lose();
  };
  w.postMessage({ op: 'boot', pair });
}

function show(state, detail) {
  state_line.textContent = Object.hasOwn(TEXTS, state) ? TEXTS[state] : String(state);
  if (state === 'pairing' && typeof detail === 'string' && /^[0-9]{6}$/.test(detail)) {
    code_line.textContent = `${detail.slice(0, 3)} ${detail.slice(3)}`;
    code_line.hidden = false;
  } else {
    code_line.textContent = '';
    code_line.hidden = true;
  }
}

globalThis.brindlow_member_hear = (message) => {
  if (!message || typeof message !== 'object') return;
  switch (message.op) {
    case 'state':
      show(message.state, message.detail);
      break;
    case 'wu':
      if (message.pair && typeof message.pair === 'object' && typeof message.pair.fingerprint === 'string') boot(message.pair);
      break;
    case 'member':
      if (worker && running !== '' && message.fingerprint === running) worker.postMessage({ op: 'cord' });
      else lose();
      break;
    case 'part':
      if (worker) worker.postMessage({ op: 'part', data: message.data });
      break;
    case 'gone':
      if (worker) worker.postMessage({ op: 'gone' });
      break;
    default:
  }
};

// In the desktop window the page speaks through the window's bridge: the say
// function is a bridge call and the messages arrive as bridge events.
async function bind_bridge() {
  if (typeof globalThis.brindlow_member_say === 'function' || location.protocol !== 'brindlow:') return;
  let next = 1;
  const pending = new Map();
  window.addEventListener('message', (ev) => {
    if (ev.source !== window || ev.origin !== location.origin) return;
    const d = ev.data;
    if (!d || typeof d !== 'object') return;
    if (d.quorvel === 'bridge-reply' && pending.has(d.id)) {
      const p = pending.get(d.id);
      pending.delete(d.id);
      let env = null;
      try { env = JSON.parse(d.text); } catch { /* answered below */ }
      if (env && env.ok === true) p.resolve(env.value ?? null);
      else p.reject(new Error(env && typeof env.error === 'string' ? env.error : 'unknown'));
    } else if (d.quorvel === 'bridge-event' && d.name === 'brindlow_member_hear' && typeof d.payload === 'string') {
      let message;
      try { message = JSON.parse(d.payload); } catch { return; }
      globalThis.brindlow_member_hear(message);
    }
  });
  const call = (name, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    window.postMessage({ quorvel: 'bridge-request', id, text: JSON.stringify({ name, args }) }, '*');
  });
  await call('shell:event.listen', { event: 'brindlow_member_hear' });
  globalThis.brindlow_member_say = (op, text) => call('brindlow_member_say', { op, text });
}

// Last: the member client starts only now, so a core never arrives before there is a worker.
await bind_bridge().catch(() => {});
say('ready');
