"""Interpreter exit while a daemon thread is inside a long kestrel call: the
process ends with status 0, as with any other daemon thread, whether the
call is a single estimation or a batch, on one thread or several.

Each case runs in a child process that starts the call (20 000 unstructured
matches at a negative threshold, which no pair meets, so that the stopping
rule never ends the run: all of its 2^31 - 1 samples, hours on any machine)
in a daemon thread, waits
until the thread has entered the call, and returns from the main thread;
an object whose finaliser sleeps keeps the shutdown going long enough for
the thread to notice it."""
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import kestrel

    call, threads = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(3)
    n = 20000
    x1, x2 = rng.uniform(0, 1000, (n, 2)), rng.uniform(0, 1000, (n, 2))
    u = np.vstack([x1.T, np.ones(n), x2.T, np.ones(n)])
    most = 2**31 - 1
    kw = dict(threshold=-1.0, conf=0.9999, max_samples=most, seed=1, threads=threads)
    calls = {
        "homography": lambda: kestrel.homography(x1, x2, **kw),
        "fundamental": lambda: kestrel.fundamental(x1, x2, **kw),
        "fundamental_iter": lambda: kestrel.fundamental_iter(x1, x2, **kw),
        "mex_call": lambda: kestrel.mex_call("kestrelF", u, -1.0, np.int32(1), 0.9999, 0, float(most), 1),
    }
    kw_batch = dict(kw)
    del kw_batch["seed"]
    calls["batch"] = lambda: kestrel.batch("F", [(x1, x2)] * 4, workers=2, seeds=1, **kw_batch)
    entered = threading.Event()


    class SlowToFinalise:
        # A program whose shutdown takes a while (its objects' finalisers run
        # after the interpreter has begun to shut down): the daemon thread
        # meets the shutdown inside the call, whatever the machine's speed.
        def __del__(self):
            time.sleep(0.3)


    keep = SlowToFinalise()

    def run():
        entered.set()
        calls[call]()
        print("FINISHED", flush=True)  # not reached: the call takes hours

    threading.Thread(target=run, daemon=True).start()
    entered.wait()
    time.sleep(0.5)  # inside the call by now (the GIL is released there)
    print("MAIN RETURNS", flush=True)
""")


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("call", ["homography", "fundamental", "fundamental_iter", "batch", "mex_call"])
def test_exit_with_a_daemon_thread_inside_a_call(call, threads):
    r = subprocess.run([sys.executable, "-c", CHILD, call, str(threads)], capture_output=True, text=True,
                       timeout=300, env=os.environ.copy())
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert r.stdout.strip().splitlines() == ["MAIN RETURNS"], r.stdout
    assert r.stderr == "", r.stderr


FINALISER = textwrap.dedent("""
    import os
    import numpy as np
    import kestrel

    class Late:
        # runs kestrel from a finaliser, while the interpreter shuts down
        def __init__(self):
            rng = np.random.default_rng(4)
            self.k, self.os = kestrel, os
            self.x1 = rng.uniform(0, 500, (300, 2))
            self.x2 = self.x1 + 2.0
        def __del__(self):
            e = self.k.homography(self.x1, self.x2, threshold=1.0, seed=1)
            self.os.write(1, b"LATE %d %d\\n" % (e.status, sum(e.inliers.tolist())))  # no NumPy reduction: it imports

    late = Late()
""")


def test_a_call_from_a_finaliser_during_shutdown_finishes():
    r = subprocess.run([sys.executable, "-c", FINALISER], capture_output=True, text=True, timeout=300,
                       env=os.environ.copy())
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert r.stdout.strip() == "LATE 0 300", (r.stdout, r.stderr)
