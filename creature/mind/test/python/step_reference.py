#!/usr/bin/env python3
"""A second model of the creature's step of life, written from the description of the step alone.

stdin: {"memory": <dump>, "plan": <plan>}; stdout: {"memory": the dump's members after the plan, "outcome": ...,
"felt": the felt record with `turned` as a list of floats, "form": the pair measures and the drive as numbers}.
Sums run in index order and every function comes from glibc through `math`, so a difference from the units is a
difference of rule, not of arithmetic; nearest integers are floor(x + 0.5).
"""
import base64
import copy
import json
import math
import struct
import sys
from datetime import datetime, timezone


RET = 1 - 0.000001
RATE = 0.018
TAU = 2 * math.pi
MOODS = ['joy', 'anger', 'sadness', 'fear']
PARTS = ['sensory', 'attention', 'memory', 'association', 'expression', 'learning', 'care']
PART_W = [0.9, 1.05, 1.15, 1.05, 0.9, 1.25, 0.85]


def fin(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)


def num(x, d=0.0):
    return float(x) if fin(x) else d


def clamp(x, lo, hi):
    return lo if x < lo else hi if x > hi else x


def rnd(x):
    return math.floor(x + 0.5)


def fixed(x, d):
    p = 10 ** d
    return math.floor(x * p + 0.5) / p


def wrap(x, m):
    return ((x % m) + m) % m


def short_way(a, b):
    return wrap(wrap(b - a, 360) + 540, 360) - 180


def smooth(lo, hi, v):
    t = clamp((v - lo) / (hi - lo), 0.0, 1.0)
    return t * t * (3 - 2 * t)


def follow(was, seen, rise, fall, dt):
    tau = rise if seen > was else fall
    return was + (1 - math.exp(-dt / tau)) * (seen - was)


def shash(a, b):
    w = math.sin(a * 12.9898 + b * 78.233) * 43758.5453
    return (w - math.floor(w)) * 2 - 1


def iso_ms(text):
    try:
        t = datetime.strptime(text, '%Y-%m-%dT%H:%M:%S.%fZ').replace(tzinfo=timezone.utc)
    except (TypeError, ValueError):
        return None
    return round(t.timestamp() * 1000)


