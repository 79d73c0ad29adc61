#!/usr/bin/python3
# Independent push of body waves, written from the description of the waves.
# stdin: {"list": [[12 floats]...], "time": t, "points": [[x, y]...]}
# stdout: [[dx, dy]...]
import json, math, sys

def ripple(waves, time, px, py):
    dx = dy = 0.0
    for (ox, oy, born, attack, duration, peak, freq, speed, rim, phase, until, shown) in waves:
        fade = min(max(min((until - time) / 0.12, (time - shown) / 0.12), 0.0), 1.0)
        if fade <= 0:
            continue
        ax, ay = px - ox, py - oy
        distance = math.hypot(ax, ay)
        ahead = distance - rim
        travelled = abs(ahead) / speed
        since = time - born - travelled
        if not (0 < since < duration):
            continue
        envelope = min(since / attack, (duration - since) / max(0.001, duration - attack))
        spread = 1.0 if ahead < 0 else math.sqrt(1 + travelled / 0.12)
        sign = -1.0 if ahead < 0 else 1.0
        push = peak * fade * envelope * math.sin(2 * math.pi * freq * (since + phase)) * sign / spread / max(1.0, distance)
        dx += ax * push
        dy += ay * push
    return [dx, dy]

job = json.load(sys.stdin)
print(json.dumps([ripple(job["list"], job["time"], x, y) for x, y in job["points"]]))
