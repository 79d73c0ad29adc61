// The companion's radial menu, while someone is signed in.
import { useState } from "preact/hooks";
import type { Shell } from "../shell/app";

export function CompanionMenu({ shell }: { shell: Shell }) {
  const [open, setOpen] = useState(false);
  const items: [string, () => void][] = [
    ["carteira", () => shell.openFront(shell.defaultFront)],
    ["segurança", () => shell.openFront(shell.securityFront)],
    ["sair", () => void shell.logout()],
  ];
  return (
    <nav class={`companion ${open ? "open" : ""}`} aria-label="menu da quorvel">
      <button class="companion-core" aria-expanded={open} aria-label="menu da quorvel" onClick={() => setOpen(!open)}>
        <span />
      </button>
      {open &&
        items.map(([label, run], i) => (
          <button
            key={label}
            class="companion-item"
            style={{ "--i": i, "--n": items.length } as never}
            onClick={() => {
              setOpen(false);
              run();
            }}
          >
            {label}
          </button>
        ))}
    </nav>
  );
}
