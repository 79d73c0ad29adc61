// Test double of the stream service: HTTPS on 127.0.0.N:443 with a test CA's
// leaf for "stream.quorvel.test", and a plain control side on 127.0.0.N:18080
// (the server itself is double.mjs; tools/local-service composes it too).
//
//   node server.mjs --host 127.0.0.N --cert leaf.pem --key leaf.key [--port 443] [--control-port 18080] [--seed hex]
//
// HTTPS:  GET /health -> {"kes_kem_public_key": hex} (see health modes)
//         POST <any>   -> ServerFrames for the IntentRequestFrame in the body, by script
// Control: POST /script (one script or an array, used one per POST), POST /health {mode},
//          GET /log (every HTTPS request: method, path, headers, body), POST /reset,
//          GET /connections (TLS handshakes since the reset), POST /close-idle
//          (closes the kept-alive connections that carry no request).
//          "put:" requests: {"outbox": ...} scripts and GET /outbox, see outbox_service.mjs.
//          Sign-in operations: {"ceremony": ...} scripts, see ceremony_service.mjs.
//          The creature's world: {"world": ...} controls and GET /world, see tools/world-double/world.mjs.
//          Realtime side (tools/wt-server relays to it): POST /realtime/datagram, POST
//          /realtime/stream; {"kes": ...} scripts answer kes streams.
// Script fields: status, frames (a JSON value sent as the body), body (raw text),
//   size (pad the default answer to exactly this many bytes), declared_length,
//   chunked, delay_ms, drop (close without answering), hang (never answer), headers,
//   correlation ("id" or "intent": answer another request), authoritative.
import fs from 'node:fs';
import { startStreamDouble } from './double.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const double = await startStreamDouble({
  host: args.host ?? '127.0.0.1', port: Number(args.port ?? 443), controlPort: Number(args['control-port'] ?? 18080),
  cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key), seed: args.seed ? Buffer.from(args.seed, 'hex') : undefined,
});
process.stdout.write(`ready ${double.host}:${double.port}\n`);
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
