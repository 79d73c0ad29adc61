#!/usr/bin/env node
// The local service: a stand-in for the remote service, for running both
// programs on one machine. One process composing the stream double (HTTPS,
// the realtime relay's control side, the ceremony service), the world double
// and the test content application, on one loopback address, with its state
// in a data folder that survives restarts.
//
//   node service.mjs --dir FOLDER [--address 127.x.y.z] [--control-port N] [--rules JSON] [--keep-steps N]
//                    [--realtime WT_SERVER]
//
// --realtime names the build's quorvel-wt-server: it serves WebTransport on
// UDP 443 of the same address and relays each session's datagrams and streams
// to the control side's realtime routes; it ends with this process (its input
// is held by it).
//
// It prints one line "ready ADDRESS:443 control=PORT folder=FOLDER" once it
// listens, and "e-mail code for EMAIL: CODE" for every code it "sends" (also
// appended to FOLDER/codes.txt). FOLDER/programs.env holds the environment the
// programs need to reach it. GET /world, /log, /outbox and /connections on the
// control port read what happened; nothing there changes state.
import crypto from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { join, resolve } from 'node:path';
import { startStreamDouble } from '../stream-double/double.mjs';
import { createCeremonyService } from '../stream-double/ceremony_service.mjs';
import { create_world } from '../world-double/world.mjs';
import { startContentServer } from '../../runtime/page/test/content-server.mjs';

export const SCHEMA = 'quorvel.local-service.v1';
const SESSION_TTL_S = 30 * 24 * 3600; // a development desktop stays signed in for a month
const LOOPBACK = /^127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
// A start keeps the last KEEP confirmed steps and step commands (a life's sequence is in its state).
const KEEP_STEPS = 5000;

class Refused extends Error {}
const refuse = (dir, why) => { throw new Refused(`local service: refused the folder ${dir}: ${why}; nothing in it was changed`); };

