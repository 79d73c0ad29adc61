import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Bridge } from "./bridge";
import {
  HANDLED_KEYS_KEPT,
  NOT_READY_EVENT,
  READY_EVENT,
  STREAM_FRAME_EVENT,
  checkReplayResult,
  createStreamDelivery,
  type DeliveryWindow,
  type StreamDelivery,
} from "./stream-delivery";

type Meta = Record<string, unknown> | undefined;
type Answer = (args: Record<string, unknown>) => unknown;

const REPLAY_OK = { frame_count: 0, delivery: "complete" };
const key = (n: number) => n.toString(16).padStart(64, "0");

// A runtime double: each command answers through `answers` (a value, a thrown
// error, or a promise that never settles), and every call is logged in order.
function fakeRuntime() {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const answers: Record<string, Answer> = {
    "shell:event.listen": () => 1,
    set_stream_delivery_ready: (a) => a.ready,
    replay_stream_frames: () => REPLAY_OK,
    acknowledge_stream_frame: () => true,
  };
  let frameFn: ((p: unknown, m?: Meta) => void) | null = null;
  const bridge: Bridge = {
    detect: async () => "linux",
    async invoke<T>(name: string, args: Record<string, unknown> = {}) {
      calls.push({ name, args });
      return (await answers[name](args)) as T;
    },
    async listen(event, fn) {
      await bridge.invoke("shell:event.listen", { event });
      if (event === STREAM_FRAME_EVENT) frameFn = fn;
      return async () => {};
    },
  };
  const events = new Map<string, (() => void)[]>();
  const win: DeliveryWindow = {
    addEventListener(type, fn) {
      events.set(type, [...(events.get(type) ?? []), fn]);
    },
  };
  return {
    bridge,
    win,
    calls,
    answers,
    names: () => calls.map((c) => c.name),
    emit(frame: unknown, meta?: Meta) {
      frameFn?.(frame, meta);
    },
    fire(type: string) {
      for (const fn of events.get(type) ?? []) fn();
    },
    mount() {
      win.__QUORVEL_UI_DELIVERY_READY__ = true;
      this.fire(READY_EVENT);
    },
  };
}

const never = () => new Promise(() => {});

