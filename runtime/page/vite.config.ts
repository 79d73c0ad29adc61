import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

declare const process: { env: Record<string, string | undefined> };

// The content origin is a build setting, passed by the native build.
const contentOrigin = process.env.QUORVEL_CONTENT_ORIGIN ?? "https://cdn.quorvel.invalid";

export default defineConfig({
  plugins: [
    preact(),
    {
      name: "quorvel-content-origin",
      transformIndexHtml: (html) => html.replaceAll("%QUORVEL_CONTENT_ORIGIN%", contentOrigin),
    },
  ],
  worker: { format: "es" },
  define: { __QUORVEL_CONTENT_ORIGIN__: JSON.stringify(contentOrigin) },
  build: {
    target: "es2022",
    // Test builds also carry the web view capability check page.
    rollupOptions: process.env.QUORVEL_PAGE_CAPABILITY
      ? { input: { index: "index.html", capability: "capability.html", bench: "bench.html" } }
      : undefined,
    // The page ships as one module; the served policy allows no inline code.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});
