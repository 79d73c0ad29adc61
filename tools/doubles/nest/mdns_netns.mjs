// Inside a private network namespace: the nest's announcer answers a
// dns-packet query by unicast, its announcements and goodbye reach port 5353,
// and the nest's browse finds it.
import { spawn, execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import dnsPacket from 'dns-packet';

const tool = process.argv[2];
const fp = 'ae088b8c56ac9533';
const host = 'brindlow-ae088b8c.local';
const instance = 'brindlow-ae088b8c._quorvel-brindlow._tcp.local';
const deadline = (ms, what) => new Promise((_, reject) =>
  setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms).unref());

// A listener on 5353 beside the announcer sees every multicast message.
const seen = [];
let notify = () => {};
const listener = dgram.createSocket({ type: 'udp4', reuseAddr: true });
listener.on('message', (msg) => {
  try {
    const p = dnsPacket.decode(msg);
    if (p.type === 'response') { seen.push(p); notify(); }
  } catch { /* not ours */ }
});
listener.bind(5353, '0.0.0.0');
await once(listener, 'listening');
listener.addMembership('224.0.0.251', '169.254.77.2');
const waitSeen = (pred, what) => Promise.race([
  new Promise((resolve) => {
    const check = () => { const hit = seen.find(pred); if (hit) { notify = () => {}; resolve(hit); } };
    notify = check; check();
  }),
  deadline(15000, what),
]);

const nest = spawn(tool, ['announce', '4242', fp], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: nest.stdout });
const next = () => Promise.race([once(lines, 'line').then(([l]) => l), deadline(15000, 'tool line')]);
assert.equal(await next(), 'ready');

const announced = await waitSeen((p) => p.answers.some((a) => a.ttl === 120), 'announcement');
const a = announced.answers.filter((r) => r.type === 'A').map((r) => r.data).sort();
assert.deepEqual(a, ['169.254.77.1', '169.254.77.2']);
assert.ok(announced.answers.find((r) => r.type === 'SRV' && r.name === instance && r.data.port === 4242));

// Legacy unicast: asked from an ephemeral port, answered to it.
const asker = dgram.createSocket('udp4');
asker.bind(0, '0.0.0.0');
await once(asker, 'listening');
asker.setMulticastInterface('169.254.77.2');
const reply = new Promise((resolve) => asker.on('message', (m) => resolve(dnsPacket.decode(m))));
asker.send(dnsPacket.encode({ id: 777, type: 'query', questions: [{ type: 'A', name: host }] }),
  5353, '224.0.0.251');
const answer = await Promise.race([reply, deadline(15000, 'unicast answer')]);
assert.equal(answer.id, 777);
assert.equal(answer.questions[0].name, host);
assert.ok(answer.answers.every((r) => r.ttl === 10 && r.flush === false));
asker.close();

// The nest's own browse finds both addresses.
const found = execFileSync(tool, ['browse', '2000'], { encoding: 'utf8' }).trim().split('\n').sort();
assert.deepEqual(found, [`169.254.77.1 4242 ${fp}`, `169.254.77.2 4242 ${fp}`]);

// Stop twice: one goodbye with TTL 0.
nest.stdin.write('stop\n');
assert.equal(await next(), 'stopped');
await once(nest, 'exit');
await waitSeen((p) => p.answers.every((r) => r.ttl === 0), 'goodbye');
// Anything still in flight arrives before a last query round-trip of our own.
const goodbyes = () => seen.filter((p) => p.answers.every((r) => r.ttl === 0)).length;
const marker = dnsPacket.encode({ id: 1, type: 'response', answers: [{ type: 'A', name: 'mark.local', ttl: 5, data: '169.254.77.2' }] });
const sender = dgram.createSocket({ type: 'udp4', reuseAddr: true });
sender.bind(0);
await once(sender, 'listening');
sender.setMulticastInterface('169.254.77.2');
sender.send(marker, 5353, '224.0.0.251');
await waitSeen((p) => p.answers.some((r) => r.name === 'mark.local'), 'marker');
// One goodbye per joined interface: both veth ends, each heard once on this socket.
assert.ok(goodbyes() >= 1 && goodbyes() <= 2, `goodbyes: ${goodbyes()}`);
sender.close();
listener.close();
console.log('announcer and browse work in the namespace');
