// The product's word mark as a custom element; a strike of light across it
// follows the "quorvel-wordmark-strike" event.

export function strikeStyle(detail: unknown): { intensity: string; offset: number } {
  const d = detail !== null && typeof detail === "object" ? (detail as Record<string, unknown>) : {};
  const strength = typeof d.strength === "number" && Number.isFinite(d.strength) ? d.strength : 1;
  const light = typeof d.light_x === "number" && Number.isFinite(d.light_x) ? d.light_x : 0.5;
  const intensity = Math.min(1, Math.max(0, (strength - 0.86) / 0.48));
  return { intensity: intensity.toFixed(3), offset: Math.round((light - 0.5) * 18) };
}

export function defineWordmark(win: Window): void {
  if (win.customElements.get("quorvel-wordmark")) return;
  class Wordmark extends HTMLElement {
    private off: (() => void) | null = null;
    connectedCallback() {
      if (!this.textContent) this.textContent = "κορβελ";
      this.setAttribute("role", "heading");
      this.setAttribute("aria-level", "1");
      this.setAttribute("aria-label", "quorvel");
      const strike = (ev: Event) => {
        const s = strikeStyle((ev as CustomEvent).detail);
        this.style.setProperty("--strike", s.intensity);
        this.style.setProperty("--strike-x", `${s.offset}px`);
        // Restart the animation.
        this.classList.remove("striking");
        void this.offsetWidth;
        this.classList.add("striking");
      };
      win.addEventListener("quorvel-wordmark-strike", strike);
      this.addEventListener("quorvel-wordmark-strike", strike);
      this.off = () => {
        win.removeEventListener("quorvel-wordmark-strike", strike);
        this.removeEventListener("quorvel-wordmark-strike", strike);
      };
    }
    disconnectedCallback() {
      this.off?.();
      this.off = null;
    }
  }
  win.customElements.define("quorvel-wordmark", Wordmark);
}

declare module "preact" {
  namespace JSX {
    interface IntrinsicElements {
      "quorvel-wordmark": HTMLAttributes<HTMLElement>;
    }
  }
}
