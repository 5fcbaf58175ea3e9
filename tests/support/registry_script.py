#!/usr/bin/env python3
"""A scripted registry for what Debian's docker-registry does not do: tag
pages that honour n and send Links of every form, redirects across hosts,
challenges it never sends, answers that break the rules. Four listeners, each
on a free port of its own, written to PORT_FILE as KEY=PORT lines:

  MAIN   plain HTTP on 127.0.0.1: the routes below, and the token service /token
  OTHER  plain HTTP on 127.0.0.1, reached as localhost:PORT: another host
  TLS    HTTPS on 127.0.0.1 with CERT and KEY (of a throwaway CA): the same routes
  PROXY  a CONNECT proxy that tunnels NAME.vorlune.test:PORT to 127.0.0.1:PORT
         and refuses any other target; GET MAIN/proxied lists the tunnels asked for

  registry_script.py PORT_FILE CERT KEY
"""
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

lock = threading.Lock()
issued = {}          # scope -> tokens given
tokens = set()       # every token given
tunnels = []         # {"target", "authorization"} per CONNECT
ports = {}
connections = [0]    # connections accepted, for each connection's number


def log(text):
    sys.stderr.write("registry_script: " + text + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with lock:
            connections[0] += 1
            self.number = connections[0]

    def log_message(self, format, *args):
        log(f"{self.server.role}: " + (format % args))

    def send(self, status, body=b"", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = (("Content-Type", "application/json"),) + tuple(headers)
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def challenge(self, name):
        realm = f"http://127.0.0.1:{ports['MAIN']}/token"
        scope = f"repository:{name}:pull"
        self.send(401, {"errors": [{"code": "UNAUTHORIZED", "message": "authentication required"}]},
                  [("WWW-Authenticate", f'Bearer realm="{realm}",service="scripted",scope="{scope}"')])

    def has_token(self):
        value = self.headers.get("Authorization", "")
        with lock:
            return value.startswith("Bearer ") and value[len("Bearer "):] in tokens

    def tags(self, name, tags, link=None):
        headers = [("Link", f'<{link}>; rel="next"')] if link else []
        self.send(200, {"name": name, "tags": tags}, headers)

    def do_GET(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        path, n, last = url.path, query.get("n", ""), query.get("last")
        role = self.server.role
        host = self.headers.get("Host", "")

        if path == "/token":
            return self.token(query)
        if path == "/issued":
            with lock:
                return self.send(200, {"count": issued.get(query.get("scope", ""), 0)})
        if path == "/proxied":
            with lock:
                return self.send(200, list(tunnels))

        if role == "OTHER":
            if self.headers.get("Authorization"):
                return self.send(400, {"errors": [{"code": "LEAK", "message": "an Authorization came along"}]})
            return self.tags("moved", ["moved"])

        # A catalogue for no anonymous user on MAIN; none at all elsewhere (the 404 below).
        if path == "/v2/_catalog" and role == "MAIN":
            if not self.has_token():
                realm = f"http://127.0.0.1:{ports['MAIN']}/token"
                return self.send(401, {"errors": [{"code": "UNAUTHORIZED", "message": "authentication required"}]},
                                 [("WWW-Authenticate",
                                   f'Bearer realm="{realm}",service="scripted",scope="registry:catalog:*"')])
            return self.send(401, {"errors": [{"code": "DENIED", "message": "requested access is denied"}]},
                             [("WWW-Authenticate", 'Bearer realm="http://127.0.0.1:%s/token",service="scripted",'
                               'scope="registry:catalog:*",error="insufficient_scope"' % ports["MAIN"])])
        # Four pages: short, relative Link; absolute Link; empty, path-relative Link; the last.
        if path == "/v2/paged/tags/list":
            if last is None:
                return self.tags("paged", ["a", "b", "c"], f"/v2/paged/tags/list?n={n}&last=c")
            if last == "c":
                scheme = "https" if role == "TLS" else "http"
                return self.tags("paged", ["d", "e"], f"{scheme}://{host}/v2/paged/tags/list?n={n}&last=e")
            if last == "e":
                return self.tags("paged", [], f"list?n={n}&last=e2")
            return self.tags("paged", ["f"])
        if path == "/v2/conn/tags/list":
            page = int(last or "0")
            return self.tags("conn", [f"connection-{self.number}"],
                             f"/v2/conn/tags/list?n={n}&last={page + 1}" if page < 2 else None)
        if path == "/v2/endless/tags/list":
            page = int(last or "0")
            return self.tags("endless", [f"t{page}"], f"/v2/endless/tags/list?n={n}&last={page + 1}")
        if path == "/v2/elsewhere/tags/list":
            return self.tags("elsewhere", ["x"], f"http://localhost:{ports['OTHER']}/v2/elsewhere/tags/list?last=x")
        if path == "/v2/loop/tags/list":
            return self.tags("loop", ["x"], self.path)
        if path == "/v2/notjson/tags/list":
            return self.send(200, "<html>no JSON here</html>", [("Content-Type", "text/html")])
        if path == "/v2/noarray/tags/list":
            return self.send(200, {"name": "noarray", "tags": "latest"})
        if path == "/v2/nulltags/tags/list":
            return self.send(200, {"name": "nulltags", "tags": None})
        if path == "/v2/basic/tags/list":
            return self.send(401, {"errors": [{"code": "UNAUTHORIZED", "message": "authentication required"}]},
                             [("WWW-Authenticate", 'Basic realm="scripted"')])
        if path == "/v2/broken/tags/list":
            return self.send(500, {"errors": [{"code": "UNKNOWN", "message": "the disk\x1b[31m is gone"}]})
        if path in ("/v2/private/tags/list", "/v2/bigtoken/tags/list", "/v2/notoken/tags/list",
                    "/v2/refused/tags/list"):
            name = path.split("/")[2]
            if self.has_token() and name == "private":
                return self.send(401, {"errors": [{"code": "DENIED", "message": "requested access is denied"}]},
                                 [("WWW-Authenticate", 'Bearer realm="http://127.0.0.1:%s/token",service="scripted",'
                                   'scope="repository:private:pull",error="insufficient_scope"' % ports["MAIN"])])
            return self.challenge(name)
        if path == "/v2/httprealm/tags/list":
            return self.challenge("httprealm")
        # With a token: a redirect to another host, which must see no Authorization.
        if path == "/v2/moved/tags/list":
            if not self.has_token():
                return self.challenge("moved")
            return self.send(307, headers=[("Location", f"http://localhost:{ports['OTHER']}{self.path}")])
        # With a token: a redirect on the same host, which needs it again.
        if path == "/v2/samehost/tags/list":
            if not self.has_token():
                return self.challenge("samehost")
            return self.send(307, headers=[("Location", "/v2/kept/tags/list")])
        if path == "/v2/kept/tags/list":
            if not self.has_token():
                return self.challenge("samehost")
            return self.tags("kept", ["kept"])
        if path.startswith("/hops/"):
            left = int(path[len("/hops/"):])
            if left == 0:
                return self.tags("hops", ["arrived"])
            return self.send(302, headers=[("Location", f"{left - 1}")])
        if path == "/to-plain-loopback":
            return self.send(302, headers=[("Location", f"http://127.0.0.1:{ports['MAIN']}/hops/0")])
        if path == "/to-plain-elsewhere":
            return self.send(302, headers=[("Location", "http://registry.vorlune.test/v2/")])
        if path == "/to-ftp":
            return self.send(302, headers=[("Location", "ftp://127.0.0.1/")])
        if path == "/v2/slow":
            time.sleep(5)
            return self.send(200, {"late": True})
        if path == "/v2/bighead":
            return self.send(200, {}, [("X-Padding", "x" * 100000)])
        if path == "/v2/bigbody":
            return self.send(200, "x" * 100000)
        if path == "/v2/ok/tags/list":
            return self.tags("ok", [role.lower()])
        self.send(404, {"errors": [{"code": "NAME_UNKNOWN", "message": "repository name not known to registry"}]})

    def token(self, query):
        scope = query.get("scope", "")
        with lock:
            issued[scope] = issued.get(scope, 0) + 1
        name = scope.split(":")[1] if scope.count(":") == 2 else ""
        if name == "refused":
            return self.send(403, {"details": "no token for you"})
        if name == "notoken":
            return self.send(200, {"expires_in": 60})
        token = "x" * 20000 if name == "bigtoken" else "scripted-" + uuid.uuid4().hex
        with lock:
            tokens.add(token)
        self.send(200, {"token": token, "expires_in": 30})


class Server(ThreadingHTTPServer):
    daemon_threads = True


class Tunnel(socketserver.StreamRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        method, target, _ = (lines[0].split(" ") + ["", "", ""])[:3]
        fields = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
        with lock:
            tunnels.append({"target": target, "authorization": fields.get("Proxy-Authorization", "")})
        name, _, port = target.rpartition(":")
        if method != "CONNECT" or not name.endswith(".vorlune.test"):
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        other = threading.Thread(target=pump, args=(upstream, self.request), daemon=True)
        other.start()
        pump(self.request, upstream)
        other.join()
        upstream.close()


class TunnelServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, cert, key = sys.argv[1:4]
    servers = {}
    for role in ("MAIN", "OTHER", "TLS"):
        server = Server(("127.0.0.1", 0), Handler)
        server.role = role
        servers[role] = server
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    servers["TLS"].socket = context.wrap_socket(servers["TLS"].socket, server_side=True,
                                                do_handshake_on_connect=False)
    servers["PROXY"] = TunnelServer(("127.0.0.1", 0), Tunnel)
    for role, server in servers.items():
        ports[role] = server.server_address[1]
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(port_file + ".new", "w") as out:
        out.writelines(f"{role}={port}\n" for role, port in ports.items())
    os.replace(port_file + ".new", port_file)
    log("listening on " + ", ".join(f"{role} {port}" for role, port in ports.items()))
    threading.Event().wait()


if __name__ == "__main__":
    main()
