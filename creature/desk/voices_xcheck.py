"""The effect voices against a reimplementation in numpy of their noise,
filters, oscillator and the thirteen formulas, sample for sample."""
import math
import subprocess
import sys

import numpy as np

TOOL = sys.argv[1]
RATE = 48000.0
TAU = 2 * math.pi


class Noise:
    def __init__(self, state):
        self.s = np.uint32(state)

    def __call__(self):
        s = int(self.s)
        if s == 0:
            s = 0x9E3779B9
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        self.s = np.uint32(s)
        return s / 4294967295.0 * 2 - 1


class Svf:
    def __init__(self):
        self.low = self.band = self.high = 0.0

    def __call__(self, x, c, q):
        f = 2 * math.sin(math.pi * min(c, 8000.0) / RATE)
        self.low = self.low + f * self.band
        self.high = x - self.low - q * self.band
        self.band = self.band + f * self.high
        return self


class Osc:
    def __init__(self):
        self.phase = 0.0

    def __call__(self, f):
        self.phase += f * TAU / RATE
        return math.sin(self.phase)


LENGTHS = dict(pop=8640, plop=14400, sigh=36000, bite=19200, gape=13440, gulp=16320, slurp=26400, splat=21600,
               rumble=57600, strain=45600, sizzle=192000, splurt=26400, heartbeat=28800)
e = math.exp


def formula(name, seed):
    n, A, B, osc = Noise(seed | 1), Svf(), Svf(), Osc()
    P = 0.085 + (seed & 7) * 0.03 / 7
    T = [((seed >> (4 * k)) & 15) * 0.22 / 15 + 0.02 for k in range(5)]

    def f(t):
        if name == 'pop':
            c = 0.6 * n() if t < 0.002 else 0.0
            return osc(770 * e(-t / 0.03) + 210) * e(-t / 0.04) * min(1, t / 0.001) + c
        if name == 'plop':
            return 0.4 * A(n(), 1200, 0.5).band * e(-t / 0.02) + osc(290 * e(-t / 0.05) + 140) * e(-t / 0.07) * min(1, t / 0.002)
        if name == 'sigh':
            return 0.7 * A(n(), 450 * e(-t / 0.4) + 650, 0.9).band * min(1, t / 0.2) * e(-max(0, t - 0.2) / 0.18)
        if name == 'bite':
            if t > 3 * P:
                return 0.0
            return 1.6 * A(n(), 2500, 0.4).band * e(-math.fmod(t, P) / 0.012)
        if name == 'gape':
            return 0.9 * A(n(), 1300 * e(-t / 0.08) + 300, 0.6).low * min(1, t / 0.03) * e(-t / 0.09)
        if name == 'gulp':
            return 0.6 * A(n(), 500, 0.7).low * e(-t / 0.03) + osc(145 * e(-t / 0.09) + 85) * e(-t / 0.11) * min(1, t / 0.008)
        if name == 'slurp':
            return 1.6 * (0.6 + 0.4 * math.sin(TAU * 26 * t)) * A(n(), 1780 * e(-t / 0.16) + 220, 0.18).band * min(1, t / 0.01) * e(-t / 0.22)
        if name == 'splat':
            v = 1.4 * A(n(), 2400 * e(-t / 0.09) + 420, 0.5).band * e(-t / 0.07) * min(1, t / 0.002) \
                + 0.9 * osc(53 * e(-t / 0.07) + 42) * e(-t / 0.09)
            for tk in T:
                u = t - tk
                if 0 < u < 0.05:
                    v += 0.25 * math.sin(TAU * (4000 * tk + 1300) * u) * e(-u / 0.012)
            return v
        if name == 'rumble':
            n1 = n()
            n2 = n()
            return min(1, t / 0.15) * e(-max(0, t - 0.4) / 0.3) * (
                0.5 * B(n2, 200 * math.sin(TAU * 3 * t) + 320, 0.15).band * (0.5 + 0.5 * math.sin(TAU * 11 * t))
                + 1.6 * A(n1, 180, 0.6).low)
        if name == 'strain':
            return (0.35 * osc(80 + 40 * t) + 1.8 * A(n(), 140, 0.8).low) * math.sin(math.pi * min(1, t / 0.95)) * (0.75 + 0.25 * math.sin(TAU * 9 * t))
        if name == 'sizzle':
            n1 = n()
            n2 = n()
            k = 2.2 * n() if n2 > 1 - 2 * 0.004 * e(-t / 1.6) else 0.0
            return e(-t / 1.3) * min(1, t / 0.03) * (0.45 * A(n1, 3800, 0.9).high + B(k, 2600, 0.3).band)
        if name == 'splurt':
            return 1.7 * (0.55 + 0.45 * math.sin(TAU * 31 * t)) * A(n(), 710 * e(-t / 0.15) + 240, 0.25).band * min(1, t / 0.006) * e(-t / 0.16)
        if name == 'heartbeat':
            d = 0.0
            if t > 0.2:
                u = t - 0.2
                d = 0.7 * math.sin(TAU * 48 * u) * e(-u / 0.06)
            return 1.3 * (osc(55) * e(-t / 0.07) * min(1, t / 0.004) + d)
        raise ValueError(name)
    return f


def reference(name, seed, intensity, pan, frames):
    gain = 0.35 + 0.65 * min(1, max(0, intensity))
    th = (1 + min(1, max(-1, pan))) * math.pi / 4
    left, right = math.cos(th), math.sin(th)
    f = formula(name, seed)
    out = np.zeros((frames, 2))
    for i in range(frames):
        v = f(i / RATE) * gain
        out[i] = (v * left, v * right)
    return out


def render(name, seed, intensity, pan, frames):
    raw = subprocess.run([TOOL, name, str(seed), repr(intensity), repr(pan), str(frames)], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype='<f4').astype(np.float64).reshape(-1, 2)


# The whole of the short effects; the first 0.2 s of the long ones keeps this quick.
worst = 0.0
for name, length in LENGTHS.items():
    for seed, intensity, pan in ((0, 1.0, 0.0), (7, 0.5, -0.6), (0xDEADBEEF, 2.0, 1.0)):
        frames = length if length <= 30000 else 9600
        ours = render(name, seed, intensity, pan, frames)
        ref = reference(name, seed, intensity, pan, frames)
        assert ours.shape == ref.shape, (name, ours.shape, ref.shape)
        diff = float(np.max(np.abs(ours - ref)))
        worst = max(worst, diff)
        assert diff < 1e-6, (name, seed, diff)
        assert np.max(np.abs(ref)) > 0.01, (name, seed, 'silent reference')

# A voice ends at its length, whatever the buffers.
assert render('pop', 1, 1.0, 0.0, 100000).shape[0] == 8640 + (480 - 8640 % 480) % 480

# Bite snaps: seeds 0 and 7 space them 0.085 s and 0.115 s apart.
for seed, period in ((0, 0.085), (7, 0.115), (8, 0.085)):
    ref = reference('bite', seed, 1.0, 0.0, 19200)[:, 0]
    assert np.all(ref[int(3 * period * RATE) + 2:] == 0), seed
    env = np.abs(ref)
    peaks = [int(np.argmax(env[int(k * period * RATE) + 20:int((k + 1) * period * RATE)])) for k in range(3)]
    assert all(p < 0.02 * RATE for p in peaks), (seed, peaks)
print('voices match within', worst)
