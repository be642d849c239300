"""A webhook receiver for the tests, on 127.0.0.1 at a free port.

    webhook_server.py MODE

MODE says how it answers a POST:
  ok        200
  flaky     500 to the first POST, 200 after
  silent    reads the request and never answers
  trickle   a 200 whose status line and headers come a byte every 0.2 s
  301, 302, 307
            a redirect to /elsewhere on this server
  cut200    a 200 announcing 100 bytes of body, then 10 of them and the
            connection closed
  endless   a 200 with a body that never ends (until the client goes)

Prints "port N" once listening, then a line for every request, flushed at
once: "post MONOTONIC_S PATH BODY" (the body on one line) for a POST,
"get MONOTONIC_S PATH" for a GET, and "gone PATH" when the client went away
in the middle of an endless body.
"""

import http.server
import json
import sys
import threading
import time

MODE = sys.argv[1]
posts = 0
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("get", repr(time.monotonic()), self.path, flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        global posts
        received = time.monotonic()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            posts += 1
            number = posts
        try:
            text = json.dumps(json.loads(body))
        except ValueError:
            text = json.dumps(body.decode("utf-8", "replace"))
        print("post", repr(received), self.path, text, flush=True)
        try:
            self.answer(number)
        except (BrokenPipeError, ConnectionResetError):
            if MODE == "endless":
                print("gone", self.path, flush=True)

    def answer(self, number):
        if MODE == "silent":
            time.sleep(3600)
        elif MODE == "trickle":
            for byte in b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n":
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(0.2)
        elif MODE in ("301", "302", "307"):
            self.send_response(int(MODE))
            self.send_header("Location", "http://127.0.0.1:%d/elsewhere" % self.server.server_address[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif MODE == "cut200":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.connection.shutdown(2)
        elif MODE == "endless":
            self.send_response(200)
            self.end_headers()
            # Endless, at a pace a network gives (about 6 MB/s).
            chunk = b"x" * 32768
            while True:
                self.wfile.write(chunk)
                time.sleep(0.005)
        else:
            status = 500 if MODE == "flaky" and number == 1 else 200
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port", server.server_address[1], flush=True)
server.serve_forever()
