// Module worker entry ("/ear/outside-thread.mjs").
import { create_outside_thread } from './outside-thread';

declare const self: { postMessage(m: unknown): void; onmessage: ((e: { data: unknown }) => void) | null };
const handle = create_outside_thread(self);
self.onmessage = (e) => handle(e.data);
