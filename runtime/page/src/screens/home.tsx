import type { Shell } from "../shell/app";

export function Mark() {
  return (
    <svg class="mark" role="img" aria-label="quorvel" viewBox="0 0 64 64">
      <circle cx="32" cy="26" r="14" fill="none" stroke="currentColor" stroke-width="5" />
      <rect x="29" y="38" width="6" height="20" rx="2" fill="currentColor" />
      <rect x="35" y="50" width="9" height="5" rx="1.5" fill="currentColor" />
    </svg>
  );
}

export function Home({ shell, version }: { shell: Shell; version: string }) {
  return (
    <main class="screen home">
      <Mark />
      <quorvel-wordmark class="wordmark" />
      <p class="tagline">a chave é sua</p>
      <div class="actions">
        <button class="primary" onClick={() => shell.go("entrar")}>
          entrar
        </button>
        <button onClick={() => shell.go("testar")}>testar</button>
      </div>
      <p class="version">v{version}</p>
    </main>
  );
}