export function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (!argv[i].startsWith('--')) throw new Refused(`local service: unknown argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
    i += 1;
  }
  if (!out.dir) throw new Refused('local service: --dir FOLDER is required');
  if (out.address !== undefined && !isLoopback(out.address)) {
    throw new Refused(`local service: refused the address ${out.address}: it listens only on loopback (127.0.0.0/8)`);
  }
  return out;
}

export function isLoopback(address) {
  const m = LOOPBACK.exec(address ?? '');
  return !!m && m.slice(1).every((n) => Number(n) <= 255);
}

// -- the folder

const files = (dir) => ({
  marker: join(dir, 'local-service.json'), state: join(dir, 'state.json'), codes: join(dir, 'codes.txt'),
  env: join(dir, 'programs.env'), running: join(dir, 'running.json'), ca: join(dir, 'ca'), content: join(dir, 'content'),
});
// The journals of one generation: a compaction writes the next one before the state names it.
const journals = (dir, generation = 0) => {
  const tail = generation ? `.${generation}.jsonl` : '.jsonl';
  return { steps: join(dir, 'steps' + tail), commands: join(dir, 'commands' + tail) };
};

function readJson(dir, path) {
  try {
    return JSON.parse(fs.readFileSync(path, 'utf8'));
  } catch (e) {
    return refuse(dir, `${path} cannot be read (${e.code ?? 'not JSON'})`);
  }
}

// Checks the folder before anything is written: the user's own, made by this
// version, its files whole. A missing or empty folder becomes a new one.
export function openFolder(dir) {
  const f = files(dir);
  let st = null;
  try { st = fs.lstatSync(dir); } catch (e) { if (e.code !== 'ENOENT') refuse(dir, `it cannot be read (${e.code})`); }
  if (st && !st.isDirectory()) refuse(dir, 'it is not a folder');
  if (st && st.uid !== process.getuid()) refuse(dir, `it belongs to user ${st.uid}, not to you (${process.getuid()})`);
  if (st && (st.mode & 0o022)) refuse(dir, 'others may write in it');
  if (!st || fs.readdirSync(dir).length === 0) return { fresh: true, f };
  if (!fs.existsSync(f.marker)) refuse(dir, 'it is not a local service folder (no local-service.json)');
  const marker = readJson(dir, f.marker);
  if (marker.schema !== SCHEMA) refuse(dir, `it was made by another version (${String(marker.schema)}, this one is ${SCHEMA})`);
  for (const p of [f.state, join(f.ca, 'ca.pem'), join(f.ca, 'leaf.pem'), join(f.ca, 'leaf.key')]) {
    const owner = (() => { try { return fs.statSync(p).uid; } catch { return refuse(dir, `${p} is missing`); } })();
    if (owner !== process.getuid()) refuse(dir, `${p} is not yours`);
  }
  const state = readJson(dir, f.state);
  if (state.schema !== SCHEMA || !state.world || !state.ceremony || !state.journal) refuse(dir, `${f.state} is damaged`);
  const journal = (path, bytes) => {
    const have = fs.existsSync(path) ? fs.readFileSync(path) : Buffer.alloc(0);
    if (have.length < bytes) refuse(dir, `${path} is shorter than its state says`);
    // Lines past the recorded length were never answered: a crash between the two writes.
    try {
      return have.subarray(0, bytes).toString('utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {
      return refuse(dir, `${path} is damaged`);
    }
  };
  const j = journals(dir, state.journal.generation);
  return {
    fresh: false, f, marker, state,
    steps: journal(j.steps, state.journal.steps), commands: journal(j.commands, state.journal.commands),
  };
}

function makeCa(dir) {
  fs.mkdirSync(dir, { mode: 0o700 });
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  fs.writeFileSync(join(dir, 'leaf.ext'), 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n'
    + 'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:stream.quorvel.test\n');
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-days', '3650', '-subj', '/CN=Quorvel Local Service CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'leaf.key', '-out', 'leaf.csr',
    '-subj', '/CN=stream.quorvel.test');
  run('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'leaf.pem', '-days', '3650',
    '-extfile', 'leaf.ext');
}

function writeAtomic(path, text, mode = 0o600) {
  const tmp = path + '.next';
  const fd = fs.openSync(tmp, 'w', mode);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, path);
}

function appendDurable(path, text) {
  const fd = fs.openSync(path, 'a', 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// An address and port free for listening, tried in order.
async function bindable(address, port) {
  return new Promise((done) => {
    const s = net.createServer();
    s.once('error', () => done(false));
    s.listen(port, address, () => s.close(() => done(true)));
  });
}
async function pickAddress(dir) {
  const h = crypto.createHash('sha256').update(resolve(dir)).digest();
  for (let i = 0; i < 32; i++) {
    const a = `127.77.${h[i % 32]}.${(h[(i + 1) % 32] % 254) + 1}`;
    if (await bindable(a, 443)) return a;
  }
  throw new Refused('local service: no free loopback address with port 443 was found');
}

// The WebTransport side: the relay's input stays open while this process lives.
function startRelay(exe, address, controlPort, ca) {
  const child = spawn(exe, ['--address', address, '--port', '443', '--cert', join(ca, 'leaf.pem'), '--key', join(ca, 'leaf.key'),
    '--relay', `${address}:${controlPort}`], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((done, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (/^ready /m.test(out)) done(child);
    });
    child.once('error', (e) => fail(new Refused(`local service: the realtime relay ${exe} did not start (${e.code})`)));
    child.once('exit', (code) => fail(new Refused(`local service: the realtime relay ${exe} ended (${code}) before it was ready`)));
  });
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}

export async function startLocalService(options) {
  const dir = resolve(options.dir);
  const opened = openFolder(dir);
  const { f } = opened;
  if (!opened.fresh && fs.existsSync(f.running)) {
    const r = readJson(dir, f.running);
    if (Number.isSafeInteger(r.pid) && r.pid !== process.pid && alive(r.pid)) {
      throw new Refused(`local service: the folder ${dir} is in use by process ${r.pid} at ${r.address}:443`);
    }
  }
  let marker = opened.marker;
  if (opened.fresh) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    makeCa(f.ca);
    fs.mkdirSync(f.content, { mode: 0o700 });
    marker = {
      schema: SCHEMA, created_at: new Date().toISOString(), address: options.address ?? await pickAddress(dir),
      kes_seed: crypto.randomBytes(64).toString('hex'), content_proxy_port: 0,
    };
  }
  const address = options.address ?? marker.address;
  const controlPort = Number(options['control-port'] ?? marker.control_port ?? 18080);

  const keep = Number(options['keep-steps'] ?? KEEP_STEPS);
  if (!Number.isSafeInteger(keep) || keep < 1) throw new Refused(`local service: --keep-steps ${options['keep-steps']} is not a count`);
  const ceremony = createCeremonyService();
  const world = create_world();
  let journal = { generation: 0, steps: 0, commands: 0 };
  let steps = opened.steps ?? [];
  let commands = opened.commands ?? [];
  if (opened.fresh) {
    if (options.rules) world.control({ rules: JSON.parse(options.rules) });
  } else {
    journal = { generation: 0, ...opened.state.journal };
    if (options.rules) process.stderr.write('local service: --rules is only read for a new folder; the folder keeps its rules\n');
  }
  // Journal lines past the recorded length were never answered: dropped before appending anew.
  let j = journals(dir, journal.generation);
  for (const key of ['steps', 'commands']) if (fs.existsSync(j[key])) fs.truncateSync(j[key], journal[key]);
  const stepCommands = commands.filter((c) => c.record.operation === 'step');
  const old = j;
  if (steps.length > keep || stepCommands.length > keep) {
    const kept = new Set(stepCommands.slice(-keep));
    steps = steps.slice(-keep);
    commands = commands.filter((c) => c.record.operation !== 'step' || kept.has(c));
    journal = { generation: journal.generation + 1, steps: 0, commands: 0 };
    j = journals(dir, journal.generation);
    for (const [key, list] of [['steps', steps], ['commands', commands]]) {
      const text = list.map((l) => JSON.stringify(l) + '\n').join('');
      writeAtomic(j[key], text);
      journal[key] = Buffer.byteLength(text);
    }
  }
  if (!opened.fresh) {
    ceremony.restore(opened.state.ceremony);
    world.restore({ state: opened.state.world, steps, commands: commands.map((c) => [c.id, c.record]) });
  }
  ceremony.control({ enable: true, options: { session_ttl_s: SESSION_TTL_S } });

  // Changes become durable before any answer leaves: the journals first, then the
  // state naming their lengths, so a crash between the two loses only what was never answered.
  let written = { steps: steps.length, commands: commands.length };
  let last = '';
  const append = (path, lines, key) => {
    if (!lines.length) return;
    const text = lines.map((l) => JSON.stringify(l) + '\n').join('');
    appendDurable(path, text);
    journal[key] += Buffer.byteLength(text);
  };
  const persist = () => {
    const now = world.journal();
    append(j.steps, now.steps.slice(written.steps), 'steps');
    const fresh = [...now.commands.entries()].slice(written.commands).map(([id, record]) => ({ id, record }));
    append(j.commands, fresh, 'commands');
    written = { steps: now.steps.length, commands: now.commands.size };
    const text = JSON.stringify({ schema: SCHEMA, world: world.state(), ceremony: ceremony.state(), journal });
    if (text === last) return;
    writeAtomic(f.state, text);
    last = text;
  };

  const content = await startContentServer({ dir: f.content, proxyPort: marker.content_proxy_port ?? 0 });
  marker.content_proxy_port = Number(new URL(content.proxyUrl).port);
  marker.control_port = controlPort;
  writeAtomic(f.marker, JSON.stringify(marker, null, 2) + '\n');
  persist();
  // The state names the new generation now: the old journals can go.
  if (old !== j) for (const p of Object.values(old)) fs.rmSync(p, { force: true });

  const onCode = ({ email, code }) => {
    appendDurable(f.codes, `${new Date().toISOString()} ${email} ${code}\n`);
    process.stdout.write(`e-mail code for ${email}: ${code}\n`);
  };
  const double = await startStreamDouble({
    host: address, port: 443, controlPort, cert: fs.readFileSync(join(f.ca, 'leaf.pem')), key: fs.readFileSync(join(f.ca, 'leaf.key')),
    seed: Buffer.from(marker.kes_seed, 'hex'), ceremony, world, sessionWorld: true, readOnlyControl: true, logLimit: 2000,
    beforeAnswer: persist, onCode,
  });
  const relay = options.realtime ? await startRelay(options.realtime, address, double.controlPort, f.ca) : null;
  const env = {
    QUORVEL_TEST_RESOLVE: `stream.quorvel.test:443:${address}`, SSL_CERT_FILE: join(f.ca, 'ca.pem'),
    QUORVEL_TEST_CONTENT_PROXY: content.proxyUrl, QUORVEL_TEST_CONTENT_CERT: content.certPath,
  };
  writeAtomic(f.env, Object.entries(env).map(([k, v]) => `${k}=${v}\n`).join(''), 0o644);
  writeAtomic(f.running, JSON.stringify({ pid: process.pid, address, control_port: double.controlPort }) + '\n');
  const close = async () => {
    persist();
    try { if (readJson(dir, f.running).pid === process.pid) fs.rmSync(f.running); } catch { /* gone already */ }
    // Tunnels of the content proxy are not the servers' connections: the close is bounded.
    relay?.stdin.end();
    await Promise.race([Promise.all([double.close(), content.close()]), new Promise((r) => setTimeout(r, 2000).unref())]);
  };
  return { address, controlPort: double.controlPort, dir, env, close, codes: f.codes };
}

if (process.argv[1] && resolve(process.argv[1]) === resolve(new URL(import.meta.url).pathname)) {
  try {
    const s = await startLocalService(parseArgs(process.argv.slice(2)));
    process.stdout.write(`ready ${s.address}:443 control=${s.controlPort} folder=${s.dir}\n`);
    process.stdout.write(`sign-up codes appear here and in ${s.codes}\n`);
    let ending = false;
    const end = () => {
      if (ending) return;
      ending = true;
      s.close().then(() => process.exit(0), () => process.exit(1));
    };
    // Standard input is not watched: a service started in the background keeps running.
    process.on('SIGTERM', end);
    process.on('SIGINT', end);
  } catch (e) {
    if (e?.code === 'EACCES' && e.syscall === 'listen') {
      e = new Refused(`local service: cannot listen on ${e.address}:${e.port}: ports below 1024 need `
        + '"sudo sysctl net.ipv4.ip_unprivileged_port_start=443" (until the next boot)');
    }
    if (e?.code === 'EADDRINUSE') e = new Refused(`local service: ${e.address}:${e.port} is in use; --address picks another`);
    process.stderr.write((e instanceof Refused ? e.message : `local service: ${e?.stack ?? e}`) + '\n');
    process.exit(2);
  }
}
