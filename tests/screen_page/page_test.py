#!/usr/bin/env python3
"""The real banner page in Debian's Chromium, against a phone page and a stand-in for the program.

The browser runs inside a network namespace that this test makes (loopback and one veth pair with
a private address and a default route), so its WebRTC traffic never leaves the namespace. The page
files are served as they are embedded; boot.js puts the boot data and the bridge into the page's
frame in the place of the program's init scripts.
"""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN_DIR = os.environ.get("QM_SCREEN_DIR", os.path.join(HERE, "..", "..", "screen"))
NAMESPACE_SETUP = (
    "ip link set lo up && ip link add qa0 type veth peer name qa1 && "
    "ip addr add 10.213.0.1/24 dev qa0 && ip link set qa0 up && ip link set qa1 up && "
    "ip route add default dev qa0"
)
DEADLINE_S = 120


def banner_html():
    with open(os.path.join(SCREEN_DIR, "index.html"), encoding="utf-8") as f:
        page = f.read()
    return page.replace("<head>", '<head>\n<script src="/boot.js"></script>', 1)


class Handler(http.server.BaseHTTPRequestHandler):
    files = {
        "/phone.html": (os.path.join(HERE, "chromium", "phone.html"), "text/html"),
        "/phone.js": (os.path.join(HERE, "chromium", "phone.js"), "text/javascript"),
        "/boot.js": (os.path.join(HERE, "chromium", "boot.js"), "text/javascript"),
        "/screen/banner.css": (os.path.join(SCREEN_DIR, "banner.css"), "text/css"),
        "/screen/banner.js": (os.path.join(SCREEN_DIR, "banner.js"), "text/javascript"),
        "/screen/logic.js": (os.path.join(SCREEN_DIR, "logic.js"), "text/javascript"),
    }

    def log_message(self, *args):
        pass

    def send_body(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind + "; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/screen/banner.html":
            return self.send_body(banner_html().encode("utf-8"), "text/html")
        if self.path not in self.files:
            self.send_error(404)
            return
        path, kind = self.files[self.path]
        with open(path, "rb") as f:
            self.send_body(f.read(), kind)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_body(b"{}", "application/json")
        if self.path == "/result":
            self.server.result = body.decode("utf-8")
            self.server.done.set()


def run_inside():
    """In the namespace: serve the pages, run Chromium on the phone page, print its report."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.result = None
    server.done = threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="qm-banner-page-")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_CACHE_HOME=os.path.join(work, "cache"), XDG_DATA_HOME=os.path.join(work, "data"))
    log = open(os.path.join(work, "chromium.log"), "wb")
    browser = subprocess.Popen(
        [os.environ.get("QM_CHROMIUM", "chromium"), "--headless", "--no-sandbox", "--disable-gpu",
         "--no-first-run", "--user-data-dir=" + os.path.join(work, "profile"),
         "--disable-features=WebRtcHideLocalIpsWithMdns",
         "http://127.0.0.1:%d/phone.html" % server.server_address[1]],
        stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
    try:
        finished = server.done.wait(DEADLINE_S)
    finally:
        try:
            os.killpg(browser.pid, signal.SIGTERM)
            browser.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
        server.shutdown()
        log.close()
    if not finished:
        with open(os.path.join(work, "chromium.log"), "rb") as f:
            sys.stderr.write(f.read()[-4000:].decode("utf-8", "replace"))
    shutil.rmtree(work, ignore_errors=True)
    print(server.result if finished else json.dumps({"error": "no report within %d s" % DEADLINE_S}))


class BannerPageInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise AssertionError("the network namespace needs root")
        command = "%s && exec %s %s --inside" % (NAMESPACE_SETUP, sys.executable, os.path.abspath(__file__))
        done = subprocess.run(["unshare", "-n", "sh", "-c", command], capture_output=True, text=True,
                              timeout=DEADLINE_S + 60)
        if done.returncode != 0 or not done.stdout.strip():
            raise AssertionError("the browser run failed (%d): %s" % (done.returncode, done.stderr[-4000:]))
        cls.report = json.loads(done.stdout.strip().splitlines()[-1])

    def test_no_error(self):
        self.assertNotIn("error", self.report)

    def test_an_unusable_offer_is_refused_at_once(self):
        bad = self.report["badOffer"]
        self.assertEqual(bad["answers"], [{"id": "sc_unanswerable00000"}])
        self.assertLess(bad["ms"], 5000)

    def test_the_answer_is_whole_and_sends_only(self):
        self.assertEqual(self.report["answerKeys"], ["id", "sdp"])
        self.assertEqual(self.report["answerId"], "sc_0123456789abcdef")
        self.assertTrue(self.report["sendOnly"])
        self.assertGreater(self.report["candidates"], 0)

    def test_frames_reach_the_phone_with_their_size(self):
        self.assertEqual(self.report["sizeNote"], '{"t":"size","w":320,"h":180}')
        self.assertEqual(self.report["video"], {"width": 320, "height": 180})

    def test_input_passed_on_and_the_rest_dropped(self):
        self.assertEqual(self.report["inputs"], [
            {"id": "sc_0123456789abcdef", "message": '["move",0.5,0.25]'},
            {"id": "sc_0123456789abcdef", "message": '["key","a",true]'},
        ])

    def test_stop_and_end(self):
        self.assertEqual(self.report["stops"], [{"id": "sc_0123456789abcdef", "why": "computer"}])
        self.assertEqual(self.report["endNote"], '{"t":"end","why":"stop_key"}')
        self.assertTrue(self.report["framesStopped"])
        # Closing the connection after the end is no failure to report.
        self.assertEqual(self.report["stopsAfterEnd"], 1)


if __name__ == "__main__":
    if sys.argv[1:] == ["--inside"]:
        run_inside()
    else:
        unittest.main(verbosity=2)
