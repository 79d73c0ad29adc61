// AudioWorklet module of the capability check (plain script: worklets load it as is).
class Silence extends AudioWorkletProcessor {
  process() {
    return false;
  }
}
registerProcessor("quorvel-silence", Silence);
