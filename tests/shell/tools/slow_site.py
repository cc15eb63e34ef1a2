#!/usr/bin/python3
"""A stand-in game site that takes its time: GET /api/status is answered after DELAY seconds
(argument 1) with a realm status; GET /api/news at once with the n-th news answer, n counting from
1, whose "text" is "n-" repeated to 1500 characters (unique and large); every other request at
once with a 404.

Listens on 127.0.0.1 at a port of the system's choosing and says where, as Python's own
http.server does ("Serving HTTP on 127.0.0.1 port N ..."); then logs each request it answers.
"""
import http.server
import itertools
import json
import sys
import threading
import time

news_numbers = itertools.count(1)
news_lock = threading.Lock()


def news_text(n):
    unit = f"{n}-"
    return (unit * (1500 // len(unit) + 1))[:1500]


class Handler(http.server.BaseHTTPRequestHandler):
    delay = 0.0

    def do_GET(self):
        if self.path == "/api/status":
            time.sleep(self.delay)
            body = b'{"online":true,"players":7}'
        elif self.path == "/api/news":
            with news_lock:
                n = next(news_numbers)
            body = json.dumps({"n": n, "text": news_text(n)}).encode()
        else:
            self.send_error(404)
            return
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
