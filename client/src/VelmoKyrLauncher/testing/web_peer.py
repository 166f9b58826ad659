#!/usr/bin/env python3
"""Test web server for the launcher's downloads. Prints "PORT <n>" once it listens on 127.0.0.1.

GET /bytes/N            N bytes of the pattern, with their length, in one write
GET /dribble/N          the same in writes of 1000 bytes, each flushed
GET /nolength/N         N bytes without a length; the end of the connection ends the body
GET /truncate/A/S       announces A bytes, sends S, then ends the connection
GET /status/C           answers status C with a short body
GET /file/NAME          the file NAME from the folder given as the first argument
"""
import http.server
import os
import socketserver
import sys


def pattern(n):
    block = bytes((i * 7 + 3) % 251 for i in range(251))
    return (block * (n // 251 + 1))[:n]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send_body(self, body, length, pieces=None):
        self.send_response(200)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        if pieces:
            for i in range(0, len(body), pieces):
                self.wfile.write(body[i:i + pieces])
                self.wfile.flush()
        else:
            self.wfile.write(body)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        kind = parts[0]
        if kind == "bytes":
            n = int(parts[1])
            self.send_body(pattern(n), n)
        elif kind == "dribble":
            n = int(parts[1])
            self.send_body(pattern(n), n, pieces=1000)
        elif kind == "nolength":
            self.send_body(pattern(int(parts[1])), None)
        elif kind == "truncate":
            self.send_body(pattern(int(parts[2])), int(parts[1]))
        elif kind == "status":
            code = int(parts[1])
            body = b"not for the file"
            self.send_response(code)
            if code in (301, 302):
                self.send_header("Location", "/bytes/10")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif kind == "file":
            with open(os.path.join(sys.argv[1], parts[1]), "rb") as f:
                body = f.read()
            self.send_body(body, len(body))
        else:
            self.send_error(404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