describe("stream delivery", () => {
  let rt: ReturnType<typeof fakeRuntime>;
  let errors: [string, string][];
  let sd: StreamDelivery;

  beforeEach(() => {
    vi.useFakeTimers();
    rt = fakeRuntime();
    errors = [];
    sd = createStreamDelivery({
      bridge: rt.bridge,
      win: rt.win,
      onError: (o, e) => errors.push([o, e instanceof Error ? e.message : String(e)]),
    });
  });
  afterEach(() => vi.useRealTimers());

  describe("start and readiness", () => {
    it("listens before the page is ready and declares nothing until it is", async () => {
      await sd.ensure();
      expect(rt.names()).toEqual(["shell:event.listen"]);
      expect(rt.calls[0].args).toEqual({ event: STREAM_FRAME_EVENT });
    });

    it("gives up listening after 5 s and sets the listener up again on the next ensure", async () => {
      rt.answers["shell:event.listen"] = never;
      const p = sd.ensure();
      const seen = expect(p).rejects.toThrow("NATIVE_STREAM_LISTEN_TIMEOUT");
      await vi.advanceTimersByTimeAsync(5000);
      await seen;
      rt.answers["shell:event.listen"] = () => 2;
      await sd.ensure();
      expect(rt.names()).toEqual(["shell:event.listen", "shell:event.listen"]);
    });

    it("sets up once for every caller, and again after a failure", async () => {
      rt.win.__QUORVEL_UI_DELIVERY_READY__ = true;
      let fail = true;
      rt.answers.replay_stream_frames = () => {
        if (fail) throw new Error("STREAM_SESSION_BLOCKED");
        return REPLAY_OK;
      };
      const first = expect(sd.ensure()).rejects.toThrow("STREAM_SESSION_BLOCKED");
      await vi.advanceTimersByTimeAsync(1750);
      await first;
      fail = false;
      await Promise.all([sd.ensure(), sd.ensure()]);
      await sd.ensure();
      const n = (name: string) => rt.names().filter((x) => x === name).length;
      expect([n("shell:event.listen"), n("set_stream_delivery_ready"), n("replay_stream_frames")]).toEqual([1, 2, 5]);
    });

    it("on mount declares ready, then replays", async () => {
      await sd.ensure();
      rt.mount();
      await vi.advanceTimersByTimeAsync(0);
      expect(rt.calls.slice(1)).toEqual([
        { name: "set_stream_delivery_ready", args: { ready: true } },
        { name: "replay_stream_frames", args: {} },
      ]);
      expect(errors).toEqual([]);
    });

    it.each([
      ["the not-ready event", NOT_READY_EVENT, true],
      ["pagehide", "pagehide", false],
    ])("on %s declares not ready (flag afterwards: %s)", async (_label, event, flagAfter) => {
      rt.mount();
      await vi.advanceTimersByTimeAsync(0);
      let flagAtCall: unknown;
      rt.answers.set_stream_delivery_ready = (a) => {
        flagAtCall = rt.win.__QUORVEL_UI_DELIVERY_READY__;
        return a.ready;
      };
      rt.fire(event);
      await vi.advanceTimersByTimeAsync(0);
      expect(rt.calls.at(-1)).toEqual({ name: "set_stream_delivery_ready", args: { ready: false } });
      // pagehide clears the page's own flag before telling the runtime
      expect(flagAtCall).toBe(flagAfter);
      expect(rt.win.__QUORVEL_UI_DELIVERY_READY__).toBe(flagAfter);
    });

    it("never lets a late ready land after the not-ready that followed it", async () => {
      let release: (v: unknown) => void = () => {};
      rt.answers.set_stream_delivery_ready = (a) => (a.ready ? new Promise((r) => (release = r)) : false);
      rt.mount();
      await vi.advanceTimersByTimeAsync(0);
      rt.fire("pagehide");
      await vi.advanceTimersByTimeAsync(0);
      expect(rt.names().filter((n) => n === "set_stream_delivery_ready")).toHaveLength(1);
      release(true);
      await vi.advanceTimersByTimeAsync(0);
      const readiness = rt.calls.filter((c) => c.name === "set_stream_delivery_ready").map((c) => c.args.ready);
      expect(readiness).toEqual([true, false]);
      // not ready any more: no replay was asked for
      expect(rt.names()).not.toContain("replay_stream_frames");
    });

    it.each([
      ["an answer unlike the request", () => false, "NATIVE_STREAM_READINESS_RESULT_INVALID"],
      ["no answer", never, "NATIVE_STREAM_READINESS_TIMEOUT"],
    ])("fails readiness after four attempts on %s", async (_label, answer, code) => {
      rt.answers.set_stream_delivery_ready = answer;
      rt.win.__QUORVEL_UI_DELIVERY_READY__ = true;
      const p = sd.ensure();
      const seen = expect(p).rejects.toThrow(code);
      await vi.advanceTimersByTimeAsync(4 * 5000 + 1750);
      await seen;
      expect(rt.names().filter((n) => n === "set_stream_delivery_ready")).toHaveLength(4);
      expect(rt.names()).not.toContain("replay_stream_frames");
    });
  });

  describe("replay", () => {
    it("retries four times in all, waiting 250, 500 and 1,000 ms, bounding each call by 5 s", async () => {
      const at: number[] = [];
      const t0 = Date.now();
      rt.answers.replay_stream_frames = () => {
        at.push(Date.now() - t0);
        return never();
      };
      rt.win.__QUORVEL_UI_DELIVERY_READY__ = true;
      const p = sd.ensure();
      const seen = expect(p).rejects.toThrow("NATIVE_STREAM_REPLAY_TIMEOUT");
      await vi.advanceTimersByTimeAsync(30000);
      await seen;
      expect(at).toEqual([0, 5250, 10750, 16750]);
    });

    it("succeeds on a later attempt after failures", async () => {
      let n = 0;
      rt.answers.replay_stream_frames = () => {
        if (++n < 4) throw new Error("STREAM_SESSION_BLOCKED");
        return REPLAY_OK;
      };
      rt.win.__QUORVEL_UI_DELIVERY_READY__ = true;
      const p = sd.ensure();
      await vi.advanceTimersByTimeAsync(1750);
      await expect(p).resolves.toBeUndefined();
      expect(n).toBe(4);
    });

    it.each([
      [{ frame_count: 2, delivery: "complete" }, true],
      [{ frame_count: 1, delivery: "deferred", delivery_error: "NATIVE_STREAM_EMISSION_DEFERRED" }, true],
      [{ frame_count: 0, delivery: "quarantined", delivery_error: "NATIVE_STREAM_EMISSION_QUARANTINED" }, true],
      [{ frame_count: 0, delivery: "degraded", delivery_error: "NATIVE_STREAM_UI_NOT_READY" }, true],
      [{ frame_count: 0, delivery: "complete", delivery_error: "NATIVE_STREAM_EMISSION_DEFERRED" }, false],
      [{ frame_count: 0, delivery: "deferred" }, false],
      [{ frame_count: 0, delivery: "deferred", delivery_error: "lower_case" }, false],
      [{ frame_count: 0, delivery: "deferred", delivery_error: "AB" }, false],
      [{ frame_count: 0, delivery: "deferred", delivery_error: "A" + "B".repeat(64) }, false],
      [{ frame_count: -1, delivery: "complete" }, false],
      [{ frame_count: 1.5, delivery: "complete" }, false],
      [{ frame_count: "1", delivery: "complete" }, false],
      [{ frame_count: 0, delivery: "done" }, false],
      [null, false],
      [[], false],
      [true, false],
    ])("checks the replay answer %j (valid: %s)", (answer, valid) => {
      if (valid) expect(checkReplayResult(answer)).toBe(answer);
      else expect(() => checkReplayResult(answer)).toThrow("NATIVE_STREAM_REPLAY_RESULT_INVALID");
    });
  });

  describe("frames", () => {
    async function ready() {
      rt.mount();
      await vi.advanceTimersByTimeAsync(0);
      rt.calls.length = 0;
    }

    it("offers a frame to the alarm waiters, then the listeners, acknowledges it with its key and replays", async () => {
      await ready();
      const order: string[] = [];
      sd.subscribe((f) => order.push("listener:" + JSON.stringify(f)));
      sd.addAlarmWaiter((f) => order.push("waiter:" + JSON.stringify(f)));
      const frame = { type: "intent.response", n: 5 };
      rt.emit(frame, { delivery_key: key(1) });
      await vi.advanceTimersByTimeAsync(0);
      expect(order).toEqual(['waiter:{"type":"intent.response","n":5}', 'listener:{"type":"intent.response","n":5}']);
      expect(rt.calls).toEqual([
        { name: "acknowledge_stream_frame", args: { frame, delivery_key: key(1) } },
        { name: "replay_stream_frames", args: {} },
      ]);
    });

    it("acknowledges without a key when the event carries none usable", async () => {
      await ready();
      rt.emit({ a: 1 }, { delivery_key: "NOT-HEX" });
      rt.emit({ a: 2 });
      await vi.advanceTimersByTimeAsync(0);
      const acks = rt.calls.filter((c) => c.name === "acknowledge_stream_frame").map((c) => c.args);
      expect(acks).toEqual([{ frame: { a: 1 } }, { frame: { a: 2 } }]);
    });

    it("leaves a frame unhandled and unacknowledged while the page is not ready", async () => {
      await sd.ensure();
      const seen: unknown[] = [];
      sd.subscribe((f) => seen.push(f));
      rt.emit({ a: 1 }, { delivery_key: key(1) });
      await vi.advanceTimersByTimeAsync(0);
      expect(seen).toEqual([]);
      expect(rt.names()).toEqual(["shell:event.listen"]);
    });

    it("acknowledges a replayed repeat without handling it again", async () => {
      await ready();
      const seen: unknown[] = [];
      sd.subscribe((f) => seen.push(f));
      rt.answers.acknowledge_stream_frame = never;
      rt.emit({ a: 1 }, { delivery_key: key(1) });
      await vi.advanceTimersByTimeAsync(5000);
      expect(errors.at(-1)).toEqual(["stream.delivery", "NATIVE_STREAM_ACK_TIMEOUT"]);
      rt.answers.acknowledge_stream_frame = () => true;
      rt.emit({ a: 1 }, { delivery_key: key(1) });
      await vi.advanceTimersByTimeAsync(0);
      expect(seen).toEqual([{ a: 1 }]);
      expect(rt.names()).toEqual(["acknowledge_stream_frame", "acknowledge_stream_frame", "replay_stream_frames"]);
    });

    it(`remembers only the last ${HANDLED_KEYS_KEPT} handled keys`, async () => {
      await ready();
      const seen: string[] = [];
      sd.subscribe((f) => seen.push(f as string));
      for (let i = 0; i <= HANDLED_KEYS_KEPT; i++) rt.emit(`f${i}`, { delivery_key: key(i) });
      // key 1 is still known, key 0 has been dropped
      rt.emit("f1", { delivery_key: key(1) });
      rt.emit("f0", { delivery_key: key(0) });
      expect(seen.length).toBe(HANDLED_KEYS_KEPT + 2);
      expect(seen.at(-1)).toBe("f0");
    });

    it.each([
      ["false", () => false, "NATIVE_STREAM_ACK_REJECTED"],
      ["a non-boolean", () => "yes", "NATIVE_STREAM_ACK_RESULT_INVALID"],
      ["an error", () => Promise.reject(new Error("EMISSION_DEBT_CORRELATION_MISMATCH")), "EMISSION_DEBT_CORRELATION_MISMATCH"],
    ])("reports an acknowledgement answered with %s and asks for no replay", async (_label, answer, code) => {
      await ready();
      rt.answers.acknowledge_stream_frame = answer;
      rt.emit({ a: 1 }, { delivery_key: key(1) });
      await vi.advanceTimersByTimeAsync(0);
      expect(errors).toEqual([["stream.delivery", code]]);
      expect(rt.names()).toEqual(["acknowledge_stream_frame"]);
    });

    it("folds acknowledgements that arrive during a replay into one more replay", async () => {
      await ready();
      const pending: ((v: unknown) => void)[] = [];
      rt.answers.replay_stream_frames = () => new Promise((r) => pending.push(r));
      rt.emit("a", { delivery_key: key(1) });
      await vi.advanceTimersByTimeAsync(0);
      rt.emit("b", { delivery_key: key(2) });
      rt.emit("c", { delivery_key: key(3) });
      await vi.advanceTimersByTimeAsync(0);
      expect(pending).toHaveLength(1);
      pending[0](REPLAY_OK);
      await vi.advanceTimersByTimeAsync(0);
      expect(pending).toHaveLength(2);
      pending[1](REPLAY_OK);
      await vi.advanceTimersByTimeAsync(0);
      expect(rt.names().filter((n) => n === "replay_stream_frames")).toHaveLength(2);
    });

    it("keeps delivering to the others when one consumer throws", async () => {
      await ready();
      const seen: unknown[] = [];
      sd.addAlarmWaiter(() => {
        throw new Error("waiter broke");
      });
      sd.subscribe(() => {
        throw new Error("listener broke");
      });
      sd.subscribe((f) => seen.push(f));
      rt.emit({ a: 1 }, { delivery_key: key(1) });
      await vi.advanceTimersByTimeAsync(0);
      expect(seen).toEqual([{ a: 1 }]);
      expect(errors).toEqual([
        ["stream.waiter", "waiter broke"],
        ["stream.listener", "listener broke"],
      ]);
      expect(rt.names()).toContain("acknowledge_stream_frame");
    });

    it("stops offering frames to a consumer that unsubscribed", async () => {
      await ready();
      const seen: unknown[] = [];
      const off = sd.subscribe((f) => seen.push(f));
      const offWaiter = sd.addAlarmWaiter((f) => seen.push(f));
      off();
      offWaiter();
      rt.emit({ a: 1 }, { delivery_key: key(1) });
      expect(seen).toEqual([]);
    });
  });
});
