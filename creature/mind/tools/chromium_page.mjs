// Serves a few files over loopback and opens them in headless Chromium; the
// page gets window.__work(data), which runs /worker.mjs in a module worker.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const PAGE = `<!doctype html><meta charset="utf-8"><title>worker</title>
<script type="module">
window.__work = (data) => new Promise((res, rej) => {
  const worker = new Worker('/worker.mjs', { type: 'module' });
  worker.onmessage = (e) => { worker.terminate(); res(e.data); };
  worker.onerror = (e) => rej(new Error(e.message || 'worker failed'));
  worker.postMessage(data);
});
window.__ready = true;
</script>`;

// files: path to [content type, text]; run(work) gets work(data) answering the worker's message.
export async function in_chromium(files, run) {
  const served = { '/page.html': ['text/html', PAGE], ...files };
  const server = createServer((req, res) => {
    const f = served[req.url];
    if (!f) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': f[0] + '; charset=utf-8' });
    res.end(f[1]);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-chromium-profile-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium', headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] ?? await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error' && !m.text().includes('404')) console.log('page:', m.text()); });
    await page.goto(`http://127.0.0.1:${server.address().port}/page.html`);
    await page.waitForFunction(() => window.__ready === true, null, { timeout: 30000 });
    return await run((data) => page.evaluate((d) => window.__work(d), data));
  } finally {
    await context?.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}
