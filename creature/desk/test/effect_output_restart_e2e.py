#!/usr/bin/python3
"""The sound server killed in the middle of an effect (run inside
tools/pulse/private-pulse.sh): the output logs the failure, retries while the
voice waits, plays it once the server is back, and the next wake plays.
usage: effect_output_restart_e2e.py EFFECT_PLAY_TOOL"""
import os
import queue
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell", "test"))
from desk_checks import check, failures, run, until  # noqa: E402

PLAY = sys.argv[1]
PID_FILE = os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "pid")

tool = subprocess.Popen([PLAY, "--lines"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
lines = queue.Queue()
threading.Thread(target=lambda: [lines.put(l.rstrip("\n")) for l in tool.stdout], daemon=True).start()


def next_line(seconds=30):
    try:
        line = lines.get(timeout=seconds)
    except queue.Empty:
        return None
    print("  tool: %s" % line, flush=True)
    return line


def play(effect):
    tool.stdin.write(effect + "\n")
    tool.stdin.flush()


def sink_inputs():
    return run("pactl", "list", "short", "sink-inputs").strip()


def server_pid():
    with open(PID_FILE) as f:
        return int(f.read().strip())


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


try:
    play("sizzle 3 1")  # four seconds long
    check(next_line() == "open", "the effect opens a stream")
    pid = server_pid()
    os.kill(pid, signal.SIGKILL)
    check(until(lambda: gone(pid)) is not None, "the server is gone")
    first, second = next_line(), next_line()
    check(first is not None and first.startswith("log o som dos efeitos parou: "), "the failure is logged")
    check(second == "closed", "the broken stream is freed")
    # Nothing answers now: the waiting voice is retried, and each try is logged.
    retry = next_line()
    check(retry is not None and retry.startswith("log o som dos efeitos parou: "), "retried while the voice waits")

    subprocess.run([os.environ["QUORVEL_PA_START"]], check=True, timeout=60)
    line = next_line()
    while line is not None and line.startswith("log o som dos efeitos parou: "):
        line = next_line()  # tries that fell before the server was ready
    check(line == "open", "the waiting voice plays on the new server")
    check(until(sink_inputs) is not None, "its stream reaches the new server")
    check(next_line() == "closed", "freed after the effect")
    check(until(lambda: not sink_inputs(), 5) is not None, "no sink input is left")

    play("pop 1 1")
    check(next_line() == "open", "the next wake plays")
    check(next_line() == "closed", "and is freed again")
finally:
    tool.stdin.close()
    try:
        tool.wait(timeout=30)
    except subprocess.TimeoutExpired:
        tool.kill()
        tool.wait()
check(tool.returncode == 0, "the tool ends")
check(lines.empty(), "nothing else was logged")
sys.exit(1 if failures else 0)
