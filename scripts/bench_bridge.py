#!/usr/bin/env python3
"""The program's page bridge and start-up against a bare program, alternating, in one run.

Usage: bench_bridge.py <program> <bare program> [--rounds N] [--calls N] [--port P] [--before PROGRAM]

Both programs load the same page from a local server at the program's web application address
(the test build's, http://127.0.0.1:47831). The page reports when its navigation started and when
its load event ended, then calls its bridge in a loop (the program: invoke('desktop_os'); the bare
program: a QWebChannel slot that returns a string), timing every call, and finally ends its program.
The server reads the CPU time of the program's whole process tree (all threads of the program and
of its web engine processes) and of its main thread when the loop begins and when it ends.

Each round starts both programs, one after the other, the order swapped every round; every figure
is the median over the rounds, and the ratios are medians of the rounds' paired ratios. A warm-up
round that counts for nothing goes first, so both profiles exist on disk before the first count.
With --before, an earlier build of the program takes part as a third, in the same rotation, so
that a change is measured before and after in one run; its ratios are to the bare program too.
Run it inside a display (scripts/bench-bridge.sh does).
"""
import argparse
import errno
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head>
<body><p>bench</p><script>
'use strict';
const CALLS = %(calls)d, WARM = %(warm)d;
function post(path, body) {
  return fetch(path, {method: 'POST', body: JSON.stringify(body), cache: 'no-store'});
}
function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
async function bridge() {
  if (window.quillomere) return () => window.quillomere.invoke('desktop_os');
  while (!window.bare) await sleep(1);
  return () => new Promise(r => window.bare.echo('desktop_os', r));
}
async function run() {
  const nav = performance.getEntriesByType('navigation')[0];
  await post('/startup', {nav_start: performance.timeOrigin, loaded: performance.timeOrigin + nav.loadEventEnd});
  const call = await bridge();
  for (let i = 0; i < WARM; ++i) await call();
  await post('/begin', {});
  const times = new Array(CALLS);
  for (let i = 0; i < CALLS; ++i) {
    const t0 = performance.now();
    const answer = await call();
    times[i] = performance.now() - t0;
    if (answer !== 'linux') throw new Error('unexpected answer ' + answer);
  }
  await post('/end', {times});
  if (window.quillomere) window.quillomere.invoke('desktop_quit'); else window.bare.quit();
}
addEventListener('load', () => setTimeout(() => run().catch(e => post('/failed', {error: String(e)})), 0));
</script></body></html>
"""


def tree_pids(root):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def thread_ns(pid, tid):
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
            return int(f.read().split()[0])
    except OSError:
        return 0


def cpu_ns(root):
    """CPU time so far of every thread of the process tree, and of the root's main thread."""
    total = 0
    for pid in tree_pids(root):
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        total += sum(thread_ns(pid, int(tid)) for tid in tids)
    return total, thread_ns(root, root)


class Run:
    """What the page of one program run reported."""

    def __init__(self, pid, exec_time):
        self.pid = pid
        self.exec_time = exec_time
        self.startup = None
        self.begin = None
        self.end = None
        self.times = None
        self.error = None
        self.done = threading.Event()


class Bench:
    def __init__(self, calls, warm):
        self.page = (PAGE % {"calls": calls, "warm": warm}).encode()
        self.current = None
        self.lock = threading.Lock()

    def handler(self):
        bench = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = bench.page if self.path == "/" else b"<!doctype html><p>other</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                # A cross-origin isolated page gets performance.now() in 5 us steps rather than
                # 100 us ones, fine enough for the call times' p99.
                self.send_header("Cross-Origin-Opener-Policy", "same-origin")
                self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                run = bench.current
                # The CPU times first, before anything of this request is handled.
                sample = cpu_ns(run.pid) if run and self.path in ("/begin", "/end") else None
                length = int(self.headers.get("Content-Length", "0"))
                data = json.loads(self.rfile.read(length) or b"{}")
                if run:
                    if self.path == "/startup":
                        run.startup = data
                    elif self.path == "/begin":
                        run.begin = sample
                    elif self.path == "/end":
                        run.end = sample
                        run.times = data["times"]
                        run.done.set()
                    elif self.path == "/failed":
                        run.error = data.get("error")
                        run.done.set()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        return Handler


