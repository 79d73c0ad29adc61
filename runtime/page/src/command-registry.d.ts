// The merged command registry document of the native build (see vite.config.ts).
declare module "@quorvel/command-registry" {
  const document: unknown;
  export default document;
}
