// Resolves once the page has shown its first contentful paint, so that heavy
// drawing set-up (the aurora's WebGL context and shaders on a software
// renderer) does not hold that paint back. Without paint timing it resolves
// at once; a page that is never painted (a hidden window) waits until it is.
interface PaintEntry {
  name: string;
}
interface PaintObserver {
  observe(options: { type: string; buffered: boolean }): void;
  disconnect(): void;
}
export interface PaintWindow {
  PerformanceObserver?: {
    new (fn: (list: { getEntries(): PaintEntry[] }, observer: PaintObserver) => void): PaintObserver;
    supportedEntryTypes?: readonly string[];
  };
}

export function afterFirstPaint(win: PaintWindow): Promise<void> {
  const PO = win.PerformanceObserver;
  if (!PO || !PO.supportedEntryTypes?.includes("paint")) return Promise.resolve();
  return new Promise<void>((resolve) => {
    try {
      new PO((list, observer) => {
        if (!list.getEntries().some((e) => e.name === "first-contentful-paint")) return;
        observer.disconnect();
        resolve();
      }).observe({ type: "paint", buffered: true });
    } catch {
      resolve();
    }
  });
}
