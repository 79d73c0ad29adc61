#!/usr/bin/python3
"""Amplitudes of given frequencies in raw little-endian float32 samples (numpy).

usage: tone_check.py FILE RATE HZ... -> one JSON object {hz: amplitude}
"""
import json
import sys

import numpy as np

path, rate = sys.argv[1], int(sys.argv[2])
x = np.fromfile(path, dtype="<f4").astype(np.float64)
n = len(x)
w = np.hanning(n + 1)[:n]
spec = np.abs(np.fft.rfft(x * w)) * 2 / w.sum()
freqs = np.fft.rfftfreq(n, 1 / rate)
out = {}
for hz in sys.argv[3:]:
    f = float(hz)
    band = (freqs > f - 5) & (freqs < f + 5)
    out[hz] = float(spec[band].max()) if band.any() else 0.0
print(json.dumps(out))
