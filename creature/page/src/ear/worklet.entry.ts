// Audio worklet "brindlow-ear" ("/ear/worklet.mjs"), one per microphone.
import { create_ear_processor, type EarProcessor } from './worklet-core';

interface WorkletPort {
  postMessage(m: unknown): void;
  onmessage: ((e: { data: unknown }) => void) | null;
}
declare const sampleRate: number;
declare class AudioWorkletProcessor {
  readonly port: WorkletPort;
}
declare function registerProcessor(name: string, ctor: unknown): void;

class BrindlowEar extends AudioWorkletProcessor {
  private ear: EarProcessor;
  constructor(options: { processorOptions?: Record<string, unknown> }) {
    super();
    this.ear = create_ear_processor(sampleRate, options?.processorOptions ?? {}, this.port);
    this.port.onmessage = (e) => this.ear.message(e.data);
  }
  process(inputs: Float32Array[][]): boolean {
    return this.ear.process(inputs[0]?.[0]);
  }
}

registerProcessor('brindlow-ear', BrindlowEar);
