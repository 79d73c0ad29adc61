// The member core's worker (a classic script). It runs only the core engine
// text this build carries: the source must hash to the child engine's digest.
'use strict';
const CHILD_SHA512 = 'b30d62f6398dca8fb79ba9605e714b43bbd13254e7169190710a4434fa7cf63ae876545bfc25148f334924e8b56b1fc800de276509152340a6a185e7da3c5131';
const KEY_RULE = /^[A-Za-z0-9_.-]{8,256}$/;

if (typeof self.localStorage === 'undefined') {
  try { Object.defineProperty(self, 'localStorage', { value: null, configurable: true }); } catch { /* kept */ }
}

let booted = false;
let gate = null;
let cord = null;

const lost = () => self.postMessage({ op: 'lost' });

async function sha512_hex(text) {
  const d = await crypto.subtle.digest('SHA-512', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
}

function base64_of(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(s);
}

function bytes_of(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; ++i) out[i] = s.charCodeAt(i);
  return out;
}

function end_cord() {
  if (!cord) return;
  const c = cord;
  cord = null;
  const handlers = c.end_handlers.splice(0);
  for (const h of handlers) {
    try { h(); } catch { /* an end handler's fault is its own */ }
  }
}

function serve_cord() {
  end_cord();
  const c = { data_handlers: [], end_handlers: [] };
  cord = c;
  gate.mesh.serve({
    send: (bytes) => self.postMessage({ op: 'part', data: base64_of(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)) }),
    listen: (h) => { c.data_handlers.push(h); },
    ended: (h) => { c.end_handlers.push(h); },
    close: () => self.postMessage({ op: 'cut' }),
  });
}

async function boot(pair) {
  if (booted) return lost();
  booted = true;
  const wu = pair && pair.wu;
  if (!wu || typeof wu !== 'object' || typeof wu.source !== 'string' || typeof wu.key !== 'string' ||
      !KEY_RULE.test(wu.key) || !('ji' in pair) || pair.ji === undefined) return lost();
  if ((await sha512_hex(wu.source)) !== CHILD_SHA512) return lost();
  const module = { exports: {} };
  new Function('module', 'exports', wu.source)(module, module.exports);
  const factory = module.exports;
  if (typeof factory !== 'function') return lost();
  const options = { seed: wu.seed, lineage: wu.lineage, keys: { BRINDLOW_API_KEY: wu.key }, ji: pair.ji };
  const start = factory(wu.code, crypto, null, false, options);
  start((tag) => {
    // The key's character rule keeps it a plain literal inside the template.
    gate = new Function('tag', 'return tag`' + wu.key + '`;')(tag);
    serve_cord();
  });
}

self.onmessage = (ev) => {
  const m = ev.data;
  if (!m || typeof m !== 'object') return;
  if (m.op === 'boot') {
    boot(m.pair).catch(lost);
    return;
  }
  if (!gate) return;
  if (m.op === 'part' && typeof m.data === 'string') {
    if (!cord) return;
    const bytes = bytes_of(m.data);
    for (const h of cord.data_handlers) h(bytes);
  } else if (m.op === 'gone') {
    end_cord();
  } else if (m.op === 'cord') {
    serve_cord();
  }
};

self.onerror = (ev) => {
  if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
  lost();
  return true;
};
self.onunhandledrejection = (ev) => {
  ev.preventDefault();
  lost();
};
