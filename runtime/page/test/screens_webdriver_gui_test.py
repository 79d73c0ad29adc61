#!/usr/bin/python3
"""The real runtime (test build) under Xvfb, driven by WebKitWebDriver against
the Node stream double: each screen is screenshotted and read by tesseract;
sign-up, "sair", login with the device key, the automatic entry after a
restart, a second profile brought in by its password, a framed application's
recovery letter saved through the GTK "Salvar como" dialog behind a step-up,
and the alarm and output message the double pushes.
Usage: screens_webdriver_gui_test.py RUNTIME_EXE NODE DOUBLE_DIR CA_DIR NODE_PATH [SHOTS_DIR]"""
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runtime_gui import sandbox_env, test_address  # noqa: E402
from webdriver import Driver, WebDriverError, button, read_screen, running, xshot  # noqa: E402

EXE, NODE, DOUBLE_DIR, CA_DIR, NODE_PATH = sys.argv[1:6]
SHOTS = sys.argv[6] if len(sys.argv) > 6 else tempfile.mkdtemp(prefix="quorvel-screens-")
HERE = os.path.dirname(os.path.abspath(__file__))
# A loopback address of its own (the double serves fixed ports on it); another may be
# given to run two at once.
ADDRESS = os.environ.get("QUORVEL_SCREENS_ADDRESS", test_address("127.0.0.190"))
EMAIL = "ana@example.test"
PASSWORD = "senha1234"
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + str(detail)[:1500]), flush=True)
    if not ok:
        failures.append(name)


def control(method, path, body=None):
    req = urllib.request.Request("http://%s:18080%s" % (ADDRESS, path), method=method,
                                 data=None if body is None else json.dumps(body).encode())
    # Seeding a letter derives its key in the double (Argon2 in JavaScript):
    # tens of seconds on a loaded machine. The bound only ends a dead double.
    with urllib.request.urlopen(req, timeout=300) as r:
        return json.loads(r.read())


def ceremony_records():
    return [e["ceremony"] for e in control("GET", "/log") if isinstance(e.get("ceremony"), dict)]


def screen_words(s, name, words, settle="//main", timeout=120):
    """Waits for the screen in the DOM, then for the window to show its words.
    One reading takes up to a minute on a loaded machine and the window paints
    a little after the DOM: the bound leaves room for several shots."""
    s.wait(settle)
    missing, text = read_screen(os.path.join(SHOTS, name + ".png"), words, timeout)
    if missing:
        # What the page itself drew, beside what the window showed.
        s.screenshot(os.path.join(SHOTS, name + "-page.png"))
    check("%s shows %s" % (name, ", ".join(words)), not missing, "missing %s in: %s" % (missing, text[:600]))


def sent_code(timeout=60):
    """The code the double mailed last, once its record is there."""
    end = time.time() + timeout
    while time.time() < end:
        codes = [r["sent_code"]["code"] for r in ceremony_records() if r.get("sent_code")]
        if codes:
            return codes[-1]
        time.sleep(0.2)
    raise WebDriverError("the double sent no code")


class Profile:
    def __init__(self, root, name, base_env):
        self.home = os.path.join(root, name, "home")
        self.rt = os.path.join(root, name, "rt")
        os.makedirs(self.home)
        os.makedirs(self.rt, mode=0o700)
        env = dict(base_env, HOME=self.home, XDG_RUNTIME_DIR=self.rt)
        self.driver = Driver(env, os.path.join(SHOTS, "runtime-%s.log" % name))
        self.session = None

    def start(self):
        self.session = self.driver.session(EXE)
        return self.session

    def instance_free(self):
        """Whether no runtime of this profile holds its single-instance lock.
        A killed runtime shows as a zombie while its teardown still holds the
        lock, seconds on a loaded machine; the lock alone tells it has gone."""
        path = os.path.join(self.rt, "quorvel-runtime", "instance.lock")
        try:
            fd = os.open(path, os.O_RDWR)
        except FileNotFoundError:
            return True
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)

    def stop(self):
        kids = self.driver.children()
        if self.session:
            self.session.delete()
        # The next start is to be the first instance, not a hand-over to this
        # one: wait for the runtime to end, killing it when it lingers.
        for sig, grace in ((signal.SIGTERM, 60), (signal.SIGKILL, 120)):
            for pid in kids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            end = time.time() + grace
            while time.time() < end and (any(running(p) for p in kids) or not self.instance_free()):
                time.sleep(0.1)
            if not any(running(p) for p in kids) and self.instance_free():
                break
        self.session = None

    def close(self):
        self.stop()
        self.driver.close()


