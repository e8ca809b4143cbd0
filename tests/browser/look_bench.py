#!/usr/bin/env python3
"""Times the page agent's "look" against the reference script, side by side, in Debian's Chromium.

Usage: tests/browser/look_bench.py [--runs N] [--shapes a,b,...]

Each generated page of look_pages.SHAPES is loaded once into a headless Chromium (driven over
--remote-debugging-pipe, so nothing but the standard library is needed); then the reference
script (tests/browser/agent_reference.js) and the program's script (src/browser/agent.js) are
called in turn, N times each, and the time each call spends in the page is taken with
performance.now(). Beside them runs the floor of any exact look: one query for the usable
elements of the document and one box read of each, which telling the elements in view from the
others needs when fewer than the item limit are in view. Prints the medians, the new script's
ratio to the old one and to the floor per page, and whether the two answers are the same (also
after scrolling to the middle of the page). Exits 1 when an answer differs.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import look_pages  # noqa: E402


class Chromium:
    """Headless Chromium over the DevTools pipe: requests on fd 3, replies on fd 4, NUL-separated."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="qm-look-bench-")
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()

        def pipes():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        self.proc = subprocess.Popen(
            [shutil.which("chromium") or "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--remote-debugging-pipe", "--user-data-dir=" + self.profile, "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-dev-shm-usage",
             "--window-size=800,600", "about:blank"],
            pass_fds=(3, 4), preexec_fn=pipes, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.out = os.fdopen(to_w, "wb", buffering=0)
        self.inp = os.fdopen(from_r, "rb", buffering=0)
        self.buf = b""
        self.next_id = 1
        page = [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"][0]
        self.session = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)

    def _message(self):
        while b"\0" not in self.buf:
            chunk = self.inp.read(1 << 20)
            if not chunk:
                raise RuntimeError("the browser went away")
            self.buf += chunk
        text, self.buf = self.buf.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=False):
        request = {"id": self.next_id, "method": method, "params": params or {}}
        self.next_id += 1
        if session:
            request["sessionId"] = self.session
        self.out.write(json.dumps(request).encode() + b"\0")
        while True:
            reply = self._message()
            if reply.get("id") == request["id"]:
                if "error" in reply:
                    raise RuntimeError(reply["error"])
                return reply.get("result")

    def evaluate(self, expression):
        reply = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in reply:
            raise RuntimeError(json.dumps(reply["exceptionDetails"])[:1000])
        return reply["result"].get("value")

    def load(self, url):
        self.call("Page.navigate", {"url": url}, session=True)
        while self._message().get("method") != "Page.loadEventFired":
            pass

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def timed_look(script):
    return ("(function () { var start = performance.now(); var answer = (" + script + ")(\"look\", null, null);"
            " return {ms: performance.now() - start, answer: answer}; })()")


def floor_look(agent):
    """The floor's script: the agent's own usable-element selector, one box read per element."""
    usable = re.search(r"var USABLE = (\[.*?\])\.join", agent, re.S).group(1)
    return ("(function () { var start = performance.now(); var found = document.querySelectorAll(" + usable +
            ".join(\",\")); var seen = 0, height = window.innerHeight; for (var k = 0; k < found.length; k++) {"
            " var box = found[k].getBoundingClientRect(); if (box.top < height && box.bottom > 0) seen++; }"
            " return {ms: performance.now() - start, answer: seen}; })()")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--shapes", default=",".join(look_pages.SHAPES))
    args = parser.parse_args()
    old = open(os.path.join(HERE, "agent_reference.js")).read()
    new = open(os.path.join(HERE, "..", "..", "src", "browser", "agent.js")).read()
    floor = floor_look(new)
    shapes = args.shapes.split(",")
    site = {name: look_pages.SHAPES[name]().encode() for name in shapes}

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            body = site.get(self.path.lstrip("/"), b"")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    browser = Chromium()
    differing = 0
    print("%-22s %9s %9s %9s %9s %7s %9s  %s" % ("page", "bytes", "old ms", "new ms", "floor ms", "new/old",
                                                 "new/floor", "answers"))
    try:
        for name in shapes:
            browser.load("http://127.0.0.1:%d/%s" % (server.server_address[1], name))
            old_ms, new_ms, floor_ms, ratios, floor_ratios, same = [], [], [], [], [], True
            for _ in range(args.runs):
                a = browser.evaluate(timed_look(old))
                b = browser.evaluate(timed_look(new))
                c = browser.evaluate(floor)
                old_ms.append(a["ms"])
                new_ms.append(b["ms"])
                floor_ms.append(c["ms"])
                ratios.append(b["ms"] / max(a["ms"], 1e-3))
                floor_ratios.append(b["ms"] / max(c["ms"], 1e-3))
                same = same and a["answer"] == b["answer"]
            browser.evaluate("window.scrollTo(0, document.documentElement.scrollHeight / 2)")
            same = same and browser.evaluate(timed_look(old))["answer"] == browser.evaluate(timed_look(new))["answer"]
            differing += not same
            print("%-22s %9d %9.1f %9.1f %9.1f %7.2f %9.2f  %s" % (
                name, len(site[name]), statistics.median(old_ms), statistics.median(new_ms),
                statistics.median(floor_ms), statistics.median(ratios), statistics.median(floor_ratios),
                "same" if same else "DIFFERENT"))
    finally:
        browser.close()
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
