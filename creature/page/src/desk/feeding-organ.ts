// The feeding module as the conductor's organ: a DOM drop without files (this
// desktop's web view gives none) waits for the shell's native announcement.
import { create_feeding, type Feeding, type FeedingTimers } from './feeding.js';
import { native_feeding_transport, type NativeChannel, type NativeFeedingTransport } from './native-feeding.js';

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
    cancel: () => feeding.cancel(),
    settled: () => feeding.settled(),
    destroy: () => { void feeding.destroy(); },
  };
}
export type FeedingOrgan = ReturnType<typeof feeding_organ>;

export interface LivingFeedingDeps {
  channel: NativeChannel;
  timers: FeedingTimers;
  // The mind's acts; "feeding" answers {allowed, organism}.
  ask(act: 'feeding', observation: Record<string, unknown>): Promise<unknown>;
  enabled(): boolean;
  show(organism: unknown): void;
  now?: () => number;
  nonce?: () => string;
}

// The organ the living page carries: the shell's desk on one side, the mind's
// "feeding" act on the other, its organism shown as soon as it answers.
export function living_feeding(deps: LivingFeedingDeps): FeedingOrgan {
  const transport = native_feeding_transport(deps.channel, deps.timers, deps.now);
  const feeding = create_feeding({
    transport,
    timers: deps.timers,
    enabled: deps.enabled,
    nonce: deps.nonce,
    observe: async (observation) => {
      const answer = await deps.ask('feeding', observation);
      const organism = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>).organism : undefined;
      if (organism !== undefined && organism !== null) deps.show(organism);
      return answer;
    },
  });
  return feeding_organ(feeding, transport);
}
