// The ground client over a stubbed fetch and shell channel.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as ground from './ground.js';

type Call = { url: string; init: RequestInit };
let calls: Call[];
let answer: (url: string, init: RequestInit) => Promise<Response>;

beforeEach(() => {
  calls = [];
  answer = async () => new Response(null, { status: 204 });
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return answer(url, init);
  });
  vi.stubGlobal('location', { hash: '' });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const header = (c: Call, name: string) => (c.init.headers as Record<string, string>)[name];

describe('requests', () => {
  it('sends the door key from the fragment, and none without one', async () => {
    (globalThis as unknown as { location: { hash: string } }).location.hash = '#x=1&k=abc123';
    await ground.keep_other('{}');
    (globalThis as unknown as { location: { hash: string } }).location.hash = '';
    await ground.keep_other('{}');
    expect(header(calls[0], 'x-brindlow-key')).toBe('abc123');
    expect(header(calls[1], 'x-brindlow-key')).toBeUndefined();
    expect(calls.every((c) => header(c, 'content-type') === 'application/json' && c.init.cache === 'no-store')).toBe(true);
  });

  it('answers null for a missing engine only', async () => {
    answer = async () => new Response('this build carries no Quorvel engine\n', { status: 404 });
    await expect(ground.open_engine()).resolves.toBeNull();
    await expect(ground.open_ground()).rejects.toThrow('GET /ground: 404 this build carries no Quorvel engine');
    answer = async () => new Response('down\n', { status: 503 });
    await expect(ground.open_engine()).rejects.toThrow('GET /engine: 503 down');
    answer = async () => new Response('{"revision":"r"}', { status: 200 });
    await expect(ground.keep_database('a/b', { records: [] })).resolves.toEqual({ revision: 'r' });
    expect(calls.at(-1)!.url).toBe('/database/a%2Fb');
    expect(calls.at(-1)!.init.body).toBe('{"records":[]}');
  });

  it('uses keep-alive below 60,000 UTF-8 bytes', async () => {
    const cases: Array<[string, boolean]> = [
      ['a'.repeat(59999), true],
      ['a'.repeat(60000), false],
      ['é'.repeat(30000), false],
      ['é'.repeat(29999), true],
      ['😀'.repeat(14999), true],
      ['😀'.repeat(15000), false],
    ];
    for (const [text] of cases) await ground.keep_memory(text, { leaving: true });
    await ground.keep_memory('short');
    expect(calls.map((c) => c.init.keepalive)).toEqual([...cases.map(([, k]) => k), false]);
  });

  it('turns a Blob body into bytes', async () => {
    await ground.ask('PUT', '/kept', new Blob(['hello']));
    await ground.ask('PUT', '/kept', { a: 1 });
    expect(calls[0].init.body).toBeInstanceOf(ArrayBuffer);
    expect(new TextDecoder().decode(calls[0].init.body as ArrayBuffer)).toBe('hello');
    expect(calls[1].init.body).toBe('{"a":1}');
  });

  it('aborts after 55 s with the ground time-out', async () => {
    vi.useFakeTimers();
    answer = (_url, init) => new Promise((_r, reject) => {
      init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    });
    const pending = ground.open_ground();
    const seen = expect(pending).rejects.toThrow('BRINDLOW_GROUND_TIMEOUT');
    await vi.advanceTimersByTimeAsync(54999);
    expect(calls[0].init.signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await seen;
  });
});

describe('shell channel', () => {
  it('does nothing outside the shell', () => {
    expect(ground.in_shell()).toBe(false);
    ground.tell_shell('closed');
    ground.nest_transport.send({ op: 'x' });
    ground.stains_transport.send({ op: 'stain_probe' });
    ground.feeding_transport.send({ op: 'feed' }, [1]);
  });

  it('posts texts and routes replies to listeners until removed', () => {
    const posted: unknown[] = [];
    vi.stubGlobal('chrome', { webview: { postMessage: (m: unknown) => posted.push(m) } });
    expect(ground.in_shell()).toBe(true);
    expect(ground.shell_hears()).toBe(false);
    ground.tell_shell('residence:ready');
    ground.stains_transport.send({ id: 1, op: 'stain_drop', x: 2 } as never);
    expect(() => ground.feeding_transport.send({ op: 'feed' }, [1])).toThrow('BRINDLOW_FEEDING_UNSUPPORTED');
    expect(posted).toEqual(['residence:ready', '{"op":"stain_drop","id":1,"x":2}']);

    const got: unknown[] = [];
    const off = ground.stains_transport.listen((m) => got.push(m));
    const call = (globalThis as unknown as { brindlow_stains: (m: unknown) => void }).brindlow_stains;
    call({ op: 'stain_ready' });
    off();
    call({ op: 'later' });
    expect(got).toEqual([{ op: 'stain_ready' }]);
  });
});
