#!/usr/bin/env python3
"""Ctrl-C in an Octave session that calls the plug-ins.

Drives octave-cli through a pipe on its standard input, as a user at the
prompt would: per plug-in, a call of hours on any machine (20 000
unstructured matches at a negative THRESHOLD, which no pair meets, so that
the stopping rule never ends the run: all of MAX_SAMPLES 2^31 - 1 samples,
where a model with inliers would end it after at most 1 000 000, about a
second on many cores), SIGINT while it runs, then the lines after it. It checks that

  - the session comes back: the line after the interrupted call prints its
    marker within the bound (5 s; longer under --wrap, e.g. valgrind);
  - the interrupt is Octave's own: a try/catch around the call does not
    catch it, and the rest of that line is not run;
  - the caller's variables keep the values they had before the call;
  - the plug-in's generator is where it was before the call: the unseeded
    call that follows, and then a seeded one, give exactly the outputs of the
    same two calls in a fresh session;
  - kestrelBatch, whose sets run on worker threads while it prints progress
    lines, comes back the same way.

  interrupt_session.py --octave OCTAVE_CLI --mex MEX_DIR [--wrap CMD ARGS... --]

--wrap runs the interrupted session under a command (valgrind); the fresh
session runs without it. Every wait has a deadline and every process is
killed on the way out, so the test cannot hang. Exit status 0 when every
check holds; the last lines are the markers that run_valgrind.sh looks for.
"""
import argparse
import os
import queue
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGINS = ["kestrelH", "kestrelHiter", "kestrelF", "kestrelFiter"]
LONG_SET = ("rand('state', 1); n = 20000; "
            "ul = [rand(2, n) * 1000; ones(1, n); rand(2, n) * 1000; ones(1, n)];")


def small_set(plugin):
    synth = "kt_synth_h" if plugin.startswith("kestrelH") else "kt_synth_f"
    return f"us = {synth}(60, 0.4, 0.5, 3).u;"


def digest_call(plugin, tag, seed):
    seed_arg = f", {seed}" if seed is not None else ""
    return (f"[M, INL, STATS] = {plugin}(us, 4, int32(1), 0.99, 0, 300{seed_arg}); "
            f"printf('KT_DIGEST {tag} %s\\n', sprintf('%.17g,', [M(:); find(INL)(:); double(STATS(:))])); "
            "fflush(stdout);")


