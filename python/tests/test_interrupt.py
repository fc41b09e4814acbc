"""Ctrl-C: SIGINT to a process in a long estimation raises KeyboardInterrupt
in the calling thread promptly, and the module works on afterwards.

Each case runs in a child process: a call of hours on any machine, SIGINT
a second after it started, then the same small seeded call as before it.
The long call is 20 000 unstructured matches at a negative threshold, which
no pair can meet: with no inlier the stopping rule never ends the run (a
model with inliers would end it after at most 1 000 000 samples, about a
second on 15 threads), so it draws all of its 2^31 - 1 samples: 2 000 000
take 3 to 10 s on 15 threads here, all of them an hour or more. Being
prompt is the behaviour under test here, so the bound is on time, and
generous: the
interrupt must arrive within 5 s of the signal. Every wait has a deadline
and the child is killed on the way out, so no case can hang."""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import kestrel

    rng = np.random.default_rng(7)
    n = 20000
    x1, x2 = rng.uniform(0, 1000, (n, 2)), rng.uniform(0, 1000, (n, 2))
    u = np.vstack([x1.T, np.ones(n), x2.T, np.ones(n)])
    most = 2**31 - 1
    long_calls = {
        "homography": lambda: kestrel.homography(x1, x2, threshold=-1.0, max_samples=most, seed=1),
        "fundamental": lambda: kestrel.fundamental(x1, x2, threshold=-1.0, max_samples=most, seed=1),
        "fundamental_iter": lambda: kestrel.fundamental_iter(x1, x2, threshold=-1.0, max_samples=most),
        "batch": lambda: kestrel.batch("fundamental", [(x1, x2)] * 3 + [(x1[:9000], x2[:9000])], threshold=-1.0,
                                       max_samples=most, seeds=1, workers=4),
        "batch_progress": lambda: kestrel.batch("homography", [(x1, x2)] * 3, threshold=-1.0, max_samples=most,
                                                seeds=1, workers=2, progress=lambda done, total: None),
        "mex_call": lambda: kestrel.mex_call("kestrelF", u, -1.0, np.int32(1), 0.95, 0, float(most), 1),
        "essential": lambda: kestrel.essential(x1, x2, np.array([[800.0, 0, 500], [0, 800, 500], [0, 0, 1]]),
                                               threshold=-1.0, max_samples=most, seed=1),
    }
    small = lambda: kestrel.fundamental(x1[:200], x2[:200], threshold=4.0, max_samples=300, seed=5)
    before = small()
    print("START", flush=True)
    try:
        long_calls[sys.argv[1]]()
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
    after = small()
    same = np.array_equal(before.model, after.model) and np.array_equal(before.inliers, after.inliers)
    print("SAME" if same else "DIFFERENT", flush=True)
""")

BOUND = 5.0  # seconds from the signal to KeyboardInterrupt


def _lines(proc):
    q = queue.Queue()

    def read():
        for line in proc.stdout:
            q.put(line.strip())
        q.put(None)

    threading.Thread(target=read, daemon=True).start()
    return q


def _next(q, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        return None
    try:
        return q.get(timeout=left)
    except queue.Empty:
        return None


@pytest.mark.parametrize("call", ["homography", "fundamental", "fundamental_iter", "batch", "batch_progress",
                                  "mex_call", "essential"])
def test_sigint_raises_keyboard_interrupt_promptly(call):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=os.environ.copy())
    try:
        q = _lines(proc)
        assert _next(q, time.monotonic() + 120) == "START"
        time.sleep(1.0)  # the long call is running
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = _next(q, sent + BOUND)
        latency = time.monotonic() - sent
        assert line == "INTERRUPTED", f"{call}: got {line!r} within {BOUND} s of SIGINT"
        print(f"{call}: KeyboardInterrupt {latency:.3f} s after SIGINT")
        assert _next(q, time.monotonic() + 60) == "SAME", f"{call}: the module changed after the interrupt"
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
