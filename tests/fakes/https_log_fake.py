#!/usr/bin/env python3
"""An HTTPS listener on loopback with a self-signed certificate that writes
down everything a client sends it, for tests that a client refuses an
unchecked certificate before it sends any credential.

Each TLS handshake is one JSON line in --log: {"handshake": "ok"} or
{"handshake": "failed", "reason": ...}; each request after a good handshake is
one more line: {"method", "path", "headers" (a list of [name, value]),
"body"}. Every request is answered 200 with the body {} and
Content-Type application/json. The certificate is made with the openssl
command for CN=localhost (subjectAltName localhost and 127.0.0.1) unless
--cert and --key name one. The fake prints {"port"} once it listens and
stops when stdin closes.

Limits: HTTP/1.1 only, no TLS session reuse, no client certificates, a body
only with Content-Length (no chunked uploads), one process; it speaks no
protocol of any engine and answers nothing but {}.
"""

import argparse
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


def write_log(path, record):
    with LOG_LOCK, open(path, "a", encoding="utf-8") as log:
        log.write(json.dumps(record) + "\n")


def self_signed(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake runs here, in the connection's own thread, so a client
        # that refuses the certificate is written down and never holds up others.
        raw = self.request
        try:
            self.request = self.server.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            write_log(self.server.log_path, {"handshake": "failed", "reason": str(error)})
            raw.close()
            self.request = None
            return
        write_log(self.server.log_path, {"handshake": "ok"})
        super().setup()

    def handle(self):
        if self.request is not None:
            super().handle()

    def finish(self):
        if self.request is not None:
            super().finish()

    def _any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        write_log(self.server.log_path, {
            "method": self.command, "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace")})
        reply = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _any

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        cert, key = (args.cert, args.key) if args.cert else self_signed(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.context = context
        server.log_path = args.log
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print(json.dumps({"port": server.server_address[1]}), flush=True)
        sys.stdin.read()
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
