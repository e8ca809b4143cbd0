#!/usr/bin/env python3
"""Plays the web application for end-to-end tests: a few small pages on 127.0.0.1.

Usage: app_server.py <port>. Prints "ready <port>" once it listens (port 0 picks a free one).
"""
import errno
import html
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGES = {
    "/": "<p id='app'>app</p>"
         "<a id='out' href='https://example.org/outside?x=1'>outside</a>"
         "<a id='file' href='file:///etc/hostname'>file</a>"
         "<a id='blank' target='_blank' href='mailto:someone@example.org'>mail</a>",
    "/menubar": "<p id='menubar'>menubar</p>",
    "/child": "<script>parent.postMessage({qt: typeof qt, "
              "transport: typeof qt !== 'undefined' && !!qt.webChannelTransport, "
              "bridge: typeof window.quillomere}, '*');</script>",
    # Served sandboxed (an opaque origin at the application's address): tries the bridge at once,
    # when the document is ready, on load and from a timer, each try noted in window.__tries.
    "/sandboxed": "<script>window.__tries = [];"
                  "function attempt(moment) {"
                  " if (typeof window.quillomere !== 'object') { window.__tries.push(moment + ' no bridge'); return; }"
                  " window.quillomere.invoke('desktop_words', {open: 'sandboxed', today: 'sandboxed', quit: moment})"
                  ".then(() => window.__tries.push(moment + ' answered'),"
                  " e => window.__tries.push(moment + ' refused ' + e)); }"
                  "attempt('at once');"
                  "addEventListener('DOMContentLoaded', () => attempt('ready'));"
                  "addEventListener('load', () => { attempt('load'); setTimeout(() => attempt('timer'), 50); });"
                  "</script>",
}

# Pages served with a header of their own.
HEADERS = {
    "/sandboxed": [("Content-Security-Policy", "sandbox allow-scripts")],
}


def frame_page(src):
    return ("<script>window.__child = null; addEventListener('message', e => { window.__child = e.data; });"
            "</script><iframe src='%s'></iframe>" % html.escape(src, quote=True))


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/broken":
            # A load that fails at the network level: the connection ends without an answer.
            self.close_connection = True
            return
        if url.path == "/frame":
            body = frame_page(query.get("src", [""])[0])
        else:
            body = PAGES.get(url.path, "<p id='page'>%s</p>" % html.escape(url.path))
        data = ("<!doctype html><html><head><meta charset='utf-8'><title>test</title></head><body>%s</body></html>"
                % body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in HEADERS.get(url.path, []):
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def bind(port):
    # The test build's address is fixed: while another test run holds it, wait for it.
    deadline = time.monotonic() + 240
    while True:
        try:
            return ThreadingHTTPServer(("127.0.0.1", port), Handler)
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def main():
    server = bind(int(sys.argv[1]))
    print("ready %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
