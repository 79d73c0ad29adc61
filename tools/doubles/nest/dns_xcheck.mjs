// dns-packet reads the records the nest writes, and the nest answers queries
// that dns-packet writes (with its compression pointers) by the legacy-unicast rules.
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import dnsPacket from 'dns-packet';

const tool = process.argv[2];
const run = (...args) => execFileSync(tool, args, { encoding: 'utf8' }).trim();
const fp = 'ae088b8c56ac9533';
const service = '_quorvel-brindlow._tcp.local';
const instance = `brindlow-ae088b8c.${service}`;
const host = 'brindlow-ae088b8c.local';

const set = dnsPacket.decode(Buffer.from(run('records', fp, '4242', '169.254.77.1', '8.8.8.8', '10.1.2.3'), 'hex'));
assert.equal(set.id, 0);
assert.equal(set.type, 'response');
assert.equal(set.flag_aa, true);
assert.equal(set.questions.length, 0);
const rows = set.answers.map((a) => [a.type, a.name, a.ttl, a.flush, a.data]);
assert.deepEqual(rows.map((r) => r.slice(0, 4)), [
  ['PTR', service, 120, false], ['SRV', instance, 120, true], ['TXT', instance, 120, true],
  ['A', host, 120, true], ['A', host, 120, true],
]);
assert.equal(rows[0][4], instance);
assert.deepEqual(rows[1][4], { priority: 0, weight: 0, port: 4242, target: host });
assert.deepEqual(rows[2][4].map(String), ['v=1', `fp=${fp}`]);
assert.deepEqual([rows[3][4], rows[4][4]], ['169.254.77.1', '10.1.2.3']);

const query = dnsPacket.encode({
  id: 4321, type: 'query',
  questions: [{ type: 'A', name: 'brindlow-ae088b8c.other' }, { type: 'A', name: host }],
});
const [how, hex] = run('answer', query.toString('hex'), '50000').split(' ');
assert.equal(how, 'unicast');
const ans = dnsPacket.decode(Buffer.from(hex, 'hex'));
assert.equal(ans.id, 4321);
assert.deepEqual(ans.questions.map((q) => q.name), ['brindlow-ae088b8c.other', host]);
assert.ok(ans.answers.every((a) => a.ttl === 10 && a.flush === false && a.class === 'IN'));
assert.equal(run('answer', query.toString('hex'), '5353').split(' ')[0], 'multicast');

const upper = dnsPacket.encode({ type: 'query', questions: [{ type: 'PTR', name: service.toUpperCase() }] });
assert.equal(run('answer', upper.toString('hex'), '5353'), 'none');
console.log('dns-packet agrees');