class Session:
    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def until(self, prefix, timeout):
        """The first line starting with prefix, within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no line '{prefix}...' within {timeout:.0f} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise EOFError(f"Octave ended before '{prefix}...' (status {self.proc.poll()})")
            self.log.append(line)
            if line.startswith(prefix):
                return line

    def close(self, timeout):
        try:
            self.send("exit(0)")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
        while True:  # what Octave printed last
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                break
            if line is None:
                break
            self.log.append(line)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


def octave_cmd(octave, prefix=()):
    return list(prefix) + [octave, "--no-gui", "--norc", "--quiet", "--no-window-system"]


def setup(mex):
    return f"more off; addpath('{mex}'); addpath('{HERE}'); cd('{HERE}');"


def fresh_digests(octave, mex, timeout):
    """The unseeded and the seeded call of every plug-in, first calls of a fresh session."""
    s = Session(octave_cmd(octave))
    try:
        s.send(setup(mex))
        out = {}
        for p in PLUGINS:
            s.send(small_set(p))
            for tag, seed in (("next", None), ("seeded", 9)):
                s.send(digest_call(p, tag, seed))
                out[(p, tag)] = s.until(f"KT_DIGEST {tag}", timeout).split(" ", 2)[2]
        return out
    except (TimeoutError, EOFError):
        print("\n".join(["--- fresh session output ---"] + s.log[-40:]))
        raise
    finally:
        s.close(timeout)
        s.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--octave", default="octave-cli")
    ap.add_argument("--mex", default=os.environ.get("KESTREL_MEX_DIR", ""))
    ap.add_argument("--wrap", nargs=argparse.REMAINDER, default=[],
                    help="command prefix for the interrupted session (ends the arguments)")
    a = ap.parse_args()
    a.mex = os.path.abspath(a.mex)
    wrapped = bool(a.wrap)
    # Under memcheck Octave runs some fifty times slower.
    slow = 40 if wrapped else 1
    step, bound = 60 * slow, (120 if wrapped else 5)

    want = fresh_digests(a.octave, a.mex, 60)
    failures, latencies = [], {}
    s = Session(octave_cmd(a.octave, a.wrap))
    try:
        s.send(setup(a.mex))
        for k, p in enumerate(PLUGINS):
            seed = ", 1" if k % 2 == 0 else ""  # the long call seeded or continuing the sequence
            s.send(small_set(p) + " " + LONG_SET)
            s.send("M = 'old'; INL = 2; STATS = 3; printf('KT_START\\n'); fflush(stdout);")
            call = f"[M, INL, STATS] = {p}(ul, -1, int32(1), 0.95, 0, 2147483647{seed});"
            if p == "kestrelF":  # an interrupt is no error: try/catch does not see it
                call = f"try, {call} catch, printf('KT_CAUGHT\\n'); end, printf('KT_SAME_LINE\\n');"
            s.send(call)
            s.send("printf('KT_BACK %d\\n', isequal(M, 'old') && isequal(INL, 2) && isequal(STATS, 3)); fflush(stdout);")
            s.until("KT_START", step)
            time.sleep(1.0 * (3 if wrapped else 1))  # the call is running
            sent = time.monotonic()
            s.proc.send_signal(signal.SIGINT)
            try:
                back = s.until("KT_BACK", bound)
            except (TimeoutError, EOFError) as e:
                failures.append(f"{p}: the session did not come back after SIGINT: {e}")
                break
            latencies[p] = time.monotonic() - sent
            if back != "KT_BACK 1":
                failures.append(f"{p}: the caller's variables changed (the call finished or wrote its outputs)")
            seen = s.log[-20:]
            if any(l.startswith(("KT_CAUGHT", "KT_SAME_LINE")) for l in seen):
                failures.append(f"{p}: the interrupt was caught as an error or the line went on")
            for tag, sd in (("next", None), ("seeded", 9)):
                s.send(digest_call(p, tag, sd))
                got = s.until(f"KT_DIGEST {tag}", step).split(" ", 2)[2]
                if got != want[(p, tag)]:
                    failures.append(f"{p}: the {tag} call after the interrupt differs from a fresh session's")
        # kestrelBatch, its sets on worker threads and its progress lines
        # flushed through the interpreter while SIGINT arrives; a negative
        # THRESHOLD, which no pair meets, keeps every set drawing samples.
        s.send(LONG_SET + " M = 'old'; printf('KT_START\\n'); fflush(stdout);")
        s.send("M = kestrelBatch('H', {ul, ul, ul}, -1, 'MaxSamples', 2147483647, 'Progress', 0.2);")
        s.send("printf('KT_BACK %d\\n', isequal(M, 'old')); fflush(stdout);")
        s.until("KT_START", step)
        time.sleep(1.0 * (3 if wrapped else 1))
        sent = time.monotonic()
        s.proc.send_signal(signal.SIGINT)
        try:
            back = s.until("KT_BACK", bound)
            latencies["kestrelBatch"] = time.monotonic() - sent
            if back != "KT_BACK 1":
                failures.append("kestrelBatch: the caller's variable changed")
        except (TimeoutError, EOFError) as e:
            failures.append(f"kestrelBatch: the session did not come back after SIGINT: {e}")
            raise
        s.send("maps = fileread('/proc/self/maps'); "
               "if ~isempty(strfind(maps, 'vgpreload_memcheck')), "
               "printf('mapped under memcheck: %d plug-ins\\n', numel(unique(regexp(maps, 'kestrel\\w+\\.mex', 'match')))); end; "
               "clear -all; printf('KT_END\\n'); fflush(stdout);")
        s.until("KT_END", step)
    except (TimeoutError, EOFError) as e:
        failures.append(f"the session failed: {e}")
    finally:
        s.close(step)
        s.kill()

    for line in s.log:
        if line.startswith("mapped under memcheck"):
            print(line)
    for p, t in latencies.items():
        print(f"{p}: back at the prompt {t:.3f} s after SIGINT")
    if failures:
        print("\n".join(["FAILED:"] + failures + ["--- session output ---"] + s.log[-60:]))
        return 1
    print("KESTREL_VALGRIND_CALLS_DONE" if wrapped else "interrupt_session: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
