"""The JavaScript heaps of a web process, read from JavaScriptCore's own
collection log (JSC_logGC=1 in the web process's environment; its lines go to
the program's standard error). One line per heap (each page and each worker
has one, named only by its address), largest first:

  address peak=MB after_full=MB collections=N full=N gc_ms=MS

peak is the heap's size as the largest collection started, after_full what the
last full collection left (the heap's live size), gc_ms the collections' own
time.

  js_heaps.py LOG"""
import re
import sys

START = re.compile(r"\[GC<(0x[0-9a-f]+)>: START [A-Z] (\d+)kb => (\w+)Collection")
END = re.compile(r"\[GC<(0x[0-9a-f]+)>: [^\[]*?=> (\d+)kb, p=[\d.]+ms \(max [\d.]+\), cycle ([\d.]+)ms END\]")


def heaps(text):
    out = {}
    kind = {}
    for m in START.finditer(text):
        h = out.setdefault(m.group(1), {"peak": 0, "after_full": None, "collections": 0, "full": 0, "gc_ms": 0.0})
        h["peak"] = max(h["peak"], int(m.group(2)))
        h["collections"] += 1
        full = m.group(3) == "Full"
        h["full"] += full
        kind[m.start()] = (m.group(1), full)
    # A collection's end line may come after other heaps' lines: each end closes the last start of its heap.
    open_full = {}
    for pos in sorted(list(kind) + [m.start() for m in END.finditer(text)]):
        if pos in kind:
            open_full[kind[pos][0]] = kind[pos][1]
            continue
        m = END.match(text, pos)
        addr = m.group(1)
        if addr not in out:
            continue
        out[addr]["gc_ms"] += float(m.group(3))
        if open_full.pop(addr, False):
            out[addr]["after_full"] = int(m.group(2))
    return out


def main():
    text = open(sys.argv[1], errors="replace").read()
    rows = sorted(heaps(text).items(), key=lambda kv: -kv[1]["peak"])
    for addr, h in rows:
        after = "-" if h["after_full"] is None else "%.0f" % (h["after_full"] / 1024)
        print("%s peak=%.0f after_full=%s collections=%d full=%d gc_ms=%.0f"
              % (addr, h["peak"] / 1024, after, h["collections"], h["full"], h["gc_ms"]))


if __name__ == "__main__":
    main()
