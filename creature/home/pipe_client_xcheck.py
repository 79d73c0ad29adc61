"""The creature client's pipe table against a runtime scripted in Python
(AF_UNIX, struct '<I'), independent of the C++ frame code.
Usage: pipe_client_xcheck.py PIPE_CLIENT_TOOL"""
import os, re, shutil, socket, struct, subprocess, sys, tempfile, threading, time

TOOL = sys.argv[1]
LIST = b'{"operation":"list"}'
PUBLIC = re.compile(r'BRINDLOW_[A-Z_]+(?::[a-z_]{1,32})?')
failures = []
codes = []


def endpoint(home):
    folder = os.path.join(home, '.cache', 'quorvel', 'run')
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for p in (os.path.join(home, '.cache'), os.path.join(home, '.cache', 'quorvel'), folder):
        os.chmod(p, 0o700)
    return os.path.join(folder, 'quorvel-runtime.brindlow.%d' % os.geteuid())


def run_client(home, deadline_ms=3000, request=LIST):
    env = dict(os.environ, HOME=home)
    env.pop('XDG_RUNTIME_DIR', None)
    out = subprocess.run([TOOL, str(deadline_ms), request], env=env, capture_output=True, timeout=30).stdout
    return out.decode().strip()


def recv_exact(c, n):
    buf = b''
    while len(buf) < n:
        part = c.recv(n - len(buf))
        if not part:
            return None
        buf += part
    return buf


def serve_once(path, script, backlog=4):
    """Listens at `path`; one connection is handed to script(conn, request)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    os.chmod(path, 0o600)
    s.listen(backlog)
    seen = {}

    def loop():
        c, _ = s.accept()
        c.settimeout(5)
        head = recv_exact(c, 4)
        req = recv_exact(c, struct.unpack('<I', head)[0]) if head else None
        seen['request'] = (head or b'') + (req or b'')
        script(c, seen)
        c.close()

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    return s, t, seen


def frame(body):
    return struct.pack('<I', len(body)) + body


def rest(c):
    data = b''
    try:
        while True:
            part = c.recv(4096)
            if not part:
                return data
            data += part
    except OSError:
        return data


def check(name, got, want):
    if got != want:
        failures.append('%s: got %r, want %r' % (name, got, want))
    else:
        print('ok   ' + name)
    if got.startswith('ERR '):
        codes.append(got[4:])


def answer_case(name, wire, want, want_after, close=False):
    home = tempfile.mkdtemp(prefix='qpx')
    try:
        path = endpoint(home)

        def script(c, seen):
            c.sendall(wire)
            seen['after'] = b'' if close else rest(c)

        s, t, seen = serve_once(path, script)
        got = run_client(home)
        t.join(5)
        s.close()
        check(name, got, want)
        if seen.get('request') != frame(LIST):
            failures.append('%s: request frame %r' % (name, seen.get('request')))
        if seen.get('after', b'') != want_after:
            failures.append('%s: after the answer the client wrote %r' % (name, seen.get('after')))
    finally:
        shutil.rmtree(home, ignore_errors=True)


answer_case('data', frame(b'{"ok":true,"data":{"a":[1,2.5]}}'), 'OK {"a":[1,2.5]}', b'\x01')
answer_case('session code', frame(b'{"ok":false,"error":"STREAM_SESSION_INVALIDATED"}'),
            'ERR BRINDLOW_RUNTIME_UNAVAILABLE:stream_session_invalidated', b'\x01')
answer_case('40-character code', frame(b'{"ok":false,"error":"' + b'A' * 40 + b'"}'),
            'ERR BRINDLOW_RUNTIME_UNAVAILABLE', b'\x01')
answer_case('not json', frame(b'<html>'), 'ERR BRINDLOW_RUNTIME_UNAVAILABLE', b'\x01')
answer_case('length 0', struct.pack('<I', 0), 'ERR BRINDLOW_TRANSPORT_LIMIT', b'')
answer_case('length 262145', struct.pack('<I', 262145) + b' ' * 16, 'ERR BRINDLOW_TRANSPORT_LIMIT', b'')
answer_case('early close', b'', 'ERR BRINDLOW_RUNTIME_UNAVAILABLE:pipe_broken', b'', close=True)
answer_case('truncated', struct.pack('<I', 30) + b'{"ok":', 'ERR BRINDLOW_RUNTIME_UNAVAILABLE:pipe_broken', b'',
            close=True)

# Absent runtime: at once.
home = tempfile.mkdtemp(prefix='qpx')
endpoint(home)
t0 = time.monotonic()
check('absent', run_client(home, 20000), 'ERR BRINDLOW_RUNTIME_UNAVAILABLE:runtime_closed')
if time.monotonic() - t0 > 5:
    failures.append('absent: not at once')

# Hung runtime: the deadline.
path = endpoint(home)
s, t, seen = serve_once(path, lambda c, seen: rest(c))
check('hang', run_client(home, 400), 'ERR BRINDLOW_TRANSPORT_TIMEOUT')
s.close()
os.unlink(path)

# Busy: listen(0), the queue held full.
busy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
busy.bind(path)
os.chmod(path, 0o600)
busy.listen(0)
held = []
for _ in range(4):
    h = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    h.setblocking(False)
    try:
        h.connect(path)
        held.append(h)
    except OSError:
        h.close()
        break
check('busy', run_client(home, 300), 'ERR BRINDLOW_RUNTIME_UNAVAILABLE:pipe_busy')
for h in held:
    h.close()
busy.close()
shutil.rmtree(home, ignore_errors=True)

for c in codes:
    if not PUBLIC.fullmatch(c):
        failures.append('not a public code: ' + c)
for f in failures:
    print('FAIL ' + f)
sys.exit(1 if failures else 0)