def sign_up(s):
    s.click(button("entrar"))
    s.click(button("ainda não tenho conta"))
    s.type("//input[@name='email']", EMAIL)
    s.type("//input[@name='full_name']", "Ana Lima")
    s.click("//button[@name='submit']")
    s.wait("//input[@name='code']", 60)
    s.type("//input[@name='code']", sent_code())
    s.type("//input[@name='password']", PASSWORD)
    s.type("//input[@name='confirmation']", PASSWORD)
    s.click("//button[@name='submit']")


def in_surface(s):
    s.wait("//iframe[@title='quorvel-cdn-runtime']", 60)
    s.frame("//iframe[@title='quorvel-cdn-runtime']")
    s.wait("//*[@id='state' and text()='ponte pronta']", 60)
    s.top()


def framed_call(s, command, params):
    """Starts a command from the framed application; its answer lands in window.last."""
    s.frame("//iframe[@title='quorvel-cdn-runtime']")
    s.script("window.last = null; window.call(arguments[0], arguments[1]).then(r => window.last = r);", command, params)
    s.top()


def framed_answer(s, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        s.frame("//iframe[@title='quorvel-cdn-runtime']")
        v = s.script("return window.last;")
        s.top()
        if v:
            return v
        time.sleep(0.2)
    return None


def save_dialog(path):
    """Answers the GTK "Salvar como" dialog with an absolute path, as a person would."""
    out = subprocess.run(["xdotool", "search", "--sync", "--name", "Salvar como"], capture_output=True, text=True, timeout=60)
    win = out.stdout.split()[0]
    subprocess.run(["xdotool", "windowactivate", "--sync", win])
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"])
    subprocess.run(["xdotool", "type", "--delay", "10", path])
    xshot(os.path.join(SHOTS, "save-dialog.png"))
    def open_dialogs():
        return subprocess.run(["xdotool", "search", "--name", "Salvar como"], capture_output=True, text=True).stdout.split()
    end = time.time() + 60
    while time.time() < end:
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"])
        # Each press gets time to close the dialog before the next one (a
        # first press may only take the name field's completion).
        pressed = time.time()
        while time.time() < min(end, pressed + 10):
            if not open_dialogs():
                return
            time.sleep(0.1)
    raise WebDriverError("the save dialog stayed open")


# The card's glyphs WebKit's WebDriver can type (it drops characters outside the BMP).
BMP_GLYPHS = {
    "1": "\u24f5\u2488", "2": "\u24f6\u2489", "3": "\u24f7\u248a", "4": "\u24f8\u248b", "5": "\u24f9\u248c",
    "6": "\u24fa\u248d", "7": "\u24fb\u248e", "8": "\u24fc\u248f", "9": "\u24fd\u2490", "A": "\u25b2a\u028c",
    "B": "\u1d2e", "C": "\u0441\u1d9c\u03f9\u13df", "D": "\u0500\u0257\u037b", "E": "\u04bd\u0435\u025b\u037c",
    "F": "F\u0191\u0192",
}
SEPARATORS = [" ", ", ", ". ", "; ", " | ", " - ", "\n"]


def typed_card(card):
    """The card's pairs from the last to the first, as glyphs and plain digits, with separators."""
    pairs = [card[i:i + 2].upper() for i in range(0, 64, 2)][::-1]
    out = []
    for i, pair in enumerate(pairs):
        if i % 3 == 0:
            text = pair.lower() if i % 2 else pair
        else:
            text = "".join(BMP_GLYPHS[d][(i + k) % len(BMP_GLYPHS[d])] if d in BMP_GLYPHS else d for k, d in enumerate(pair))
        out.append(text + SEPARATORS[i % len(SEPARATORS)])
    return "".join(out)


def recover(s, card, phrase, password):
    s.click(button("entrar"))
    s.click(button("perdi tudo: recuperar pela carta"))
    s.type("//textarea[@name='pairs']", typed_card(card))
    s.type("//input[@name='phrase']", phrase)
    s.type("//input[@name='password']", password)
    s.type("//input[@name='confirmation']", password)
    s.click("//button[@name='submit']")
    s.wait("//h2[text()='volta agendada']", 180)


def recovery_scenario(root, base_env):
    card = os.urandom(32).hex()
    phrase = "a frase da carta de bea"
    control("POST", "/script", {"ceremony": [
        {"account": {"email": "bea@example.test", "password": "antiga123", "full_name": "Bea"}},
        {"letter": {"email": "bea@example.test", "cards": [{"card": card, "phrase": phrase}]}},
    ]})
    c = Profile(root, "c", base_env)
    d = Profile(root, "d", base_env)
    try:
        s = c.start()
        s.wait_gone("//*[contains(@class,'studio-intro')]", 60)
        recover(s, card, phrase, "nova1234")
        check("letter recovery typed reversed, with separators, glyphs and digits: \"volta agendada\"", True)
        c.stop()
        s = c.start()
        s.wait_gone("//*[contains(@class,'studio-intro')]", 60)
        s.click(button("entrar"))
        s.wait("//h2[text()='volta agendada']", 60)
        check("a restart returns to waiting", True)
        control("POST", "/script", {"ceremony": {"recovery": "due"}})
        s.click("//button[@name='submit']")
        in_surface(s)
        check("once due, \"concluir a volta\" signs in", True)

        # A second recovery request, denied from the signed-in device.
        t = d.start()
        t.wait_gone("//*[contains(@class,'studio-intro')]", 60)
        recover(t, card, phrase, "outra1234")
        c.stop()
        s = c.start()
        s.wait("//h2[text()='alguém pediu a volta da sua conta pela carta']", 90)
        screen_words(s, "confirmation", ["pedido na sua conta", "negar"], "//section[contains(@class,'confirmation')]")
        s.click(button("negar"))
        s.wait("//h2[text()='pedido negado']", 60)
        s.click(button("pronto"))
        t.click("//button[@name='submit']")
        t.wait("//p[contains(text(),'o pedido foi negado num aparelho da conta')]", 60)
        check("the denied recovery shows RECOVERY_CLOSED's text", True)
    finally:
        c.close()
        d.close()


def scenario(root, base_env):
    control("POST", "/script", {"ceremony": {"enable": True}})
    a = Profile(root, "a", base_env)
    try:
        s = a.start()
        s.wait("//p[text()='a chave é sua']", 60)
        # The studio opening plays first (no quiet start here), then leaves.
        s.wait_gone("//*[contains(@class,'studio-intro')]", 60)
        s.wait("//html[@data-opened]")
        screen_words(s, "home", ["a chave é sua", "entrar", "testar"])
        one = os.path.join(SHOTS, "aurora-1.png")
        two = os.path.join(SHOTS, "aurora-2.png")
        # The aurora rests 5 s after the last input, and reading the screen can
        # take longer: a pointer moving over the window keeps it awake.
        w, h = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True).stdout.split()
        subprocess.run(["xdotool", "mousemove", str(int(w) // 2), str(int(h) // 2)])
        xshot(one)
        # The aurora moves: poll for a screenshot that differs, with a generous bound.
        end = time.time() + 20
        diff = ""
        step = 1
        while time.time() < end:
            time.sleep(0.2)
            subprocess.run(["xdotool", "mousemove_relative", "--", str(step), "0"])
            step = -step
            xshot(two)
            diff = subprocess.run(["compare", "-metric", "AE", one, two, "null:"], capture_output=True, text=True).stderr.strip()
            if diff not in ("0", ""):
                break
        check("two screenshots apart in time differ in the background", diff not in ("0", ""), diff)

        s.click(button("testar"))
        screen_words(s, "hub", ["bancada offline", "sensores", "visão geral", "ações", "dados"], "//main[contains(@class,'hub')]")
        s.click(button("sensores"))
        s.click("//li[@data-test='touch']/button[@class='run']")
        s.wait("//li[@data-test='touch' and contains(@class,'error')]")
        screen_words(s, "lab", ["laboratório", "falhou"], "//main[contains(@class,'lab')]")
        s.click(button("offline admin"))
        screen_words(s, "admin", ["offline admin"], "//main[contains(@class,'admin')]")
        s.click(button("voltar"))
        s.click(button("voltar para a home"))
        s.click(button("entrar"))
        screen_words(s, "auth", ["entrar", "e-mail"], "//main[contains(@class,'auth')]")
        s.click(button("voltar para a home"))

        # Sign-up, then the surface with the default application.
        sign_up(s)
        in_surface(s)
        screen_words(s, "surface", ["app de teste", "ponte pronta"])

        # The double pushes an alarm and a message with its answer to a service command.
        control("POST", "/script", [{"pushed": [
            {"type": "pending.action", "action": "run:output/action-alarm", "id": "act-gui-1", "ts": int(time.time() * 1000),
             "reason": "confirme o pedido"},
        ]}, {"pushed": [{"type": "system.event", "event": "output.message", "data": {"message": "mensagem do servico"}}]}])
        framed_call(s, "get:svc01/ping", {})
        s.wait("//div[@role='alertdialog']", 60)
        screen_words(s, "alarm", ["alarme de ação"], "//div[@role='alertdialog']")
        s.click(button("GA"))
        s.wait_gone("//div[@role='alertdialog']", 30)
        framed_call(s, "get:svc01/ping", {})
        s.wait("//div[contains(@class,'output-message')]", 60)
        xshot(os.path.join(SHOTS, "message.png"))
        check("the pushed output message is shown", True)

        # "sair", then the device key.
        s.click(button("menu da quorvel"))
        s.click(button("sair"))
        s.wait("//p[text()='a chave é sua']", 30)
        s.click(button("entrar"))
        s.click(button("entrar com a chave deste aparelho"))
        s.type("//input[@name='email']", EMAIL)
        s.click("//button[@name='submit']")
        in_surface(s)
        check("login with the device key", True)

        # A restart enters by itself.
        a.stop()
        s = a.start()
        in_surface(s)
        check("a restart enters by itself", True)

        # The account-security application asks for a letter; a step-up stands before its registration.
        control("POST", "/script", {"ceremony": {"step_up": {"operation": "letter_issue", "type": "PASSWORD_REQUIRED",
                                                             "level": "CRITICAL"}}})
        s.click(button("menu da quorvel"))
        s.click(button("segurança"))
        s.wait("//iframe[@src='https://cdn.quorvel.test/html/front2']", 30)
        in_surface(s)
        framed_call(s, "run:auth/letter-issue", {})
        s.type("//section[contains(@class,'letter-sheet')]//input[@name='phrase']", "uma frase bem longa")
        s.type("//section[contains(@class,'letter-sheet')]//input[@name='confirmation']", "uma frase bem longa")
        s.click(button("fazer a carta"))
        s.wait("//img[@class='letter']", 60)
        screen_words(s, "letter", ["sua carta", "salvar a carta"], "//img[@class='letter']")
        saved = os.path.join(root, "carta.png")
        s.click(button("salvar a carta"))
        save_dialog(saved)
        s.wait("//section[contains(@class,'credential')]", 60)
        s.type("//section[contains(@class,'credential')]//input[@name='password']", PASSWORD)
        s.click(button("confirmar"))
        s.wait("//h2[text()='carta retirada']", 60)
        s.click(button("pronto"))
        answer = framed_answer(s)
        check("the framed application gets {taken: true}", answer and answer.get("ok") and answer.get("data") == {"taken": True},
              answer)
        issued = [r["letter_issued"]["card_fingerprint"] for r in ceremony_records() if r.get("letter_issued")]
        read = subprocess.run(["zbarimg", "--raw", "-q", saved], capture_output=True, text=True).stdout.strip()
        check("zbarimg reads the saved letter's fingerprint, the one the double registered", issued == [read], (issued, read))
        pending = [r for r in ceremony_records() if r.get("verdict") == "pending"]
        check("the registration waited for the step-up once", len(pending) == 1, pending)
        a.stop()
    finally:
        a.close()

    # A second profile: the device key is unknown, the password brings it in.
    b = Profile(root, "b", base_env)
    try:
        s = b.start()
        s.wait("//p[text()='a chave é sua']", 60)
        s.wait_gone("//*[contains(@class,'studio-intro')]", 60)
        s.click(button("entrar"))
        s.click(button("entrar com a chave deste aparelho"))
        s.type("//input[@name='email']", EMAIL)
        s.click("//button[@name='submit']")
        s.wait("//p[contains(text(),'entre com a senha para trazê-lo')]", 60)
        s.type("//input[@name='password']", PASSWORD)
        s.click("//button[@name='submit']")
        in_surface(s)
        check("a second profile logs in with the password after AUTH_PASSWORD_REQUIRED", True)
        b.stop()
    finally:
        b.close()


def print_log_tails(lines=60):
    """The end of each runtime's log: where a start or a flow stopped, when the run leaves no shots to read."""
    for name in sorted(os.listdir(SHOTS)):
        if name.startswith("runtime-") and name.endswith(".log"):
            with open(os.path.join(SHOTS, name), errors="replace") as f:
                tail = f.readlines()[-lines:]
            print("--- %s (last %d lines)" % (name, len(tail)), flush=True)
            sys.stdout.writelines(tail)


def main():
    os.makedirs(SHOTS, exist_ok=True)
    double = subprocess.Popen([NODE, os.path.join(DOUBLE_DIR, "server.mjs"), "--host", ADDRESS,
                               "--cert", os.path.join(CA_DIR, "leaf.pem"), "--key", os.path.join(CA_DIR, "leaf.key")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=NODE_PATH))
    content = subprocess.Popen([NODE, os.path.join(HERE, "content-server.mjs")], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    root = tempfile.mkdtemp()
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True)
    address, pid = (bus.stdout.split("\n") + ["", ""])[:2]
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) if shutil.which("openbox") else None
    try:
        ready, _, _ = select.select([double.stdout], [], [], 30)
        if not (ready and double.stdout.readline().startswith("ready")):
            check("the stream double started", False)
            return 1
        info = json.loads(content.stdout.readline())
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(QUORVEL_TEST_AUTOMATION="1", ASAN_OPTIONS="detect_leaks=0", QUORVEL_TEST_TRACE="1",
                   UBSAN_OPTIONS="print_stacktrace=1", DBUS_SESSION_BUS_ADDRESS=address,
                   QUORVEL_TEST_RESOLVE="stream.quorvel.test:443:" + ADDRESS, SSL_CERT_FILE=os.path.join(CA_DIR, "ca.pem"),
                   QUORVEL_TEST_QUIC_HANDSHAKE_MS="1000", QUORVEL_TEST_CONTENT_PROXY=info["proxy"],
                   QUORVEL_TEST_CONTENT_CERT=info["cert"], GTK_USE_PORTAL="0", LANG="pt_BR.UTF-8")
        env.update(sandbox_env())
        scenario(root, env)
        recovery_scenario(root, env)
    except (WebDriverError, OSError, StopIteration, subprocess.SubprocessError) as e:
        traceback.print_exc()
        xshot(os.path.join(SHOTS, "failure.png"))
        check("scenario", False, e)
        print_log_tails()
    finally:
        if wm:
            wm.terminate()
            wm.wait()
        for p in (double, content):
            p.stdin.close()
            p.terminate()
            p.wait()
        if pid.strip().isdigit():
            subprocess.run(["kill", pid.strip()])
        shutil.rmtree(root, ignore_errors=True)
    print("screenshots in " + SHOTS)
    return 1 if failures else 0


sys.exit(main())
