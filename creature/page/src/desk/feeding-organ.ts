// The feeding module as the conductor's organ: a DOM drop without files (this
// desktop's web view gives none) waits for the shell's native announcement.
import type { Feeding } from './feeding.js';
import type { NativeFeedingTransport } from './native-feeding.js';

export function feeding_organ(feeding: Feeding, transport: NativeFeedingTransport) {
  return {
    hover: (on: boolean) => feeding.hover(on),
    ready: () => feeding.ready(),
    drop(files: unknown, point?: { x?: number; y?: number }) {
      const list = files as ArrayLike<unknown> | null | undefined;
      if (list && typeof list.length === 'number' && list.length > 0) {
        feeding.drop(list, point);
        return;
      }
      void transport.next_drop().then((s) => { if (s && s.length > 0) feeding.drop(s, point); });
    },
    forget: () => transport.forget(),
    destroy: () => { void feeding.destroy(); },
  };
}
