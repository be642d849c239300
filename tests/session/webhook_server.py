"""A webhook receiver for the tests, on 127.0.0.1 at a free port.

    webhook_server.py MODE

MODE: "ok" answers 200 to every POST; "flaky" answers 500 to the first POST
and 200 after; "silent" reads the request and never answers. Prints
"port N" once listening, then for every POST a line
"post MONOTONIC_S PATH BODY" (the body on one line), flushed at once.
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
    def do_POST(self):
        global posts
        received = time.monotonic()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            posts += 1
            number = posts
        print("post", repr(received), self.path, json.dumps(json.loads(body)), flush=True)
        if MODE == "silent":
            time.sleep(3600)
            return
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
