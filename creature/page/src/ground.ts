// The page's only way to its ground and to the native shell.
export const KEEPALIVE_LIMIT = 60000;
export const GROUND_TIMEOUT_MS = 55000;

type Body = string | ArrayBuffer | ArrayBufferView | null;
type Listener = (value: unknown) => void;

interface Channel {
  postMessage(message: unknown): void;
  postMessageWithAdditionalObjects?: (message: unknown, objects: unknown) => void;
  hears?: boolean;
}

function channel(): Channel | null {
  const c = (globalThis as { chrome?: { webview?: Channel } }).chrome?.webview;
  return c && typeof c.postMessage === 'function' ? c : null;
}

export function door_key(): string | null {
  const hash = (globalThis as { location?: { hash?: string } }).location?.hash ?? '';
  for (const pair of hash.replace(/^#/, '').split('&')) {
    const at = pair.indexOf('=');
    const name = at < 0 ? pair : pair.slice(0, at);
    if (name === 'k') {
      const value = at < 0 ? '' : pair.slice(at + 1);
      try {
        return decodeURIComponent(value) || null;
      } catch {
        return value || null;
      }
    }
  }
  return null;
}

function headers(): Record<string, string> {
  const h: Record<string, string> = { 'content-type': 'application/json' };
  const key = door_key();
  if (key) h['x-brindlow-key'] = key;
  return h;
}

// Every body leaves as a string or bytes: the window's request reader takes
// no Blob or File.
async function plain_body(body: unknown): Promise<Body> {
  if (body === undefined || body === null) return null;
  if (typeof body === 'string' || body instanceof ArrayBuffer || ArrayBuffer.isView(body)) return body as Body;
  const blob = body as { arrayBuffer?: () => Promise<ArrayBuffer> };
  if (typeof Blob !== 'undefined' && body instanceof Blob) return await blob.arrayBuffer!();
  return JSON.stringify(body);
}

function utf8_bytes(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// The browser delivers keep-alive bodies only up to 64 KiB, counted in bytes.
export function fits_keepalive(text: string): boolean {
  return utf8_bytes(text) < KEEPALIVE_LIMIT;
}

export async function ask(method: string, path: string, body: unknown = null, keepalive = false, allow_missing = false): Promise<any> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error('BRINDLOW_GROUND_TIMEOUT')), GROUND_TIMEOUT_MS);
  try {
    const init: RequestInit = { method, headers: headers(), keepalive, cache: 'no-store', signal: abort.signal };
    const sent = await plain_body(body);
    if (sent !== null) init.body = sent as BodyInit;
    let answer: Response;
    try {
      answer = await fetch(path, init);
    } catch (e) {
      if (abort.signal.aborted) throw new Error('BRINDLOW_GROUND_TIMEOUT');
      throw e;
    }
    if (allow_missing && answer.status === 404) return null;
    if (answer.status < 200 || answer.status > 299) {
      const text = await answer.text().catch(() => '');
      throw new Error(method + ' ' + path + ': ' + answer.status + ' ' + text);
    }
    if (answer.status === 204) return null;
    return await answer.json();
  } catch (e) {
    if (abort.signal.aborted) throw new Error('BRINDLOW_GROUND_TIMEOUT');
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

const encode = (identifier: string) => encodeURIComponent(identifier).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

export const open_ground = () => ask('GET', '/ground');
export const keep_memory = (memory: string, options: { leaving?: boolean } = {}) =>
  ask('PUT', '/memory', memory, options.leaving === true && fits_keepalive(memory));
export const keep_other = (memory: string) => ask('PUT', '/kept', memory);
export const keep_core = (core: unknown) => ask('PUT', '/core', JSON.stringify(core));
export const open_engine = () => ask('GET', '/engine', null, false, true);
export const open_database = (identifier: string) => ask('GET', '/database/' + encode(identifier));
export const keep_database = (identifier: string, state: unknown) => ask('PUT', '/database/' + encode(identifier), JSON.stringify(state));
export const residence_transport = (request: unknown) => ask('POST', '/residence', JSON.stringify(request));

export const in_shell = () => channel() !== null;
export const shell_hears = () => channel()?.hears === true;

export function tell_shell(text: string) {
  channel()?.postMessage(text);
}

function registry(global_name: string) {
  const listeners = new Set<Listener>();
  (globalThis as Record<string, unknown>)[global_name] = (value: unknown) => {
    for (const fn of Array.from(listeners)) fn(value);
  };
  return (fn: Listener) => {
    const own = (v: unknown) => fn(v);
    listeners.add(own);
    return () => { listeners.delete(own); };
  };
}

const feeding_listen = registry('brindlow_feeding');
const nest_listen = registry('brindlow_nest');
const stains_listen = registry('brindlow_stains');

export const feeding_transport = {
  listen: feeding_listen,
  send(request: unknown, files: unknown = null) {
    const c = channel();
    if (!c) return;
    const text = JSON.stringify(request);
    if (files !== null && files !== undefined) {
      if (typeof c.postMessageWithAdditionalObjects !== 'function') throw new Error('BRINDLOW_FEEDING_UNSUPPORTED');
      c.postMessageWithAdditionalObjects(text, files);
      return;
    }
    c.postMessage(text);
  },
};

export const nest_transport = {
  listen: nest_listen,
  send(request: unknown) {
    channel()?.postMessage(JSON.stringify(request));
  },
};

export const stains_transport = {
  listen: stains_listen,
  send(request: { op: string } & Record<string, unknown>) {
    const c = channel();
    if (!c) return;
    const { op, ...rest } = request;
    c.postMessage(JSON.stringify({ op, ...rest }));
  },
};
