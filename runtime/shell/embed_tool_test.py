#!/usr/bin/python3
"""The asset step refuses entry documents with inline code, which the served
policy would block. Usage: embed_tool_test.py EMBED_TOOL ICON"""
import os
import subprocess
import sys
import tempfile

TOOL, ICON = sys.argv[1], sys.argv[2]
cases = [
    ('<script type="module" src="/a.js"></script><link rel="stylesheet" href="/a.css">', 0),
    ('<div style="color:red"></div>', 0),  # attributes: 'unsafe-inline' allows them
    ("<script>alert(1)</script>", 1),
    ('<SCRIPT type="module">x()</SCRIPT>', 1),
    ("<style>body{}</style>", 1),
    ('<script src="/a.js"></script><script>x()</script>', 1),
]
bad = 0
for html, want in cases:
    with tempfile.TemporaryDirectory() as d:
        dist = os.path.join(d, "dist")
        os.makedirs(dist)
        with open(os.path.join(dist, "index.html"), "w") as f:
            f.write("<!doctype html><html><head>" + html + "</head><body></body></html>")
        out = os.path.join(d, "out.cpp")
        rc = subprocess.run([TOOL, out, dist, ICON], capture_output=True).returncode
        got = 0 if rc == 0 else 1
        ok = got == want and (os.path.exists(out) == (want == 0))
        print(("ok   " if ok else "FAIL ") + html)
        bad += not ok
sys.exit(1 if bad else 0)
