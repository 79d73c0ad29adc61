// The content origin for tests: a loopback HTTPS server with a throw-away
// certificate for "cdn.quorvel.test" (and the page's own test host), serving
// the hostile application and collecting its reports, plus a CONNECT proxy
// that reaches only this server. Run directly, it prints one JSON line with
// its addresses and then one line per report.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:https";
import { connect } from "node:net";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { test_folder } from "../../../tools/test-folder.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const TYPES = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".png": "image/png",
  ".mp3": "audio/mpeg",
};

// `dir`: a folder that keeps the certificate across runs (made there once);
// `proxyPort`: the proxy's port (0: any free one).
export async function startContentServer({ dist = null, short = false, dir = null, proxyPort = 0 } = {}) {
  const tmp = dir ?? test_folder("quorvel-content-");
  const certPath = join(tmp, "cert.pem");
  if (!dir || !existsSync(certPath) || !existsSync(join(tmp, "key.pem"))) execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", dir ? "3650" : "1",
    "-keyout", join(tmp, "key.pem"), "-out", certPath, "-subj", "/CN=cdn.quorvel.test",
    "-addext", "subjectAltName=DNS:cdn.quorvel.test,DNS:runtime.quorvel.test",
  ], { stdio: "ignore" });

  const reports = new Map();
  const waiters = [];
  const listeners = [];
  const wake = () => {
    for (const w of [...waiters]) if (reports.has(w.k)) { waiters.splice(waiters.indexOf(w), 1); w.done(reports.get(w.k)); }
  };
  const app = readFileSync(join(here, "hostile-app.html"), "utf8").replace("/*SHORT*/false", String(short));

  const https = createServer({ key: readFileSync(join(tmp, "key.pem")), cert: readFileSync(certPath) }, (req, res) => {
    const host = (req.headers.host ?? "").split(":")[0];
    const url = new URL(req.url, "https://x");
    if (host === "cdn.quorvel.test") {
      if (req.method === "POST" && url.pathname === "/report") {
        const chunks = [];
        req.on("data", (c) => chunks.push(c));
        req.on("end", () => {
          try {
            const { k, v } = JSON.parse(Buffer.concat(chunks).toString("utf8"));
            reports.set(k, v);
            for (const fn of listeners) fn(k, v);
            wake();
          } catch { /* a broken report fails the wait for it */ }
          res.writeHead(204).end();
        });
        return;
      }
      if (url.pathname === "/html/probe") return res.writeHead(200, { "content-type": "text/html" }).end(app);
      if (/^\/html\/front[0-9]+$/.test(url.pathname)) {
        return res.writeHead(200, { "content-type": "text/html" }).end(readFileSync(join(here, "account-app.html")));
      }
      if (url.pathname === "/html/nested") {
        return res.writeHead(200, { "content-type": "text/html" }).end(readFileSync(join(here, "nested-app.html")));
      }
      return res.writeHead(404).end();
    }
    if (host === "runtime.quorvel.test" && dist) {
      let file = normalize(join(dist, url.pathname));
      // As the shell serves it: a path that names no file is the page itself.
      if (file.startsWith(normalize(dist)) && !existsSync(file) && !extname(file)) file = join(dist, "index.html");
      if (url.pathname === "/") file = join(dist, "index.html");
      if (!file.startsWith(normalize(dist)) || !existsSync(file)) return res.writeHead(404).end();
      return res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
    }
    res.writeHead(421).end();
  });
  await new Promise((r) => https.listen(0, "127.0.0.1", r));
  const httpsPort = https.address().port;

  // CONNECT to the content host only, and always to this very server.
  const proxy = createHttpServer((_req, res) => res.writeHead(405).end());
  proxy.on("connect", (req, socket, head) => {
    if (req.url !== "cdn.quorvel.test:443") {
      socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
      return;
    }
    const upstream = connect(httpsPort, "127.0.0.1", () => {
      socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
  });
  await new Promise((r, fail) => { proxy.once("error", fail); proxy.listen(proxyPort, "127.0.0.1", r); });

  return {
    httpsPort,
    proxyUrl: `http://127.0.0.1:${proxy.address().port}`,
    certPath,
    reports,
    waitReport: (k) => new Promise((done) => { waiters.push({ k, done }); wake(); }),
    onReport: (fn) => listeners.push(fn),
    async close() {
      await Promise.all([new Promise((r) => https.close(r)), new Promise((r) => proxy.close(r))]);
      https.closeAllConnections?.();
      if (!dir) rmSync(tmp, { recursive: true, force: true });
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const s = await startContentServer({ short: process.argv.includes("--short") });
  s.onReport((k, v) => process.stdout.write(`report ${k} ${JSON.stringify(v)}\n`));
  process.stdout.write(JSON.stringify({ proxy: s.proxyUrl, cert: s.certPath, https_port: s.httpsPort }) + "\n");
  const stop = () => s.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.stdin.on("end", stop);
  process.stdin.resume();
}
