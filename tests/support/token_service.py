#!/usr/bin/env python3
"""The token service of a test registry configured with `auth: token`.

Anyone gets a token: a JWT signed RS256 (with the openssl command) by a key
whose certificate chain goes in the header's x5c, for whatever the scopes ask.
Its rules, for the tests:
  a scope naming a repository under refused/   403, no token
  a scope naming a repository under access/    the token as access_token only
  expired=1 in the query                       a token that expired an hour ago
GET /issued?scope=SCOPE answers {"count": N}: the tokens given for SCOPE so far.

  token_service.py --port-file F --key K --cert C --issuer I --service S [--tls-cert C --tls-key K]
"""
import argparse
import base64
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def access_of(scope):
    kind, _, rest = scope.partition(":")
    name, _, actions = rest.rpartition(":")
    return {"type": kind, "name": name, "actions": actions.split(",") if actions else []}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("token_service: " + (format % args) + "\n")

    def answer(self, status, document):
        body = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        server = self.server
        if url.path == "/issued":
            scope = query.get("scope", [""])[0]
            with server.lock:
                count = server.issued.get(scope, 0)
            return self.answer(200, {"count": count})
        if url.path != "/token":
            return self.answer(404, {"details": "no such path"})
        if query.get("service", [""])[0] != server.service:
            return self.answer(400, {"details": "unknown service"})
        scopes = [s for value in query.get("scope", []) for s in value.split(" ") if s]
        access = [access_of(s) for s in scopes]
        if any(a["name"].startswith("refused/") for a in access):
            return self.answer(403, {"details": "this service gives no token for that"})
        now = int(time.time())
        expiry = now - 3600 if query.get("expired") == ["1"] else now + 300
        claims = {"iss": server.issuer, "sub": "", "aud": server.service, "exp": expiry, "nbf": min(now, expiry) - 10,
                  "iat": now, "jti": uuid.uuid4().hex, "access": access}
        header = {"typ": "JWT", "alg": "RS256", "x5c": server.chain}
        signing_input = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
        signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", server.key], input=signing_input.encode(),
                                   capture_output=True, check=True).stdout
        token = signing_input + "." + b64url(signature)
        with server.lock:
            for scope in scopes:
                server.issued[scope] = server.issued.get(scope, 0) + 1
        field = "access_token" if any(a["name"].startswith("access/") for a in access) else "token"
        self.answer(200, {field: token, "expires_in": 300, "issued_at": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                                    time.gmtime(now))})


def pem_chain(path):
    """The certificates of a PEM file as x5c wants them: base64 of each DER."""
    chain, current = [], None
    for line in open(path):
        line = line.strip()
        if line == "-----BEGIN CERTIFICATE-----":
            current = []
        elif line == "-----END CERTIFICATE-----":
            chain.append("".join(current))
            current = None
        elif current is not None:
            current.append(line)
    return chain


def main():
    parser = argparse.ArgumentParser()
    for name in ("--port-file", "--key", "--cert", "--issuer", "--service"):
        parser.add_argument(name, required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.issued = {}
    server.key, server.chain = args.key, pem_chain(args.cert)
    server.issuer, server.service = args.issuer, args.service
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(args.port_file + ".new", "w") as out:
        out.write(f"{server.server_address[1]}\n")
    os.replace(args.port_file + ".new", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
