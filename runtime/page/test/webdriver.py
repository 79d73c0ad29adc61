"""A small W3C WebDriver client over urllib, for WebKitWebDriver driving the
real runtime window."""
import base64
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52f-4a6bc0e5e60c"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class WebDriverError(Exception):
    pass


class Driver:
    """One WebKitWebDriver process; sessions launch the runtime with its env."""

    def __init__(self, env, log_path=None):
        self.port = free_port()
        self.log = open(log_path, "w") if log_path else subprocess.DEVNULL
        # The runtime the sessions launch writes here too.
        self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port, "--host=127.0.0.1"], env=env,
                                     stdout=self.log, stderr=self.log)
        self.base = "http://127.0.0.1:%d" % self.port
        end = time.time() + 60
        while time.time() < end:
            try:
                self.call("GET", "/status")
                return
            except (OSError, WebDriverError):
                time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not start")

    def call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode("utf-8", "replace")[:600]) from None

    def session(self, binary):
        v = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}})
        return Session(self, v["sessionId"])

    def children(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split()
        return [int(p) for p in out]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Session:
    def __init__(self, driver, sid):
        self.d = driver
        self.sid = sid

    def call(self, method, path, body=None, timeout=120):
        return self.d.call(method, "/session/%s%s" % (self.sid, path), body, timeout)

    def script(self, text, *args):
        return self.call("POST", "/execute/sync", {"script": text, "args": list(args)})

    def script_async(self, text, *args):
        return self.call("POST", "/execute/async", {"script": text, "args": list(args)})

    def find(self, xpath):
        # A search that meets a node the page is replacing fails as stale:
        # the page settles within a frame or two, then the search is made again.
        for tries in range(100):
            try:
                v = self.call("POST", "/elements", {"using": "xpath", "value": xpath})
                break
            except WebDriverError as err:
                if not _transient(err) or tries == 99:
                    raise
                time.sleep(0.05)
        # The element reference's key: the W3C one, or what this driver uses.
        self.ref_key = next(iter(v[0].keys())) if v else getattr(self, "ref_key", ELEMENT)
        return [e.get(ELEMENT) or next(iter(e.values())) for e in v]

    def _shown(self, xpath, enabled=False):
        """The first displayed (and, when asked, enabled) match; an element the
        page re-rendered between the search and the check is searched again."""
        for e in self.find(xpath):
            try:
                if self.call("GET", "/element/%s/displayed" % e) and (
                        not enabled or self.call("GET", "/element/%s/enabled" % e)):
                    return e
            except WebDriverError as err:
                if not _transient(err):
                    raise
        return None

    def wait(self, xpath, timeout=30, enabled=False):
        end = time.time() + timeout
        while time.time() < end:
            e = self._shown(xpath, enabled)
            if e:
                return e
            time.sleep(0.1)
        raise WebDriverError("not shown%s: %s" % (" and enabled" if enabled else "", xpath))

    def wait_gone(self, xpath, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if not self.find(xpath):
                return
            time.sleep(0.1)
        raise WebDriverError("still shown: " + xpath)

    def _retry(self, xpath, act, timeout, enabled=False):
        """Acts on the element once it is there; a re-render or an overlay on
        its way out (stale, intercepted) means the act is tried again."""
        end = time.time() + timeout
        while True:
            e = self.wait(xpath, max(1, end - time.time()), enabled)
            try:
                return act(e)
            except WebDriverError as err:
                if not _transient(err) or time.time() >= end:
                    raise
            time.sleep(0.1)

    def click(self, xpath, timeout=30):
        # A disabled button takes a click silently: wait until it is enabled.
        self._retry(xpath, lambda e: self.call("POST", "/element/%s/click" % e, {}), timeout, enabled=True)

    def type(self, xpath, text, timeout=30):
        def act(e):
            self.call("POST", "/element/%s/clear" % e, {})
            self.call("POST", "/element/%s/value" % e, {"text": text})
        self._retry(xpath, act, timeout)

    def frame(self, xpath):
        e = self.wait(xpath)
        self.call("POST", "/frame", {"id": {ELEMENT: e, getattr(self, "ref_key", ELEMENT): e}})

    def top(self):
        self.call("POST", "/frame", {"id": None})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", "/screenshot")))

    def delete(self):
        try:
            self.call("DELETE", "", timeout=20)
        except (OSError, WebDriverError):
            pass


def _transient(err):
    text = str(err)
    return any(k in text for k in ("stale element", "element click intercepted", "element not interactable"))


def text_xpath(text, tag="*"):
    return "//%s[normalize-space(text())=%s]" % (tag, json.dumps(text).replace('"', "'") if "'" not in text else json.dumps(text))


def button(text):
    return "//button[normalize-space(.)='%s' or @aria-label='%s']" % (text, text)


# Light words over the moving aurora read best negated; buttons read best
# negated and enlarged; dark words on a light button only once the shot is
# cut to two tones (the aurora stays under the threshold). The shot is read
# in every form, the forms side by side.
OCR_FORMS = ([], ["-colorspace", "Gray", "-negate", "-level", "30%,70%"], ["-colorspace", "Gray", "-negate", "-resize", "200%"],
             ["-colorspace", "Gray", "-threshold", "55%", "-negate", "-resize", "300%"])
# Tesseract's OpenMP workers spin while they wait: on a loaded machine one
# reading took minutes instead of seconds. One thread reads the same words.
OCR_ENV = dict(os.environ, OMP_THREAD_LIMIT="1")


def ocr(png):
    with tempfile.TemporaryDirectory() as tmp:
        readers = []
        for i, form in enumerate(OCR_FORMS):
            src = png
            if form:
                src = os.path.join(tmp, "form%d.png" % i)
                subprocess.run(["convert", png] + form + [src], check=True)
            readers.append(subprocess.Popen(["tesseract", src, "-", "-l", "por"], stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, text=True, env=OCR_ENV))
        texts = [r.communicate()[0] for r in readers]
    return " ".join(" ".join(texts).split()).lower()


def xshot(path):
    subprocess.run(["import", "-window", "root", path], check=True, env=dict(os.environ))


def read_screen(path, words, timeout=120):
    """Shoots the screen to `path` and reads it until every word shows or the
    bound passes; answers the words still missing and the last text read."""
    end = time.time() + timeout
    missing, text = words, ""
    while missing and time.time() < end:
        xshot(path)
        text = ocr(path)
        missing = [w for w in words if w.lower() not in text]
    return missing, text


def running(pid):
    """Whether the process is there and not a zombie its parent has yet to reap."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False
