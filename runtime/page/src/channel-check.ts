// Test-build page: channel subscriptions and an alarm answer through the real
// command client against the stream service, with the page's stream delivery
// ready as the shell makes it. Reports through the bridge as one (unknown)
// native command.
import { bridge } from "./bridge";
import type { ChannelHandle } from "./client/client";
import { errorFacilities, pageClient, record_error } from "./page";
import { startStreamDelivery } from "./stream-delivery";

const report = (stage: string, what: Record<string, unknown>) =>
  bridge()
    .invoke("channel_check_report", { stage, ...what })
    .catch(() => undefined);

// Acknowledgements settle inside the delivery; the page watches their answers.
const acks: unknown[] = [];
let onAck: (() => void) | null = null;
const b = bridge();
const invoke = b.invoke.bind(b);
b.invoke = (<T,>(name: string, args?: Record<string, unknown>) => {
  const p = invoke<T>(name, args);
  if (name === "acknowledge_stream_frame") {
    p.then(
      (v) => (acks.push(v), onAck?.()),
      (e) => (acks.push(String(e)), onAck?.()),
    );
  }
  return p;
}) as typeof b.invoke;

const isHandle = (v: unknown): v is ChannelHandle => typeof v === "object" && v !== null && !("ok" in v);

async function run(): Promise<void> {
  errorFacilities();
  const client = pageClient();
  await b.detect();
  startStreamDelivery({ bridge: b, win: window, onError: record_error });
  client.wire();
  window.__QUORVEL_UI_DELIVERY_READY__ = true;
  window.dispatchEvent(new Event("quorvel:ui-delivery-ready"));

  const first = await client.api.resolve("on:input/event");
  const second = await client.api.resolve("on:input/event");
  if (!isHandle(first) || !isHandle(second)) return void report("error", { first, second });
  const got: unknown[] = [];
  let onGot: (() => void) | null = null;
  first.on_message((p) => (got.push(["first", p]), onGot?.()));
  second.on_message((p) => (got.push(["second", p]), onGot?.()));
  // The service pushes the channel's event with its answer to this send.
  first.send({ key: "ArrowUp" });
  await new Promise<void>((resolve) => {
    const check = () => got.length >= 2 && acks.includes(true) && resolve();
    onGot = check;
    onAck = check;
    check();
  });
  const replay = await invoke("replay_stream_frames", {});
  const closed = [await first.close(), await second.close()];

  const now = Date.now();
  const alarm = await client.api.resolve("put:alarm/response", {
    action_id: "act-1",
    request_id: "act-1",
    section: "ga",
    source: "action_alarm",
    ts: now,
  });
  report("done", { got, acks, replay, closed, alarm });
}

run().catch((e) => report("error", { error: String(e) }));
