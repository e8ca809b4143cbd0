#!/usr/bin/env python3
"""Serves the browser tests' pages from a folder on 127.0.0.1.

Usage: page_server.py <folder>. Prints "ready <port>" once it listens on a free port.
Besides the files: /many?n=N gives a page of N usable elements, and /shape/NAME one of the generated
pages of look_pages.SHAPES.
"""
import functools
import sys
import urllib.parse
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import look_pages


def many_page(n):
    rows = []
    for i in range(n):
        kind = i % 4
        if kind == 0:
            rows.append("<a href='/x/%d'>link %d</a>" % (i, i))
        elif kind == 1:
            rows.append("<button>button %d</button>" % i)
        elif kind == 2:
            rows.append("<label>field %d <input name='f%d' value='v%d'></label>" % (i, i, i))
        else:
            rows.append("<select><option>one %d</option><option>two</option></select>" % i)
    return ("<!doctype html><html><head><meta charset='utf-8'><title>many</title></head><body>%s</body></html>"
            % "<br>".join(rows)).encode()


class Handler(SimpleHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        data = None
        if url.path == "/many":
            n = int(urllib.parse.parse_qs(url.query).get("n", ["1000"])[0])
            data = many_page(n)
        elif url.path.startswith("/shape/") and url.path[7:] in look_pages.SHAPES:
            data = look_pages.SHAPES[url.path[7:]]().encode()
        if data is not None:
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        super().do_GET()

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


def main():
    handler = functools.partial(Handler, directory=sys.argv[1])
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
