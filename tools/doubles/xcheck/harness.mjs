// Drives crypto_xcheck_tool (path in argv[2]) over JSON lines and collects
// mismatches; the process exits 1 when any check failed.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';

export const hex = (b) => Buffer.from(b).toString('hex');
export const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
export const rand = (n) => new Uint8Array(randomBytes(n));
export const bytes = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i) & 0xff);

export function startTool() {
  const path = process.argv[2];
  if (!path) {
    console.error('usage: node <script> <crypto_xcheck_tool>');
    process.exit(2);
  }
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const lines = createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    const w = waiting.shift();
    if (w) w.resolve(JSON.parse(line));
  });
  child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`tool exited with ${code}`));
  });
  return {
    // Requests are answered in order; hex strings for every byte argument.
    call(request) {
      return new Promise((resolve, reject) => {
        waiting.push({
          resolve: (answer) => (answer.fault ? reject(new Error(`tool fault: ${answer.fault}`)) : resolve(answer)),
          reject,
        });
        child.stdin.write(JSON.stringify(request) + '\n');
      });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => child.on('close', resolve));
    },
  };
}

export class Checks {
  constructor(name) {
    this.name = name;
    this.passed = 0;
    this.failures = [];
  }
  // Compares hex strings or byte arrays; `what` names the case.
  equal(what, got, want) {
    const g = typeof got === 'string' ? got : hex(got);
    const w = typeof want === 'string' ? want : hex(want);
    if (g === w) this.passed++;
    else this.failures.push(`${what}\n    got  ${g.slice(0, 160)}\n    want ${w.slice(0, 160)}`);
  }
  truth(what, cond) {
    if (cond) this.passed++;
    else this.failures.push(what);
  }
  finish() {
    for (const f of this.failures.slice(0, 20)) console.error(`FAIL ${f}`);
    console.log(`${this.name}: ${this.passed} passed, ${this.failures.length} failed`);
    process.exitCode = this.failures.length || this.passed === 0 ? 1 : 0;
  }
}

export async function main(name, body) {
  const tool = startTool();
  const checks = new Checks(name);
  try {
    await body(tool, checks);
  } catch (e) {
    checks.failures.push(`exception: ${e.stack || e}`);
  } finally {
    await tool.close();
    checks.finish();
  }
}
