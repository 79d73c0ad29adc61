import { defineConfig } from "vite";
import preact from "@preact/preset-vite";
import { readFileSync } from "node:fs";
import pkg from "./package.json";

declare const process: { env: Record<string, string | undefined> };

// The content origin is a build setting, passed by the native build.
const contentOrigin = process.env.QUORVEL_CONTENT_ORIGIN ?? "https://cdn.quorvel.invalid";

const version = pkg.version;
// The input kit and the studio opening are shared with the creature page.
const inputKit = decodeURIComponent(new URL("../../common/page/input", import.meta.url).pathname);
const opening = decodeURIComponent(new URL("../../common/page/opening", import.meta.url).pathname);

// The default and account-security applications are deployment settings,
// read from the file the native build merges into the registry.
function deploymentFronts(): { default_front: string; security_front: string } {
  const file = process.env.QUORVEL_REGISTRY_DEPLOYMENT;
  if (!file) return { default_front: "", security_front: "" };
  const d = JSON.parse(readFileSync(file, "utf8")) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return { default_front: text(d.default_front), security_front: text(d.security_front) };
}
const fronts = deploymentFronts();

// The command registry is the native build's merged document, never a copy of
// our own, so both sides read one text. The native build names the file.
const registryModule = "@quorvel/command-registry";

export default defineConfig({
  plugins: [
    preact(),
    {
      name: "quorvel-content-origin",
      transformIndexHtml: (html) => html.replaceAll("%QUORVEL_CONTENT_ORIGIN%", contentOrigin),
    },
    {
      name: "quorvel-command-registry",
      enforce: "pre",
      resolveId(id) {
        if (id !== registryModule) return null;
        const file = process.env.QUORVEL_REGISTRY_MERGED;
        if (!file) this.error("QUORVEL_REGISTRY_MERGED is not set: it names the merged command registry of the native build");
        return file;
      },
    },
  ],
  resolve: { alias: { "@quorvel/input": inputKit, "@quorvel/opening": opening } },
  worker: { format: "es" },
  define: {
    __QUORVEL_CONTENT_ORIGIN__: JSON.stringify(contentOrigin),
    __QUORVEL_VERSION__: JSON.stringify(version),
    __QUORVEL_DEFAULT_FRONT__: JSON.stringify(fronts.default_front),
    __QUORVEL_SECURITY_FRONT__: JSON.stringify(fronts.security_front),
  },
  build: {
    target: "es2022",
    // Test builds also carry the web view capability check page.
    rollupOptions: process.env.QUORVEL_PAGE_CAPABILITY
      ? {
          input: {
            index: "index.html",
            capability: "capability.html",
            bench: "bench.html",
            "frame-check": "frame-check.html",
            "client-bench": "client-bench.html",
            "vault-check": "vault-check.html",
            "channel-check": "channel-check.html",
            "stage-bench": "stage-bench.html",
            "cold-start": "cold-start.html",
          },
        }
      : undefined,
    // The page ships as one module; the served policy allows no inline code.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  server: { fs: { allow: [".", inputKit, opening] } },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});