def bind(port, handler):
    # The test build's address is fixed: while an end-to-end test holds it, wait for it.
    deadline = time.monotonic() + 300
    while True:
        try:
            return ThreadingHTTPServer(("127.0.0.1", port), handler)
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def environment(home):
    env = dict(os.environ)
    for name, sub in (("XDG_DATA_HOME", ".local/share"), ("XDG_CONFIG_HOME", ".config"),
                      ("XDG_CACHE_HOME", ".cache"), ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
        env[name] = os.path.join(home, sub)
    os.chmod(os.path.join(home, "run"), 0o700)
    env["HOME"] = home
    env["QT_QPA_PLATFORM"] = "xcb"
    for name in ("QTWEBENGINE_REMOTE_DEBUGGING", "QM_DESKTOP_DEBUG", "QM_BROWSER"):
        env.pop(name, None)
    if os.geteuid() == 0:
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    return env


def wait_gone(pids, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(os.path.exists("/proc/%d" % p) for p in pids):
            return True
        time.sleep(0.02)
    return False


def run_once(bench, command, env, timeout=120):
    exec_time = time.time()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    run = Run(process.pid, exec_time)
    with bench.lock:
        bench.current = run
    finished = run.done.wait(timeout)
    pids = tree_pids(process.pid)
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    wait_gone(pids, 20)
    bench.current = None
    if not finished or run.error or not run.startup or run.begin is None or run.end is None:
        raise RuntimeError("%s: no result (%s)" % (command[0], run.error or "timed out"))
    times = sorted(run.times)
    calls = len(times)
    return {
        "navigation start": run.startup["nav_start"] - exec_time * 1000,
        "main page loaded": run.startup["loaded"] - exec_time * 1000,
        "mean": statistics.fmean(times),
        "p99": times[min(calls - 1, int(calls * 0.99))],
        "cpu all threads": (run.end[0] - run.begin[0]) / calls / 1000,
        "cpu main thread": (run.end[1] - run.begin[1]) / calls / 1000,
    }


UNITS = {"navigation start": "ms", "main page loaded": "ms", "mean": "ms", "p99": "ms",
         "cpu all threads": "us", "cpu main thread": "us"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("bare")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--port", type=int, default=47831)
    parser.add_argument("--before", help="an earlier build of the program, measured alongside")
    args = parser.parse_args()

    bench = Bench(args.calls, warm=200)
    server = bind(args.port, bench.handler())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % args.port
    work = tempfile.mkdtemp(prefix="bench-bridge-")
    try:
        programs = {
            "ours": ([args.program], environment(os.path.join(work, "ours"))),
            "bare": ([args.bare, url], environment(os.path.join(work, "bare"))),
        }
        if args.before:
            programs["before"] = ([args.before], environment(os.path.join(work, "before")))
        names = list(programs)
        for name in names:  # warm-up: first runs, profiles made
            run_once(bench, *programs[name])
        results = {name: [] for name in names}
        for round_ in range(args.rounds):
            # Every program takes every place in the order in turn.
            shift = round_ % len(names)
            order = names[shift:] + names[:shift]
            if round_ // len(names) % 2:
                order.reverse()
            for name in order:
                results[name].append(run_once(bench, *programs[name]))
            print("round %d: %s" % (round_ + 1, ", ".join(
                "%s %s" % (key, "/".join("%.3g" % results[name][-1][key] for name in names))
                for key in ("main page loaded", "mean"))), file=sys.stderr, flush=True)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)

    measured = [name for name in names if name != "bare"]
    print("%d rounds, %d calls each (medians; ratio = median of paired ratios to bare)" % (args.rounds, args.calls))
    print("%-18s" % "measure" + "".join("%12s   " % name for name in names)
          + "".join("%13s" % ("%s/bare" % name) for name in measured))
    for key, unit in UNITS.items():
        line = "%-18s" % key
        for name in names:
            line += "%12.3f %-2s" % (statistics.median(r[key] for r in results[name]), unit)
        for name in measured:
            ratio = statistics.median(o[key] / b[key] for o, b in zip(results[name], results["bare"]) if b[key] > 0)
            line += "%13.2f" % ratio
        print(line)


if __name__ == "__main__":
    main()
