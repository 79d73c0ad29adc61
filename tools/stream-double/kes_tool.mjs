// Pipe driver of the kes library for cross-checks: one JSON request per line on
// stdin, one JSON answer per line on stdout. Byte values travel as hex.
import readline from 'node:readline';
import { keygen, seal, Assembler } from './kes.mjs';
import { openRequest, answerStream } from './kes_service.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const bin = (h) => Buffer.from(h ?? '', 'hex');

function handle(req) {
  switch (req.op) {
    case 'keygen': {
      const k = keygen(bin(req.seed));
      return { public_key: hex(k.publicKey), secret_key: hex(k.secretKey) };
    }
    case 'seal': {
      const msgs = seal(bin(req.payload), bin(req.public_key), {
        kid: req.kid, frameId: bin(req.frame_id), contentType: req.content_type,
        chunkSize: req.chunk_size, m: req.m ? bin(req.m) : undefined,
        nonceBase: req.nonce_base ? bin(req.nonce_base) : undefined,
      });
      return { messages: msgs.map(hex) };
    }
    case 'open': {
      const a = new Assembler(bin(req.secret_key));
      const done = [];
      for (const m of req.messages) {
        const r = a.receive(bin(m));
        if (r) done.push({ frame_id: hex(r.frameId), content_type: r.contentType, payload: hex(r.payload) });
      }
      return { frames: done };
    }
    case 'answer': {
      const request = openRequest(bin(req.secret_key), bin(req.request));
      return { request, stream: hex(answerStream(request, req.script ?? {})), hang: !!req.script?.hang };
    }
    default:
      throw new Error('unknown op');
  }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let out;
  try { out = { ok: true, ...handle(JSON.parse(line)) }; } catch (e) { out = { ok: false, error: String(e.message) }; }
  process.stdout.write(JSON.stringify(out) + '\n');
});
