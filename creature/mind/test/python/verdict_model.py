#!/usr/bin/env python3
"""Independent model of the habit verdict: the t statistic of the sessions' mean gains."""
import json
import math
import statistics
import sys


def verdict(gains):
    n = len(gains)
    if n == 0:
        return None
    m = statistics.fmean(gains)
    s = statistics.stdev(gains) if n > 1 else 0.0
    spread = s / math.sqrt(n) if n > 1 else 0.0
    t = m / spread if spread > 0 else 0.0
    if n >= 6 and t >= 2.5:
        return 'keep'
    if n >= 6 and t < 0:
        return 'lose'
    if n >= 14:
        return 'lose'
    return None


print(json.dumps([verdict(g) for g in json.load(sys.stdin)]))