def iso(ms):
    t = datetime.fromtimestamp(ms // 1000, tz=timezone.utc)
    return t.strftime('%Y-%m-%dT%H:%M:%S.') + '%03dZ' % (ms % 1000)


def trace_of(sense, now):
    at = num(sense.get('at'))
    hold = num(sense.get('hold'), 1.0)
    if at == 0:
        return 0.0
    return math.exp(-max(0.0, now - at) / hold)


def dot(w, x):
    s = 0.0
    for a, b in zip(w, x):
        s += a * b
    return s


def mean(xs):
    return sum(xs) / len(xs) if xs else 0.0


def fnv1a(text):
    h = 2166136261
    for b in text.encode('utf-8'):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def mulberry32(seed):
    state = [seed & 0xFFFFFFFF]

    def imul(a, b):
        return (a * b) & 0xFFFFFFFF

    def draw():
        state[0] = (state[0] + 1831565813) & 0xFFFFFFFF
        a = state[0]
        t = imul(a ^ (a >> 15), 1 | a)
        t = ((t + imul(t ^ (t >> 7), 61 | t)) & 0xFFFFFFFF) ^ t
        return ((t ^ (t >> 14)) & 0xFFFFFFFF) / 4294967296
    return draw


def cord_rows(identity, number):
    draw = mulberry32(fnv1a(str(identity) + ':corda:' + str(number)))
    return [[(draw() * 2 - 1) * 0.8 for _ in range(10)] for _ in range(7)]


def b64f(xs):
    return base64.b64encode(struct.pack('<%dd' % len(xs), *xs)).decode()


class Life:
    def __init__(self, memory, plan):
        self.m = copy.deepcopy(memory)
        self.plan = plan
        self.n = len(self.m['field'])
        self.out = {'change': '', 'lived': 0, 'touched': 0, 'error': 0.0, 'dreamed': 0, 'voiced': [], 'imagined': [],
                    'waited': [], 'sung': None, 'leap': None, 'form': None}
        self.felt = None

    # -- the plan --------------------------------------------------------------
    def noise_row(self, s):
        rows = self.plan.get('noise')
        if not isinstance(rows, list) or s >= len(rows) or not isinstance(rows[s], list):
            return None
        r = rows[s]
        return [float(x) if fin(x) and -1 <= x <= 1 else None for x in r]

    def nz(self, row, i):
        if row is None or i < 0 or i >= len(row):
            return None
        return row[i]

    # -- feelings' records -----------------------------------------------------
    def temper(self):
        ident = str(self.m.get('identity', ''))
        out = []
        for t in range(4):
            mix = t + 1
            for ch in ident:
                mix = (mix * 31 + ord(ch) + t * 7) % 9973
            out.append(0.85 + 0.3 * mix / 9973)
        return out

    def mood_now(self):
        mood = {k: 0.0 for k in MOODS}
        sl = self.m.get('sleep')
        if isinstance(sl, dict) and isinstance(sl.get('dream'), dict):
            dm = sl['dream'].get('mood') or {}
            if dm.get('state') in mood:
                mood[dm['state']] = num(dm.get('strength'))
            return mood
        e = self.m.get('emotion')
        if isinstance(e, dict) and e.get('state') in mood:
            mood[e['state']] = num(e.get('intensity'))
        return mood

    # -- one call --------------------------------------------------------------
    def run(self):
        m, plan, n = self.m, self.plan, self.n
        times = plan.get('times', [])
        if not times:
            return self  # a plan of no steps writes nothing
        nodes = plan.get('nodes')
        if isinstance(nodes, list) and len(nodes) == len(m['geometry']['nodes']):
            m['geometry']['nodes'] = nodes
        took = plan.get('took')
        if fin(took) and took >= 0:
            m['step_ms'] = took
        if not fin(m.get('spark')):
            m['spark'] = 0.4
        for k in ('surprise_mean', 'gait', 'motor_base'):
            if not fin(m.get(k)):
                m[k] = 0
        self.dreamplan = plan.get('dream') is True
        self.voice_on = plan.get('voice') is True
        heard = plan.get('heard') if isinstance(plan.get('heard'), dict) else {}
        for s, now in enumerate(times):
            self.step(s, now, heard)
            if self.out['change']:
                break
        return self

    def step(self, s, now, heard):
        m, n = self.m, self.n
        row = self.noise_row(s)
        egg = m.get('stage') == 'egg'
        feeling = row is not None and not egg and not self.dreamplan
        dt, vigor, ritual = 0.16, 1.0, 0.0
        mood = self.mood_now()
        asleep = False
        if feeling:
            dt, vigor, mood, ritual = self.sleep_step(now)
            asleep = m['sleep']['mode'] == 'asleep'
        dreamt = self.dreamplan or (feeling and asleep)
        loud = None
        # heard
        key = str(s)
        if key in heard and not dreamt:
            loud = self.hear(heard[key])
        prev = list(m['field'])
        lc = m.get('last_contact') if isinstance(m.get('last_contact'), dict) else {}
        trace = math.exp(-max(0.0, now - num(lc.get('at'))) / 4200) if lc else 0.0
        cx, cy = num(lc.get('x')), num(lc.get('y'))
        novelty = num(lc.get('novelty'), 1.0) if fin(lc.get('novelty')) else 1.0
        touching = fin(lc.get('fx'))
        if feeling and asleep:
            sl = m['sleep']
            if num(lc.get('at')) > num(sl.get('since')) and trace > 0.3:
                sl['mode'] = 'awake'
                sl['woke'] = now
                if isinstance(sl.get('dream'), dict):
                    self.end_dream('woken')
                asleep = False
        senses = m.setdefault('senses', {})
        sw = m.setdefault('sense_weights', {})
        names = sorted(senses.keys())
        leap = None
        if row is not None:
            leap = self.imagine(s, now, row, prev, names, mood, ritual, dreamt)
        # live senses
        live = []
        for name in names:
            se = senses[name]
            tr = trace_of(se, now)
            imagined = se.get('dreamt') is True
            if tr > 0.02 and (imagined or not dreamt) and name in sw:
                w = sw[name]
                vals = [num(v) for v in se.get('values', [])]
                live.append({'name': name, 'se': se, 'w': w, 'trace': tr, 'input': [v * tr for v in vals], 'vals': vals,
                             'fresh': se.get('expect') is True and se.get('fresh') is True, 'imagined': imagined,
                             'point': se.get('point') if isinstance(se.get('point'), dict) else None})
        # waits
        waits = []
        for ls in live:
            if ls['fresh'] and 'next' in ls['w']:
                if ls['imagined']:
                    err = [0.0] * len(ls['vals'])
                else:
                    err = [v - math.tanh(dot(ls['w']['next'][k], prev)) for k, v in enumerate(ls['vals'])]
                    self.out['waited'].append([s, ls['name'], err])
                waits.append((ls, err))
        # interest windows
        self.windows(names, now, waits, dreamt)
        inp = [trace, cx * trace, cy * trace, mean(prev), math.sqrt(mean([p * p for p in prev]))]
        iw, aw, cw, sw2, ow = m['input_weights'], m['attention_weights'], m['coupling'], m['consolidation_weights'], m['output_weights']
        gnodes = m['geometry']['nodes']
        sensory, att, mem, touch, reach = [], [], [], [], []
        fx, fy = num(lc.get('fx')), num(lc.get('fy'))
        for i in range(n):
            sv = dot(iw[i], inp)
            for ls in live:
                sv += dot(ls['w']['in'][i], ls['input'])
            sensory.append(sv)
            att.append(math.tanh(dot(aw[i], prev)))
            mem.append(math.tanh(dot(cw[i], prev)))
            nd = gnodes[i] if i < len(gnodes) else {}
            nx, ny = num(nd.get('x')), num(nd.get('y'))
            if touching:
                d2 = (nx - fx) ** 2 + (ny - fy) ** 2
                touch.append(0.9 * novelty * trace * math.exp(-d2 / 0.0036))
            else:
                touch.append(0.0)
            r = 0.0
            for ls in live:
                p = ls['point']
                if p is not None:
                    dp2 = (nx - num(p.get('x'))) ** 2 + (ny - num(p.get('y'))) ** 2
                    rr = num(p.get('reach'))
                    r += num(p.get('strength')) * ls['trace'] * (math.exp(-dp2 / (rr * rr)) if rr != 0 else 0.0)
            reach.append(r)
        assoc = []
        for i in range(n):
            sacc = 0.0
            for j in range(n):
                sacc += sw2[i][j] * prev[j] * att[j]
            assoc.append(math.tanh(sacc))
        new = []
        gains, biases = m['gains'], m['biases']
        for i in range(n):
            d = sensory[i] + 0.26 * att[i] + 0.48 * mem[i] + 0.26 * assoc[i] + touch[i] + reach[i]
            z = self.nz(row, i)
            if z is not None:
                d += 0.08 * z
            new.append(math.tanh(gains[i] * d + biases[i]))
        pred = [math.tanh(dot(ow[r], new)) for r in range(5)]
        terr = [inp[r] - pred[r] for r in range(5)]
        serr = {}
        for ls in live:
            serr[ls['name']] = [ls['input'][k] - math.tanh(dot(ls['w']['out'][k], new)) for k in range(len(ls['input']))]
        blame = []
        for i in range(n):
            b = 0.0
            for r in range(5):
                b += ow[r][i] * terr[r]
            for ls in live:
                for k, e in enumerate(serr[ls['name']]):
                    b += ls['w']['out'][k][i] * e
            blame.append((1 - new[i] * new[i]) * b)
        # learning
        movement = 0.0
        for r in range(5):
            for i in range(n):
                old = ow[r][i]
                ow[r][i] = old * RET + RATE * terr[r] * new[i]
                movement += abs(ow[r][i] - old)
        for ls in live:
            out = ls['w']['out']
            for k, e in enumerate(serr[ls['name']]):
                for i in range(n):
                    out[k][i] = out[k][i] * RET + RATE * e * new[i]
        for ls, err in waits:
            nx_ = ls['w']['next']
            for k, e in enumerate(err):
                for i in range(n):
                    nx_[k][i] = nx_[k][i] * RET + RATE * e * prev[i]
        if not dreamt:
            fresh_out = {ls['name'] for ls, _ in waits if not ls['imagined']}
            for name in names:
                se = senses[name]
                w = sw.get(name)
                if se.get('expect') is not True or not isinstance(w, dict) or 'arrival' not in w:
                    continue
                came = 1 - num(se.get('own')) if name in fresh_out else 0.0
                inner = trace_of(se, now) if se.get('dreamt') is True else 0.0
                arr = w['arrival']
                miss = came - math.tanh(dot(arr, prev))
                for i in range(n):
                    arr[i] = arr[i] * RET + RATE * miss * (1 - inner) * prev[i]
        for i in range(n):
            for k in range(5):
                old = iw[i][k]
                iw[i][k] = old * RET + RATE * 0.22 * blame[i] * inp[k]
                movement += abs(iw[i][k] - old)
        for ls in live:
            win = ls['w']['in']
            for i in range(n):
                for k in range(len(ls['input'])):
                    win[i][k] = win[i][k] * RET + RATE * 0.22 * blame[i] * ls['input'][k]
        dA = [[0.0] * n for _ in range(n)]
        dM = [[0.0] * n for _ in range(n)]
        dC = [[0.0] * n for _ in range(n)]
        for i in range(n):
            for j in range(n):
                old = aw[i][j]
                aw[i][j] = old * RET + RATE * 0.16 * blame[i] * prev[j]
                dA[i][j] = aw[i][j] - old
                old = cw[i][j]
                cw[i][j] = old * RET + RATE * 0.34 * blame[i] * prev[j]
                dM[i][j] = cw[i][j] - old
                old = sw2[i][j]
                sw2[i][j] = old * RET + RATE * 0.12 * blame[i] * prev[j] * att[j]
                dC[i][j] = sw2[i][j] - old
                movement += abs(dA[i][j]) + abs(dM[i][j]) + abs(dC[i][j])
        # rhythm
        own_pace = math.sqrt(0.0625 * m['pace'])
        wnames = sorted(sw.keys())
        for i in range(n):
            m['activity'][i] += (new[i] * new[i] - m['activity'][i]) * 0.005
            gains[i] = clamp(gains[i] * math.exp(0.02 * (own_pace - m['activity'][i])), 0.6, 8)
            m['unit_surprise'][i] += (abs(blame[i]) - m['unit_surprise'][i]) * 0.02
            ow_i = 0.0
            for r in range(5):
                ow_i += abs(ow[r][i])
            for name in wnames:
                w = sw[name]
                for v in w.get('out', []):
                    ow_i += abs(v[i])
                for v in w.get('next', []):
                    ow_i += abs(v[i])
                if 'arrival' in w:
                    ow_i += abs(w['arrival'][i])
            m['salience'][i] += (abs(new[i]) * ow_i - m['salience'][i]) * 0.001
        # the rhythm's activities just updated: pace is their all-time mean
        m['pace'] += (mean(m['activity']) - m['pace']) / (m['steps'] + 1)
        # information
        counts = trace > 0.02
        outside = [ls for ls in live if not ls['imagined']]
        if counts or outside:
            ch = []
            if counts:
                ch += [abs(e) for e in terr[:3]]
            for ls in outside:
                ch += [abs(e) for e in serr[ls['name']]]
            for ls, err in waits:
                if not ls['imagined']:
                    ch += [abs(e) for e in err]
            absorbed = mean(ch)
            if counts:
                self.out['touched'] += 1
                self.out['error'] += mean([abs(e) for e in terr[:3]])
            m['information_fast'] += (absorbed - m['information_fast']) * 0.02
            m['information_slow'] += (absorbed - m['information_slow']) * 0.002
            slow = m['information_slow']
            progress = (slow - m['information_fast']) / slow if slow > 0 else 1
            if progress < 0.03:
                m['unprocessed'] += absorbed
                z = self.nz(row, m['steps'] % n)
                if z is not None:
                    c = m['colored']
                    m['colored'] = min(1, c + (1 - c) * absorbed * (z + 1) / 2 / (n * 75))
        # the field and the clock
        m['field'] = new
        fresh_now = {ls['name']: ls for ls in live}
        for name in names:
            if 'fresh' in senses[name]:
                senses[name]['fresh'] = False
        m['last_tick_at'] = iso(now)
        m['steps'] += 1
        if m.get('movement_reference') is None and movement > 0:
            m['movement_reference'] = movement / (n * 5 + 3 * n * n + 5 * n)
        expression = [self._expr(ow, new, i) for i in range(n)]
        learning = [blame[i] + (new[i] - prev[i]) * 0.35 for i in range(n)]
        care = [iw[i][0] * trace + iw[i][1] * inp[1] + iw[i][2] * inp[2] + touch[i] for i in range(n)]
        signals = {'sensory': sensory, 'attention': att, 'memory': mem, 'association': assoc, 'expression': expression,
                   'learning': learning, 'care': care}
        if not egg:
            self.hue_walk(signals)
        surprise = mean([abs(b) for b in blame])
        usual = m['surprise_mean']
        if row is not None and not dreamt:
            self.suck(now, row, signals, surprise)
        if row is not None:
            self.spark(row, surprise, trace)
            self.wander(row, signals, surprise)
            z = self.nz(row, n - 1)
            if z is not None:
                m['heading'] = wrap(num(m.get('heading')) + z * surprise * 1.2 * (0.5 + m['spark']), TAU)
        self.walk(now, row, new, vigor, ritual, egg)
        if feeling:
            self.feelings(now, row, trace, surprise, usual, pred[0], loud, dt, vigor, fresh_now, dreamt)
            mood = self.mood_now()
        self.felt_step = {'signals': signals, 'dA': dA, 'dM': dM, 'dC': dC, 'surprise': surprise, 'leap': leap,
                          'expected': pred[:3]}
        if self.voice_on:
            self.sing(now, signals, leap, pred[0], mood, vigor, egg)
        self.out['lived'] = s + 1
        if egg:
            inc = (num(m.get('care_ms')) / num(m.get('care_hatch_ms'), 1)) if m.get('simulation') else m['steps'] / 30000
            m['colored'] = max(num(m.get('colored')), min(1, inc) * 0.35)
        # the change
        sim = m.get('simulation')
        step_ms = m.get('step_ms')
        in_time = not fin(step_ms) or step_ms < 160
        if egg and not sim and m['steps'] >= 30000:
            self.out['change'] = 'hatch'
        elif not egg and m['unprocessed'] >= n * 60 and in_time:
            self.out['change'] = 'grow'
        elif n > 12 and m['steps'] % 500 == 0:
            self.out['change'] = 'prune'
        elif not egg and self.plan.get('trying') is not True and trace > 0.02 and m['unprocessed'] - num(m.get('tried_at')) >= n:
            self.out['change'] = 'try'

    def _expr(self, ow, new, i):
        s = 0.0
        for r in range(5):
            s += ow[r][i] * new[i]
        return s

    # -- hearing ---------------------------------------------------------------
    def hear(self, summ):
        m, n = self.m, self.n
        senses, sw = m['senses'], m['sense_weights']
        if summ is None:
            if 'hearing' in senses:
                senses['hearing']['at'] = 0
            return None
        if not isinstance(summ, dict):
            return None
        rng = [(0, 1), (0, 1), (0, 1), (0, 1), (-1, 1), (-1, 1), (0, 1)]
        keys = ['loud', 'pitch', 'voiced', 'bright', 'tonal_x', 'tonal_y', 'beat']
        vals = [clamp(num(summ.get(k)), lo, hi) for k, (lo, hi) in zip(keys, rng)]
        at = num(summ.get('at'))
        senses['hearing'] = {'at': at, 'hold': 600, 'values': vals, 'point': None, 'expect': False}
        if 'hearing' not in sw:
            sw['hearing'] = {'in': [[0.0] * 7 for _ in range(n)], 'out': [[0.0] * n for _ in range(7)]}
        note = summ.get('note')
        if isinstance(note, list) and len(note) == 4:
            nt = [num(x) for x in note]
            mel = [clamp(nt[0], -1, 1), clamp(nt[1], 0, 1), clamp(nt[2], 0, 1), clamp(nt[3], 0, 1)]
            own = clamp(num(summ.get('note_own')), 0, 1)
            op = 1 - 0.7 * own
            sung = [clamp(mel[0] / op, -1, 1), mel[1], mel[2], clamp(mel[3] / op, 0, 1)]
            try:
                k = 12 * math.atanh(sung[0])
                key = rnd(k) if math.isfinite(k) else None
            except ValueError:
                key = None
            old = senses.get('melody') if isinstance(senses.get('melody'), dict) else {}
            book = old.get('book') if isinstance(old.get('book'), dict) else {}
            lh = old.get('last_heard') if isinstance(old.get('last_heard'), dict) else None
            if lh is not None and fin(lh.get('key')) and fin(lh.get('at')) and key is not None and \
                    math.exp(-max(0.0, at - lh['at']) / 600) > 0.02:
                lc = m.get('last_contact') if isinstance(m.get('last_contact'), dict) else {}
                rate = RATE * ((1 - own) + own * math.exp(-max(0.0, at - num(lc.get('at'))) / 4200))
                rk = str(int(lh['key']))
                row = book.setdefault(rk, {})
                for kk in sorted(row.keys(), key=float):
                    row[kk]['weight'] *= (1 - rate)
                e = row.setdefault(str(key), {'weight': 0, 'note': list(sung)})
                e['weight'] += rate
                e['note'] = [x + (t - x) * rate for x, t in zip(e['note'], sung)]
            senses['melody'] = {'at': at, 'hold': 600, 'values': mel, 'point': None, 'expect': True, 'fresh': True, 'leap': 0,
                                'own': own, 'scale': 12, 'key': key,
                                'last_heard': {'key': key, 'at': at} if key is not None else None, 'book': book}
        return vals[0] if fin(summ.get('loud')) else None

    # -- imagined pieces -------------------------------------------------------
    def imagine(self, s, now, row, prev, names, mood, ritual, dreamt):
        m, n = self.m, self.n
        senses, sw = m['senses'], m['sense_weights']
        leap = None
        k = -1
        for name in names:
            se = senses[name]
            w = sw.get(name)
            if se.get('expect') is not True or not isinstance(w, dict) or 'next' not in w or 'arrival' not in w:
                continue
            k += 1
            slot = k % n
            z = self.nz(row, slot)
            if z is None:
                continue
            chance = math.tanh(dot(w['arrival'], prev))
            dice = (z + 1) / 2
            cared = max(self.interest(w), ritual)
            urged = dice < chance * cared
            imagined = se.get('dreamt') is True
            otr = 0.0 if imagined else trace_of(se, now)
            occupying = 0.0 if imagined else otr * (1 - num(se.get('own'))) * cared
            occupied = occupying > 0.02
            vals = se.get('values') if isinstance(se.get('values'), list) else []
            th = se.get('thought')
            held = isinstance(th, dict) and isinstance(th.get('values'), list) and len(th['values']) == len(vals) and \
                all(fin(x) for x in th['values']) and (th.get('key') is None or fin(th.get('key')))
            if not urged and not (held and not occupied):
                continue
            from_exp = False
            if held and not occupied:
                piece = [float(x) for x in th['values']]
                pkey = th.get('key')
            else:
                piece = [math.tanh(dot(w['next'][v], prev)) for v in range(len(vals))]
                pkey = None
                from_exp = True
                book = se.get('book') if isinstance(se.get('book'), dict) else None
                cur = se.get('key')
                other = self.nz(row, n - 1 - slot)
                if book is not None and fin(cur) and str(int(cur)) in book and other is not None:
                    brow = book[str(int(cur))]
                    drawn = (other + 1) / 2
                    pick = drawn * (1 - 0.5 * mood['sadness'])
                    chosen = None
                    acc = 0.0
                    for kk in sorted(brow.keys(), key=float):
                        acc += num(brow[kk].get('weight'))
                        if acc > pick:
                            chosen = kk
                            break
                    if mood['anger'] > 0 and str(int(cur)) in brow and dice < 0.6 * mood['anger']:
                        chosen = str(int(cur))
                    if drawn < 0.25 * mood['joy']:
                        chosen = None
                    if chosen is not None:
                        piece = [float(x) for x in brow[chosen]['note']]
                        pkey = int(float(chosen))
                        from_exp = False
                if from_exp and book is not None and fin(se.get('leap')) and fin(se.get('scale')):
                    li = int(se['leap'])
                    try:
                        kv = se['scale'] * math.atanh(piece[li])
                        pkey = rnd(kv) if math.isfinite(kv) else None
                    except ValueError:
                        pkey = None
            if occupied:
                se['thought'] = {'values': piece, 'key': pkey}
                continue
            se.pop('thought', None)
            if fin(se.get('leap')) and not dreamt and leap is None:
                leap = piece[int(se['leap'])]
            if not imagined and trace_of(se, now) > 0.02:
                continue
            if 'book' in se:
                se['key'] = pkey
            se['values'] = piece
            se['at'] = now
            se['fresh'] = True
            se['dreamt'] = True
            self.out['dreamed'] += 1
            if fin(se.get('leap')):
                self.out['imagined'].append([s, name, piece[int(se['leap'])]])
        return leap

    def interest(self, w):
        h = w.get('heard')
        now, usual = (h[0], h[1]) if isinstance(h, list) and len(h) == 2 and fin(h[0]) and fin(h[1]) else (0.0, 0.0)
        return abs(now - usual) / (now + usual) if now + usual > 0 else 0.0

    def windows(self, names, now, waits, dreamt):
        m = self.m
        senses, sw = m['senses'], m['sense_weights']
        outside = {ls['name']: err for ls, err in waits if not ls['imagined']}
        for name in names:
            se = senses[name]
            w = sw.get(name)
            if se.get('expect') is not True or not isinstance(w, dict) or 'next' not in w:
                continue
            h = w.get('heard')
            hn, hu = (h[0], h[1]) if isinstance(h, list) and len(h) == 2 and fin(h[0]) and fin(h[1]) else (0.0, 0.0)
            if name in outside:
                news = mean([abs(e) for e in outside[name]])
                outward = 1 - num(se.get('own'))
                hn += (news - hn) * 0.02 * outward
                hu += (news - hu) * 0.002 * outward
            else:
                sounds = se.get('dreamt') is not True and trace_of(se, now) > 0.02
                if not sounds:
                    hu *= (1 - 0.002)
            w['heard'] = [hn, hu]

    # -- sleep and feelings ----------------------------------------------------
    def sleep_step(self, now):
        m = self.m
        if not self.sleep_whole(m.get('sleep')):
            m['sleep'] = {'v': 1, 'mode': 'awake', 'debt': 0, 'since': 0, 'woke': 0, 'life_s': 0, 'seq': 0, 'dream_next': 90,
                          'dream': None, 'episodes': [], 'dreams': [], 'keys': []}
        sl = m['sleep']
        if not self.emotion_whole(m.get('emotion')):
            m['emotion'] = {'v': 1, 'comfort': 0, 'startle': 0, 'frustration': 0, 'missing': 0, 'arousal': 0.4, 'agency': 0.5,
                            'agency_seen': 0, 'state': 'neutral', 'candidate': 'neutral', 'candidate_s': 0, 'intensity': 0,
                            'temper': self.temper(), 'loud_habit': 0}
        last = iso_ms(m.get('last_tick_at'))
        dt = 0.16 if last is None else clamp((now - last) / 1000, 0.0, 15.0)
        sl['life_s'] += dt
        vigor = 0.15 if sl['mode'] == 'asleep' else 1 - 0.85 * smooth(0.45, 0.97, sl['debt'])
        mood = self.mood_now()
        ritual = 0.0
        dr = sl.get('dream')
        if sl['mode'] == 'asleep' and isinstance(dr, dict):
            mel = m['senses'].get('melody')
            if isinstance(mel, dict) and isinstance(mel.get('book'), dict) and dr.get('keys'):
                mel['key'] = dr['keys'][dr['beat'] % len(dr['keys'])]
                dr['beat'] += 1
        return dt, vigor, mood, ritual

    @staticmethod
    def emotion_whole(e):
        if not isinstance(e, dict) or e.get('v') != 1:
            return False
        for k in ('comfort', 'startle', 'frustration', 'missing', 'arousal', 'agency', 'intensity'):
            if not (fin(e.get(k)) and 0 <= e[k] <= 1):
                return False
        names = MOODS + ['neutral']
        t = e.get('temper')
        return fin(e.get('agency_seen')) and fin(e.get('candidate_s')) and fin(e.get('loud_habit')) and e.get('state') in names and \
            e.get('candidate') in names and isinstance(t, list) and len(t) == 4 and all(fin(x) for x in t)

    @staticmethod
    def sleep_whole(sl):
        if not isinstance(sl, dict) or sl.get('v') != 1 or sl.get('mode') not in ('awake', 'asleep'):
            return False
        if not (fin(sl.get('debt')) and 0 <= sl['debt'] <= 1) or not fin(sl.get('life_s')):
            return False
        eps, keys = sl.get('episodes'), sl.get('keys')
        if not isinstance(eps, list) or not isinstance(sl.get('dreams'), list) or not isinstance(keys, list):
            return False
        for ep in eps:
            if not (isinstance(ep, dict) and isinstance(ep.get('id'), str) and fin(ep.get('life_s')) and isinstance(ep.get('mood'), dict)
                    and fin(ep['mood'].get('intensity')) and isinstance(ep.get('keys'), list) and isinstance(ep.get('hues'), list)):
                return False
        return all(fin(k) for k in keys)

    def end_dream(self, how):
        sl = self.m['sleep']
        dr = sl['dream']
        rep = {'dream_id': dr['id'], 'origin': 'dream', 'source_episode_ids': dr['sources'], 'dream_sequence': dr['seq'],
               'transform_profile': 'degrade_v1', 'emotion_before': dr['before'], 'emotion_after': self.m['emotion']['state'],
               'completion': how}
        sl['dreams'] = (sl['dreams'] + [rep])[-16:]
        sl['dream'] = None
        sl['dream_next'] = sl['life_s'] + 90

    def feelings(self, now, row, trace, surprise, usual, expected, loud, dt, vigor, live, dreamt):
        m, n = self.m, self.n
        e, sl = m['emotion'], m['sleep']
        asleep = sl['mode'] == 'asleep'
        ratio = surprise / usual if surprise > 0 and usual > 0 else 1
        jolt = 0.0
        if not asleep and loud is not None:
            jump = clamp((loud - 2 * e['loud_habit'] - 0.1) / 0.4, 0, 1)
            jolt = jump * (0.5 + 0.5 * clamp(math.log(ratio), 0, 1))
            e['loud_habit'] = follow(e['loud_habit'], loud, 20, 20, dt)
        wanted = m['motor_want']
        tried = min(1, wanted)
        missed = min(1, m['motor_missed'] / (wanted * wanted * 0.36 + 0.05))
        fseen = 0.0 if asleep else tried * missed * vigor
        mseen = max(0.0, expected - trace)
        e['comfort'] = follow(e['comfort'], trace, 0.8, 12, dt)
        e['startle'] = follow(e['startle'], jolt, 0.3, 6, dt)
        e['frustration'] = follow(e['frustration'], fseen, 2.5, 15, dt)
        e['missing'] = follow(e['missing'], mseen, 20, 30, dt)
        e['arousal'] = follow(e['arousal'], max(m['spark'], e['startle']), 0.6, 10, dt)
        if not asleep and tried > 0.2:
            e['agency'] = follow(e['agency'], 1 - missed, 30, 30, dt)
            e['agency_seen'] += dt * tried
        sure = min(1, e['agency_seen'] / 60)
        eff = 0.5 + (e['agency'] - 0.5) * sure
        t = e['temper']
        lean = {'joy': e['comfort'] * (1 - e['startle']) * (1 - e['frustration']) * t[0],
                'anger': e['frustration'] * e['arousal'] * eff * (1 - e['startle']) * t[1],
                'sadness': e['missing'] * (1 - e['arousal']) * (1 - e['startle']) * t[2],
                'fear': e['startle'] * (0.5 + 0.5 * e['arousal']) * (1 - 0.5 * eff) * t[3]}
        cand, best = 'neutral', 0.12
        for k in MOODS:
            if lean[k] > best:
                cand, best = k, lean[k]
        if cand == e['candidate']:
            e['candidate_s'] += dt
        else:
            e['candidate'] = cand
            e['candidate_s'] = 0
        changed = False
        st = e['state']
        if cand != st and e['candidate_s'] >= (0.2 if cand == 'fear' else 1):
            if st == 'neutral' or cand == 'neutral' or lean[cand] > lean[st] + 0.06:
                e['state'] = cand
                changed = True
        sl_lean = 0.0 if e['state'] == 'neutral' else lean[e['state']]
        e['intensity'] = follow(e['intensity'], min(1, sl_lean), 0.5, 8, dt)
        if asleep:
            sl['debt'] = max(0.0, sl['debt'] - dt / 1500)
        else:
            sl['debt'] = min(1.0, sl['debt'] + dt / 9000 * (1 + 0.4 * e['arousal'] + 0.4 * m['motor_effort']))
        # the organs' advance is outside this model's members
        egg = m.get('stage') == 'egg'
        if not asleep:
            alert = e['intensity'] if e['state'] == 'fear' else 0
            if not egg and (sl['debt'] >= 0.97 or (sl['debt'] >= 0.78 and alert < sl['debt'] - 0.5 and now - num(sl.get('woke')) >= 180000)):
                sl['mode'] = 'asleep'
                sl['since'] = now
                sl['dream_next'] = sl['life_s'] + 90
        elif sl['debt'] <= 0.1:
            sl['mode'] = 'awake'
            sl['woke'] = now
            if isinstance(sl.get('dream'), dict):
                self.end_dream('done')
        if sl['mode'] == 'asleep':
            dr = sl.get('dream')
            if isinstance(dr, dict):
                dr['spent_s'] += dt
                if dr['spent_s'] >= dr['length_s']:
                    self.end_dream('done')
            elif sl['episodes'] and sl['life_s'] >= sl['dream_next']:
                z = self.nz(row, 2 % n)
                if z is not None and (z + 1) / 2 < dt / 180:
                    self.begin_dream(row)
            return
        mel = live.get('melody')
        if mel is not None and not mel['imagined'] and mel['fresh'] and fin(mel['se'].get('key')) and num(mel['se'].get('own')) <= 0.5:
            sl['keys'] = (sl['keys'] + [mel['se']['key']])[-6:]
        eps = sl['episodes']
        last = eps[-1] if eps else None
        since = sl['life_s'] - last['life_s'] if last else math.inf
        rec = (changed and e['intensity'] > 0.3) or (trace > 0.6 and trace > e['comfort'] + 0.2) or \
            (e['intensity'] > 0.5 and since > 120)
        if rec and since >= 10:
            sl['seq'] += 1
            hues = []
            sight = m['senses'].get('sight')
            if isinstance(sight, dict) and trace_of(sight, now) > 0.02 and isinstance(sight.get('colors'), list):
                hues = [rnd(num(c.get('hue'))) for c in sight['colors'][:3]]
            eps.append({'id': 'e%d' % sl['seq'], 'life_s': rnd(sl['life_s']),
                        'mood': {'state': e['state'], 'intensity': fixed(e['intensity'], 2)}, 'keys': list(sl['keys']),
                        'hues': hues, 'touch': 1 if trace > 0.3 else 0})
            if len(eps) > 32:
                worst, wv = 0, None
                for i, ep in enumerate(eps[:-1]):
                    v = ep['mood']['intensity'] + math.exp(-(sl['life_s'] - ep['life_s']) / 7200)
                    if wv is None or v < wv:
                        worst, wv = i, v
                eps.pop(worst)

    def begin_dream(self, row):
        m, n = self.m, self.n
        sl, e = m['sleep'], m['emotion']
        z = lambda slot: num(self.nz(row, slot))
        left = list(range(len(sl['episodes'])))
        chosen = []
        for d in range(3):
            if not left:
                break
            ws = []
            for c in left:
                ep = sl['episodes'][c]
                age = sl['life_s'] - ep['life_s']
                ws.append(0.15 + 0.5 * math.exp(-age / 7200) +
                          0.6 * (ep['mood']['intensity'] + (0.3 if ep['mood']['state'] == e['state'] else 0)))
            aim = (z((d * 5 + 3) % n) + 1) / 2 * sum(ws)
            acc, pick = 0.0, len(left) - 1
            for i, wv in enumerate(ws):
                acc += wv
                if acc > aim:
                    pick = i
                    break
            chosen.append(left.pop(pick))
        keys, hues = [], []
        for c in chosen:
            ep = sl['episodes'][c]
            for k, key in enumerate(ep['keys']):
                if (z((c * 7 + k) % n) + 1) / 2 >= 0.35:
                    keys.append(2 * rnd(key / 2))
        for c in chosen:
            for h in sl['episodes'][c]['hues']:
                if len(hues) < 3:
                    hues.append(30 * rnd(h / 30))
        if keys:
            turn = math.floor((z((n - 2 + n) % n) + 1) / 2 * len(keys))
            keys = keys[turn:] + keys[:turn]
        strong = max(chosen, key=lambda c: (sl['episodes'][c]['mood']['intensity'], -chosen.index(c)))
        sep = sl['episodes'][strong]
        sl['seq'] += 1
        sl['dream'] = {'id': 'd%d' % sl['seq'], 'seq': sl['seq'], 'sources': [sl['episodes'][c]['id'] for c in chosen], 'keys': keys,
                       'hues': hues, 'mood': {'state': sep['mood']['state'], 'strength': 0.6 * sep['mood']['intensity']},
                       'beat': 0, 'spent_s': 0, 'length_s': 20 + 40 * (z(1 % n) + 1) / 2, 'before': e['state']}

    # -- expression ------------------------------------------------------------
    def hue_walk(self, signals):
        m = self.m
        tones = m['body']['tones']
        rate = (0.5 + m['spark']) / 135000
        for i, ne in enumerate(m['neurons'][:self.n]):
            hue = ne.get('hue')
            if not fin(hue):
                continue
            vx = vy = tot = 0.0
            for p, name in enumerate(PARTS):
                sig = math.tanh(signals[name][i] * 3.6)
                st = abs(sig) * PART_W[p]
                h = tones[p][0] if sig >= 0 else tones[p][1]
                vx += math.cos(math.radians(h)) * st
                vy += math.sin(math.radians(h)) * st
                tot += st
            if tot > 0.001:
                agree = math.hypot(vx, vy) / tot
                mix = math.degrees(math.atan2(vy, vx))
                gap = short_way(hue, mix)
                ne['hue'] = fixed(wrap(hue + gap * rate * agree, 360), 6)

    def suck(self, now, row, signals, surprise):
        m, n = self.m, self.n
        sight = m['senses'].get('sight')
        if not isinstance(sight, dict) or not isinstance(sight.get('colors'), list) or not sight['colors']:
            return
        tr = trace_of(sight, now)
        if tr <= 0.02:
            return
        cols = sight['colors']
        total = sum(num(c.get('weight')) for c in cols)
        if not total > 0:
            return
        body = m['body']
        tones = body['tones']
        stir = min(1, surprise / 0.05)
        for p, name in enumerate(PARTS):
            alive = min(1, mean([abs(x) for x in signals[name]]))
            chance = 0.75 * tr * stir * alive
            for side in range(2):
                own = self.nz(row, (2 * p + side) % n)
                near = self.nz(row, (2 * p + side + 1) % n)
                if own is None or near is None:
                    continue
                dice = (own + 1) / 2 + (near + 1) / 512
                if not dice < chance:
                    continue
                pick = dice / chance * total
                col = cols[-1]
                for c in cols:
                    if num(c.get('weight')) > pick:
                        col = c
                        break
                    pick -= num(c.get('weight'))
                t = tones[p][side]
                tones[p][side] = wrap(t + short_way(t, num(col.get('hue'))) * 0.12, 360)
                sat_t = min(100, max(50, 60 + num(col.get('saturation')) * 38))
                shine_t = min(10, max(-10, (num(col.get('lightness')) - 0.5) * 14))
                body['saturation'] += (sat_t - body['saturation']) * 0.12 / 14
                body['shine'] += (shine_t - body['shine']) * 0.12 / 14

    def spark(self, row, surprise, trace):
        m = self.m
        mm = m['surprise_mean']
        m['surprise_mean'] += (surprise - mm) * 0.01
        startled = clamp(math.log(surprise / mm), -1, 1) if surprise > 0 and mm > 0 else 0.0
        z0 = self.nz(row, 0)
        h = shash(z0, 0.5) if z0 is not None else 0.0
        sp = m['spark']
        m['spark'] = clamp(sp + startled * 0.006 + h * 0.012 + (0.4 - sp) * 0.003 + trace * 0.003, 0, 1)

    def wander(self, row, signals, surprise):
        m = self.m
        tones = m['body']['tones']
        L = len(row)
        for p, name in enumerate(PARTS):
            alive = mean([abs(x) for x in signals[name]])
            chance = surprise * alive * 0.05 * (0.5 + m['spark'])
            for side in range(2):
                slot = (2 * p + side) % L
                z = row[slot]
                o = row[L - 1 - slot]
                if z is not None and (z + 1) / 2 < chance and o is not None:
                    tones[p][side] = wrap(tones[p][side] + o * 3, 360)
        flat = [tones[p][side] for p in range(7) for side in range(2)]
        width = 360 / 14
        moved = []
        for a, t in enumerate(flat):
            best, bd, bg = None, None, 0.0
            for b, u in enumerate(flat):
                if b == a:
                    continue
                g = short_way(t, u)
                if bd is None or abs(g) < bd:
                    best, bd, bg = b, abs(g), g
            nt = t
            if bd is not None and bd < width:
                away = -1.0 if bg > 0 else 1.0 if bg < 0 else (-1.0 if a < best else 1.0)
                nt = wrap(t + away * (1 - bd / width) * 0.06 * (0.3 + m['spark']), 360)
            moved.append(nt)
        for p in range(7):
            tones[p][0], tones[p][1] = moved[2 * p], moved[2 * p + 1]

    def sides(self):
        """Each neuron's unit direction from the body's centre (0, 0 at the centre)."""
        n = self.n
        nodes = self.m['geometry']['nodes']
        cxm = mean([num(nd.get('x')) for nd in nodes[:n]])
        cym = mean([num(nd.get('y')) for nd in nodes[:n]])
        sides = []
        for i in range(n):
            dx, dy = num(nodes[i].get('x')) - cxm, num(nodes[i].get('y')) - cym
            ln = math.hypot(dx, dy)
            sides.append((dx / ln, dy / ln) if ln > 0 else (0.0, 0.0))
        return sides

    def walk(self, now, row, act, vigor, ritual, egg):
        m, n = self.m, self.n
        sides = self.sides()
        ow = m['output_weights']
        wx, wy = math.tanh(dot(ow[1], act)), math.tanh(dot(ow[2], act))
        prey = m['senses'].get('prey')
        pw = m['sense_weights'].get('prey')
        if isinstance(prey, dict) and isinstance(pw, dict) and 'next' in pw:
            near = math.exp(-(now - num(prey.get('at'))) / num(prey.get('hold'), 1))
            if num(prey.get('at')) != 0 and near > 0:
                wx += near * math.tanh(dot(pw['next'][1], act))
                wy += near * math.tanh(dot(pw['next'][2], act))
        sp = m['spark']
        hd = num(m.get('heading'))
        wx += math.cos(hd) * sp * sp * 0.55
        wy += math.sin(hd) * sp * sp * 0.55
        sc = vigor * (1 - ritual)
        wx, wy = wx * sc, wy * sc
        explore = (0.12 + 0.45 * sp) * vigor if row is not None else 0.0
        motor = m.get('motor')
        if not (isinstance(motor, list) and len(motor) == n and all(isinstance(r, list) and len(r) == 3 and all(fin(x) for x in r) for r in motor)):
            motor = m['motor'] = [[0.0, 0.0, 0.0] for _ in range(n)]
        kicks, strokes = [], []
        for i in range(n):
            z = self.nz(row, i)
            kick = explore * shash(z, i + 1) if z is not None else 0.0
            kicks.append(kick)
            strokes.append(math.tanh(motor[i][0] * wx + motor[i][1] * wy + motor[i][2] * act[i] + kick))
        gx = mean([strokes[i] * sides[i][0] for i in range(n)])
        gy = mean([strokes[i] * sides[i][1] for i in range(n)])
        effort = mean([x * x for x in strokes])
        missed = (gx - 0.6 * wx) ** 2 + (gy - 0.6 * wy) ** 2
        m['motor_want'] = math.hypot(wx, wy)
        m['motor_missed'] = missed
        m['motor_effort'] = effort
        reward = -missed * 10 - 0.02 * effort
        better = reward - m['motor_base']
        m['motor_base'] += better * 0.05
        if row is not None:
            learn = 3 * math.sqrt(n / 12) * (0.5 if egg else 1) * better
            for i in range(n):
                credit = learn * kicks[i] * (1 - strokes[i] * strokes[i])
                w = motor[i]
                w[0] = w[0] * RET + credit * wx
                w[1] = w[1] * RET + credit * wy
                w[2] = w[2] * RET + credit * act[i]
        m['stroke'] = strokes
        m['gait'] = wrap(m['gait'] + TAU * (0.3 + 0.7 * sp) * 0.16, TAU)

    def sing(self, now, signals, leap, expected, mood, vigor, egg):
        m, n = self.m, self.n
        v = m.setdefault('voice', {})
        cords = v.setdefault('cords', [])
        # the tree keeps a record of every neuron ever born, pruned ones too
        tree = len(m['neurons']) if isinstance(m.get('neurons'), list) else n
        want = 0 if egg else 1 + math.floor((tree - 12) / 8)
        step_ms = m.get('step_ms')
        in_time = not fin(step_ms) or step_ms < 160
        while len(cords) < want and (not cords or in_time):
            cords.append([])
        for c, cord in enumerate(cords):
            if len(cord) < 7:
                cord.extend(cord_rows(m.get('identity', ''), c)[len(cord):])
        v['leap'] = leap if fin(leap) else None
        if not cords:
            v['sung'] = []
            v['leap'] = None
            self.out['voiced'].append([leap, None])
            return
        lc = m.get('last_contact') if isinstance(m.get('last_contact'), dict) else {}
        warmth = math.exp(-max(0.0, now - num(lc.get('at'))) / 4200)
        inputs = [math.tanh(mean(signals[p]) * 3) for p in PARTS] + [math.tanh(mean(m['field']) * 3), warmth, 1.0]
        longing = max(0.0, expected - warmth)
        own_pace = math.sqrt(0.0625 * m['pace'])
        k = len(cords)
        spent = v.get('spent') if isinstance(v.get('spent'), list) else []
        breath = v.get('breath') if isinstance(v.get('breath'), list) else []
        spent = [num(spent[c]) if c < len(spent) and fin(spent[c]) else 0.0 for c in range(k)]
        breath = [num(breath[c]) if c < len(breath) and fin(breath[c]) else 1.0 for c in range(k)]
        shaped = v.get('shaped')
        if not (isinstance(shaped, list) and len(shaped) == k and all(isinstance(r, list) and len(r) == 7 and all(fin(x) for x in r) for r in shaped)):
            shaped = [[0.0] * 7 for _ in range(k)]
        sung = []
        for c, cord in enumerate(cords):
            outs = []
            for r in range(7):
                x = dot(cord[r], inputs)
                if r == 4:
                    x += warmth * 2.5 + (breath[c] * 2.5 if fin(leap) else 0) + longing * 2.5 - 0.8
                outs.append(1 / (1 + math.exp(-x)))
            j, a, sa, f = mood['joy'], mood['anger'], mood['sadness'], mood['fear']
            em = list(outs)
            em[0] += 0.06 * j - 0.08 * sa + 0.09 * f
            em[1] += 0.1 * j + 0.15 * a - 0.12 * sa
            em[2] += 0.2 * a + 0.1 * f
            em[3] += 0.15 * j + 0.1 * a - 0.15 * sa + 0.2 * f
            em[6] += 0.1 * j - 0.1 * f
            em = [clamp(x, 0, 1) for x in em]
            if em[4] > 0.55:
                em[4] = min(1, 0.55 + (em[4] - 0.55) * (1 + 0.12 * j + 0.15 * a - 0.25 * sa - 0.1 * f) * vigor)
            audible = max(0.0, em[4] - 0.55) / 0.45
            spent[c] += (audible * audible - spent[c]) * 0.005
            if own_pace + spent[c] != 0:
                breath[c] = min(1, breath[c] * math.exp(0.02 * (own_pace - spent[c]) / (own_pace + spent[c])))
            for r in range(7):
                off = 1 - outs[r] if r == 4 else outs[r] - 0.5
                pull = warmth * off
                firm = 1 / (1 + shaped[c][r])
                shaped[c][r] += pull * pull
                cord[r] = [w * (1 - 0.0005 * firm) + 0.02 * pull * firm * x for w, x in zip(cord[r], inputs)]
            sung.append(em)
        v['sung'] = sung
        v['spent'] = spent
        v['breath'] = breath
        v['shaped'] = shaped
        loudest = max(e[4] for e in sung)
        self.out['voiced'].append([v['leap'], loudest])
        self.out['sung'] = sung
        self.out['leap'] = v['leap']

    # -- the body's form -------------------------------------------------------
    def form(self, felt):
        m, n = self.m, self.n
        field = m['field']
        body = m['body']
        tones = body['tones']
        pairs = [(l, r) for l in range(n) for r in range(l + 1, n)]
        sig = (felt or {}).get('signals') or {}
        parts = []
        for name in PARTS:
            xs = sig.get(name) if isinstance(sig.get(name), list) else []
            parts.append([num(xs[i]) if i < len(xs) else 0.0 for i in range(n)])
        turned = (felt or {}).get('turned')
        if not (isinstance(turned, list) and len(turned) == len(pairs)):
            turned = [0.0] * len(pairs)
        tone12 = [tones[p] for p in (0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 6, 5)]
        gait = num(m.get('gait'))
        power = (1 + math.cos(gait)) / 2
        shove = 0.4 + 1.2 * power
        fold = (1 - power) * 0.6
        sides = self.sides()
        mood = self.mood_now()
        joy, anger, sad, fear = mood['joy'], mood['anger'], mood['sadness'], mood['fear']
        sl = m.get('sleep') if isinstance(m.get('sleep'), dict) else {}
        asleep = sl.get('mode') == 'asleep'
        sleepy = 1.0 if asleep else smooth(0.45, 0.97, num(sl.get('debt')))
        curl = 0.18 if asleep else 0.0
        openness = 0.22 * joy - 0.12 * sad - 0.28 * fear + 0.04 * anger - curl
        shake = 0.07 * fear
        jerk = 1 + 0.5 * anger
        slow = 1 - 0.5 * sleepy
        last = iso_ms(m.get('last_tick_at'))
        last = 0 if last is None else last
        hc = m.get('hearing_contour') if isinstance(m.get('hearing_contour'), dict) else None
        wave = None
        if hc is not None and fin(hc.get('at')) and all(fin(hc.get(k)) for k in ('pitch', 'bend', 'envelope')):
            age = last - hc['at']
            if 0 <= age < 600:
                wave = (min(0.6, max(0.0, hc['envelope']) * 2) * math.exp(-age / 600), hc['pitch'], hc['bend'])
        bite = None
        food = m['senses'].get('food') if isinstance(m.get('senses'), dict) else None
        if isinstance(food, dict) and isinstance(food.get('point'), dict) and fin(food.get('at')):
            age = last - food['at']
            if 0 <= age < 700:
                bite = (0.4 * (1 - age / 700), num(food['point'].get('x')), num(food['point'].get('y')))
        strokes = m.get('stroke') if isinstance(m.get('stroke'), list) else []
        push, off = [], []
        for i in range(n):
            o = sides[i]
            st = num(strokes[i]) if i < len(strokes) else 0.0
            push.append((st * o[0] * shove * jerk, st * o[1] * shove * jerk))
            tremble = math.sin(gait * 9 + i * 2.4) * shake
            swell = field[i] * 0.5 * slow - abs(st) * fold + openness + tremble
            ox, oy = o[0] * swell, o[1] * swell
            if wave is not None:
                ph = i * 2 * math.pi / n + wave[1] * 0.3
                ox += math.sin(ph) * wave[0]
                oy += math.cos(ph) * wave[0] + wave[2] * wave[0] * o[1]
            if bite is not None:
                k = max(0.0, o[0] * bite[1] + o[1] * bite[2]) * bite[0]
                ox += bite[1] * k
                oy += bite[2] * k
            off.append((ox, oy))
        mx, my = mean([o[0] for o in off]), mean([o[1] for o in off])
        drive = []
        for i in range(n):
            drive.append(fixed(math.tanh(push[i][0] + off[i][0] - mx), 4))
            drive.append(fixed(math.tanh(push[i][1] + off[i][1] - my), 4))
        A, M, C = m['attention_weights'], m['coupling'], m['consolidation_weights']
        aff = lambda l, r: abs((A[l][r] + A[r][l]) * 4.4 + (M[l][r] + M[r][l]) * 5.6 + (C[l][r] + C[r][l]) * 4.8) / 2
        peaks = [max([0.01] + [aff(l, r) for r in range(n) if r != l]) for l in range(n)]
        # the tree
        units = list(m['units'])
        living = set(units)
        recs = {ne.get('id'): ne for ne in m.get('neurons', []) if isinstance(ne, dict)}
        holder = {}
        for u in units:
            ne = recs.get(u)
            h = None
            for _ in range(4096):
                ps = ne.get('parents') if isinstance(ne, dict) else None
                p = ps[0] if isinstance(ps, list) and ps else None
                if p not in recs or isinstance(p, bool):
                    break
                if p in living:
                    h = p
                    break
                ne = recs[p]
            holder[u] = h
        pos = {u: i for i, u in enumerate(units)}
        links = {i: set() for i in range(n)}
        branch = set()
        for u, h in holder.items():
            if h is not None and h != u:
                a, b = pos[u], pos[h]
                links[a].add(b)
                links[b].add(a)
                branch.add((min(a, b), max(a, b)))
        roots = sorted([u for u in units if holder[u] is None])
        circle = set()
        if len(roots) == 2:
            circle.add(tuple(sorted((pos[roots[0]], pos[roots[1]]))))
        elif len(roots) > 2:
            for k in range(len(roots)):
                circle.add(tuple(sorted((pos[roots[k]], pos[roots[(k + 1) % len(roots)]]))))
        for a, b in circle:
            links[a].add(b)
            links[b].add(a)

        def bfs(starts):
            dist = {s0: 0 for s0 in starts}
            q = list(starts)
            while q:
                x = q.pop(0)
                for y in sorted(links[x]):
                    if y not in dist:
                        dist[y] = dist[x] + 1
                        q.append(y)
            return dist
        hops = []
        for l in range(n):
            d = bfs([l])
            hops.append([d.get(r, n) for r in range(n)])
        dr = bfs([pos[r] for r in roots]) if roots else {}
        depth = [dr.get(i, 0) for i in range(n)]
        base_hue = []
        for i, u in enumerate(units):
            h = recs.get(u, {}).get('hue')
            base_hue.append(h if fin(h) else tones[i % 7][0])
        grown = clamp((len(recs) - 24) / 96, 0, 1)
        dream = sl.get('dream') if asleep and isinstance(sl.get('dream'), dict) else None
        dhues = dream.get('hues') if dream and isinstance(dream.get('hues'), list) else []
        dstrength = min(1, 0.4 + num((dream or {}).get('mood', {}).get('strength'))) if dream else 0.0
        dclock = num((dream or {}).get('spent_s')) * 1.6
        bopen = clamp(1 + 0.35 * joy - 0.22 * sad - 0.3 * fear + 0.06 * anger - curl, 0.55, 1.5)
        shiver = 0.08 * fear
        f_stiff = 1 + 0.8 * anger + 0.25 * fear
        f_flow = max(0.15, 1 + 0.6 * joy - 0.5 * sad - 0.65 * sleepy)
        f_bend = 1 - 0.5 * anger
        f_spread = max(0.4, 1 + 0.25 * joy - 0.3 * sad - 0.2 * fear)
        f_light = 10 * joy - 14 * sad + 5 * fear - 16 * sleepy
        TW = [0.9, 1.05, 1.15, 1.05, 0.9, 1.25, 0.85, 1.05, 1.15, 1.05, 0.85, 1.25]
        out = {k: [] for k in ('rest', 'stiffness', 'flow', 'bend', 'spread', 'activity', 'pulse', 'hue', 'lightness', 'opacity', 'accent')}
        for pi, (l, r) in enumerate(pairs):
            hop = max(1, hops[l][r])
            pv = [(parts[p][l] + parts[p][r]) / 2 for p in range(7)]
            care, learning = pv[6], pv[5]
            att = (A[l][r] + A[r][l]) / 2
            mem = (M[l][r] + M[r][l]) / 2
            asc = (C[l][r] + C[r][l]) / 2
            shared = field[l] * field[r]
            lean = att * 4.4 + mem * 5.6 + asc * 4.8 + shared * 1.6
            affinity = abs(att * 4.4 + mem * 5.6 + asc * 4.8)
            relative = min(1, affinity / min(peaks[l], peaks[r]))
            structure = 0.01 + 0.99 * relative ** 6
            relation = math.tanh(lean)
            bond = abs(relation)
            moved = num(turned[pi])
            beat = math.tanh(abs(moved) * 180)
            live = math.tanh((abs(field[l]) + abs(field[r])) * 2.8 + abs(care) * 0.8 + abs(learning) * 0.6 + beat * 0.7)
            sgn = lambda x: 1.0 if x > 0 else -1.0 if x < 0 else 0.0
            direction = sgn(relation) if relation != 0 else sgn(moved)
            strength = math.tanh(abs(att) * 2 + abs(mem) * 2.2 + abs(asc) * 2)
            rest = (0.052 + (1 - relation) * 0.057) * hop * bopen
            if shiver > 0:
                rest *= 1 + shiver * math.sin(gait * 9 + pi * 2.4)
            out['rest'].append(rest)
            out['stiffness'].append((2.6 + bond * 3.8) * (0.3 + 0.7 * structure) / (hop * hop) * f_stiff)
            out['flow'].append(direction * live * (0.14 + bond * 0.72 + beat * 0.2) * num(body.get('speed'), 1) * f_flow)
            out['bend'].append((att * 0.075 + mem * 0.065 - asc * 0.055) * num(body.get('bend'), 1) * f_bend)
            out['spread'].append((0.0025 + live * 0.027 + strength * 0.012) * num(body.get('thickness'), 1) * f_spread)
            out['activity'].append(live)
            out['pulse'].append(min(1, beat + 0.6 * anger * live))
            vals = pv + [att, mem, asc, care, learning + moved * 24]
            vx = vy = tot = 0.0
            for t, v in enumerate(vals):
                sg = math.tanh(v * 3.6)
                st = abs(sg) * TW[t]
                h = tone12[t][0] if sg >= 0 else tone12[t][1]
                vx += math.cos(math.radians(h)) * st
                vy += math.sin(math.radians(h)) * st
                tot += st
            bx = math.cos(math.radians(base_hue[l])) + math.cos(math.radians(base_hue[r]))
            by = math.sin(math.radians(base_hue[l])) + math.sin(math.radians(base_hue[r]))
            base = math.degrees(math.atan2(by, bx))
            if dream is not None and dhues:
                pull = dhues[(depth[l] + depth[r]) % len(dhues)]
            elif tot > 0.001:
                pull = math.degrees(math.atan2(vy, vx))
            else:
                pull = base
            out['hue'].append(wrap(base + clamp(short_way(base, pull), -18, 18), 360))
            key = (l, r)
            # the founders' circle is dimmer; every other pair, branch or not, takes the full share
            on = 0.4 if key in circle else 1.0
            out['accent'].append(grown * 0.4 * on * (0.5 + 0.5 * live))
            dwave = dstrength * 16 * max(0.0, math.sin((depth[l] + depth[r]) * 0.9 - dclock)) if dream is not None else 0.0
            out['lightness'].append(min(78, 49 + live * 17 + beat * 11 + num(body.get('shine')) + f_light + dwave))
            hp = hops[l][r]
            holds = max(0.6, math.sqrt(structure)) if hp <= 1 else 0.35 * math.sqrt(structure) if hp == 2 else 0.0
            out['opacity'].append(min(0.94, 0.12 + strength * 0.32 + live * 0.38 + beat * 0.2) * holds)
        out['drive'] = drive
        return out

    # -- the felt record -------------------------------------------------------
    def felt_record(self):
        f = getattr(self, 'felt_step', None)
        if f is None:
            return None
        n = self.n
        turned = []
        for l in range(n):
            for r in range(l + 1, n):
                turned.append((f['dA'][l][r] + f['dA'][r][l]) / 2 + (f['dM'][l][r] + f['dM'][r][l]) / 2 +
                              (f['dC'][l][r] + f['dC'][r][l]) / 2)
        return {'signals': f['signals'], 'turned': turned, 'surprise': f['surprise'], 'leap': f['leap'], 'expected': f['expected']}


def main():
    if '--self-test' in sys.argv:
        return self_test()
    data = json.load(sys.stdin)
    life = Life(data['memory'], data['plan']).run()
    felt = life.felt_record()
    form = None
    if data['plan'].get('form') is True and not life.out['change']:
        form = life.form(felt if felt is not None else life.m.get('felt'))
    print(json.dumps({'memory': life.m, 'outcome': life.out, 'felt': felt, 'form': form}))


def self_test():
    checks = []

    def check(name, ok):
        checks.append((name, ok))
        print(('ok   ' if ok else 'FAIL ') + name)
    check('halves round toward plus infinity', rnd(2.5) == 3 and rnd(-2.5) == -2 and fixed(0.00005, 4) == 0.0001)
    check('the short way round', short_way(350, 10) == 20 and short_way(10, 350) == -20 and short_way(0, 180) == -180)
    check('wrapping keeps the sign positive', wrap(-30, 360) == 330 and wrap(725, 360) == 5)
    check('smoothstep midpoint and ends', abs(smooth(0.45, 0.97, 0.71) - 0.5) < 1e-12 and smooth(0.45, 0.97, 0) == 0 and smooth(0.45, 0.97, 2) == 1)
    check('follow reaches what it sees', abs(follow(0.2, 1, 0.8, 12, 1e6) - 1) < 1e-12 and follow(0.5, 0.1, 1, 1e9, 1) > 0.4999)
    # identity "b1": mix 1 -> (31 + 98) = 129 -> (129 x 31 + 49) = 4048
    check('the temper of b1', abs(Life({'field': [], 'identity': 'b1'}, {}).temper()[0] - (0.85 + 0.3 * 4048 / 9973)) < 1e-15)
    check('FNV-1a of "" and "a"', fnv1a('') == 2166136261 and fnv1a('a') == 0xE40C292C)
    check('the sine hash stays in -1..1', all(-1 <= shash(a / 7, b) <= 1 for a in range(-7, 8) for b in (0.5, 17, 3)))
    # A body of four: 0 a founder, 1 its child, 2 the child of a pruned 9 whose parent is 1, 3 the child of 2.
    n = 4
    zero = [[0.0] * n for _ in range(n)]
    mem = {'field': [0.0] * n, 'units': [0, 1, 2, 3], 'stroke': [0.0] * n, 'gait': 0, 'senses': {}, 'last_tick_at': iso(0),
           'neurons': [{'id': 0, 'parents': ['memory_gene'], 'hue': 10}, {'id': 1, 'parents': [0], 'hue': 20},
                       {'id': 9, 'parents': [1], 'hue': 0}, {'id': 2, 'parents': [9], 'hue': 30}, {'id': 3, 'parents': [2], 'hue': 40}],
           'geometry': {'nodes': [{'x': 0.1 * i, 'y': 0.0} for i in range(n)]},
           'body': {'tones': [[10 * p, 10 * p + 180] for p in range(7)], 'speed': 1, 'bend': 1, 'thickness': 1, 'shine': 0},
           'attention_weights': zero, 'coupling': zero, 'consolidation_weights': zero}
    before = copy.deepcopy(mem)
    life = Life(mem, {'times': [], 'form': True}).run()
    check('a plan of no steps writes nothing', life.m == before and life.out['lived'] == 0)
    f = life.form(None)
    at = {(l, r): k for k, (l, r) in enumerate((l, r) for l in range(n) for r in range(l + 1, n))}
    base = 2.6 * (0.3 + 0.7 * 0.01)
    check('a pruned parent hangs its child from the grandparent', f['opacity'][at[(1, 2)]] > 0 and abs(f['stiffness'][at[(1, 2)]] - base) < 1e-12)
    check('three hops: no opacity, stiffness over nine', f['opacity'][at[(0, 3)]] == 0 and abs(f['stiffness'][at[(0, 3)]] - base / 9) < 1e-12)
    check('two hops: faint', 0 < f['opacity'][at[(0, 2)]] < f['opacity'][at[(0, 1)]])
    check('drive in -1..1 at four decimals', all(-1 <= d <= 1 and rnd(d * 10000) == d * 10000 for d in f['drive']))
    failed = [name for name, ok in checks if not ok]
    print('%d passed, %d failed' % (len(checks) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
