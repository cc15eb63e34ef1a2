#!/usr/bin/python3
"""A stand-in game site that takes its time: GET /api/status is answered after DELAY seconds
(argument 1) with a realm status, every other request at once with a 404.

Listens on 127.0.0.1 at a port of the system's choosing and says where, as Python's own
http.server does ("Serving HTTP on 127.0.0.1 port N ..."); then logs each request it answers.
"""
import http.server
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    delay = 0.0

    def do_GET(self):
        if self.path != "/api/status":
            self.send_error(404)
            return
        time.sleep(self.delay)
        body = b'{"online":true,"players":7}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    Handler.delay = float(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"Serving HTTP on 127.0.0.1 port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
