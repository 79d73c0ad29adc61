#!/usr/bin/env python3
"""Attacks on the door of the real program by a client without the key: long
chunk lines, stalled bodies on public routes that look like database paths,
and many connections feeding large bodies to routes that take none. The
client's memory stays within a few MB per connection and a keyed request is
answered while the attacks run."""
import atexit
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1]
FAILS = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail and not ok else ""))
    if not ok:
        FAILS.append(name)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


root = tempfile.mkdtemp(prefix="door-attack-")
atexit.register(shutil.rmtree, root, True)
env = dict(os.environ, CI="1", QUORVEL_LOCAL_STORAGE=root + "/store", XDG_CONFIG_HOME=root + "/config")
for k in ("XDG_RUNTIME_DIR", "HEADLESS", "QUORVEL_BRINDLOW_ISOLATED"):
    env.pop(k, None)
err = open(root + "/err", "w+")
proc = subprocess.Popen([BIN], env=env, stderr=err)
url = None
for _ in range(600):
    err.seek(0)
    m = re.search(r"http://127\.0\.0\.1:(\d+)/#k=([0-9a-f]{64})", err.read())
    if m:
        url = m
        break
    time.sleep(0.1)
if not url:
    proc.kill()
    sys.exit("the client printed no address")
port, key = int(url.group(1)), url.group(2)
host = f"127.0.0.1:{port}"


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 16)
    return s


def read_answer(s):
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def status_of(data):
    m = re.match(rb"HTTP/1\.1 (\d{3})", data)
    return int(m.group(1)) if m else 0


def keyed_get(path, timeout):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nX-Brindlow-Key: {key}\r\nConnection: close\r\n\r\n".encode())
    t0 = time.monotonic()
    data = read_answer(s)
    s.close()
    return status_of(data), time.monotonic() - t0


def feed(s, total, piece=b"a" * 65536):
    """Sends up to `total` bytes; answers how many went before the peer closed."""
    sent = 0
    try:
        while sent < total:
            sent += s.send(piece[: min(len(piece), total - sent)])
    except OSError:
        pass
    return sent


# Warm up: one keyed request, so the baseline includes the routes' first use.
keyed_get("/database/good", 30)
base = rss_kib(proc.pid)

# 1. A chunked request to /health with an endless chunk extension.
s = connect()
s.sendall(f"GET /health HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n1;".encode())
sent = feed(s, 64 << 20)
answer = read_answer(s)
s.close()
check("long chunk line refused before 64 MiB", sent < (64 << 20), f"sent {sent}")
check("long chunk line answered 413 or cut", status_of(answer) in (0, 413), answer[:40].decode("latin1"))
check("long chunk line: memory bounded", rss_kib(proc.pid) - base < 8 * 1024, f"grew {rss_kib(proc.pid) - base} KiB")

# 2. A keyless request to /database/x/y that promises a body and goes silent:
#    a keyed database request does not wait behind it.
stall = connect()
stall.sendall(f"GET /database/x/y HTTP/1.1\r\nHost: {host}\r\nContent-Length: 10\r\n\r\n".encode())
time.sleep(0.2)  # lets the door take the request in before the keyed one (not a wait for a result)
code, took = keyed_get("/database/good", 30)
check("keyed database request beside a stalled stranger", code == 200 and took < 10, f"{code} after {took:.1f} s")
stall.close()

# 3. 64 connections feeding 15 MiB bodies to GET routes that take no body,
#    while a keyed request is made.
conns, results = [], []


def attack(i):
    try:
        c = connect()
        path = "/health" if i % 2 else "/index.html"
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {15 << 20}\r\n\r\n".encode())
        sent = feed(c, 4 << 20)
        results.append((sent, status_of(read_answer(c))))
        c.close()
    except OSError:
        results.append((0, 0))


threads = [threading.Thread(target=attack, args=(i,)) for i in range(64)]
for t in threads:
    t.start()
code, took = keyed_get("/database/good", 30)
for t in threads:
    t.join()
grew = rss_kib(proc.pid) - base
check("keyed request answered during the body attack", code == 200, f"{code} after {took:.1f} s")
check("bodies to routes without one refused with 413", all(st == 413 for _, st in results),
      str(sorted(set(st for _, st in results))))
check("body attack: memory bounded (64 connections)", grew < 32 * 1024, f"grew {grew} KiB")

proc.terminate()
proc.wait(timeout=30)
print("failures:", len(FAILS))
sys.exit(1 if FAILS else 0)
