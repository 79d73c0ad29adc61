#!/usr/bin/python3
"""An effect through the real output thread into a private sound server (run
inside tools/pulse/private-pulse.sh): the sink's monitor, aligned by
cross-correlation, equals the mixer's offline rendering of the same voice,
and the stream is gone once the mixer has been idle.
usage: effect_output_e2e.py EFFECT_PLAY_TOOL VOICE_TOOL"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell", "test"))
from desk_checks import check, failures, run, scratch, until  # noqa: E402

PLAY, VOICE = sys.argv[1:3]


def pactl(*args):
    return run("pactl", *args)

work = scratch("effects-")
capture = os.path.join(work, "monitor.f32")
with open(capture, "wb") as f:
    rec = subprocess.Popen(["parec", "-d", "out.monitor", "--format=float32le", "--rate=48000", "--channels=2",
                            "--raw", "--latency-msec=10"], stdout=f)
check(until(lambda: pactl("list", "short", "source-outputs").strip()) is not None, "the monitor is recorded")
play = subprocess.Popen([PLAY, "splat", "7", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
check(play.stdout.readline().strip() == "open", "the output opens a stream for the effect")
check(until(lambda: pactl("list", "short", "sink-inputs").strip()) is not None, "the effect's stream plays")
check(play.stdout.readline().strip() == "closed", "the stream is freed after the effect")
check(until(lambda: not pactl("list", "short", "sink-inputs").strip(), 5) is not None, "no sink input is left")
check(play.wait(timeout=30) == 0, "the tool ends")
rec.terminate()
rec.wait()

got = np.fromfile(capture, dtype="<f4").reshape(-1, 2).astype(np.float64)
raw = subprocess.run([VOICE, "splat", "7", "1", "0"], check=True, capture_output=True).stdout
ref = np.tanh(0.55 * np.frombuffer(raw, dtype="<f4").astype(np.float64)).astype(np.float32).astype(np.float64)
ref = ref.reshape(-1, 2)
n = len(ref)
check(len(got) > n, "the capture holds the effect")
if len(got) > n:
    # got[i] = ref[i - lag]; the lag is negative when the monitor missed the start.
    size = 1 << int(np.ceil(np.log2(len(got) + n)))
    corr = np.fft.irfft(np.fft.rfft(got[:, 0], size) * np.conj(np.fft.rfft(ref[:, 0], size)), size)
    lag = int(np.argmax(corr))
    if lag > size // 2:
        lag -= size
    # A late refill on a busy machine plays silence, and the server drops what
    # then falls behind its read position: every other frame must arrive
    # exactly and in order.
    block, gaps, worst = 480, 0, 0.0
    pos = max(480, -lag)
    left = got[:, 0]
    while pos < n and worst < 1e-6:
        at = pos + lag
        m = min(block, n - pos)
        if at + m > len(got):
            worst = 1.0
            break
        d = np.abs(got[at:at + m] - ref[pos:pos + m]).max(axis=1)
        bad = np.nonzero(d >= 1e-6)[0]
        if len(bad) == 0:
            pos += m
            continue
        k = int(bad[0])
        loud = np.nonzero(np.abs(left[at + k:at + k + 96000]) > 1e-9)[0]
        if len(loud) == 0:
            worst = float(d.max())
            break
        g = at + k + int(loud[0])
        probe = left[g:g + 64]
        r = next((r for r in range(pos + k, min(n - 64, pos + k + 48000))
                  if abs(ref[r, 0] - probe[0]) < 1e-6 and np.abs(ref[r:r + 64, 0] - probe).max() < 1e-6), None)
        if r is None or gaps >= 20:
            worst = float(d.max())
            break
        lag, pos, gaps = g - r, r, gaps + 1
    print("lag %d, %d gaps of silence" % (lag, gaps), flush=True)
    check(-lag < n // 4 and worst < 1e-6,
          "the monitor equals the offline rendering after 10 ms (%g)" % worst)
    check(float(np.max(np.abs(got[:, 0] - got[:, 1]))) < 1e-6, "centred: both channels alike")
err = play.stderr.read()
check("o som dos efeitos parou" not in err, "no output failure logged")
sys.exit(1 if failures else 0)
