// The one Node call the build configuration makes (no Node typings here).
declare module "node:fs" {
  export function readFileSync(path: string, encoding: "utf8"): string;
}
