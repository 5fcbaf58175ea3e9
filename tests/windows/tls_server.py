#!/usr/bin/env python3
"""A TLS peer for the WinHTTP tests, on 127.0.0.1 only.

    tls_server.py DIR PORT_FILE

Makes DIR/ca.pem (a throwaway CA), a certificate for the name localhost
signed by it (Wine does not match IP addresses in certificates), and a second one signed by a CA nobody trusts. Serves both, each on a
port of its own, and writes "trusted_port untrusted_port" to PORT_FILE.
  /ok        200, a small JSON body
  /big       200, 300000 bytes, chunked
  /moved     302 to /ok, body "moved"
  /missing   404, body "not here"
  /silent    nothing, for 60 s
  /head      a head promising 100 bytes, then nothing for 60 s
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

directory, port_file = sys.argv[1], sys.argv[2]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(name):
    key, cert = f"{directory}/{name}.key", f"{directory}/{name}.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
            "-days", "2", "-subj", f"/CN=Vorlune test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_leaf(name, ca_key, ca_cert):
    key, csr, cert = (f"{directory}/{name}.key", f"{directory}/{name}.csr", f"{directory}/{name}.pem")
    ext = f"{directory}/{name}.ext"
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return key, cert


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/ok":
            self.send(200, b'{"issuer":"https://127.0.0.1"}')
        elif self.path == "/big":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(300):
                chunk = bytes([ord("a") + i % 26]) * 1000
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/moved":
            self.send(302, b"moved", [("Location", "/ok")])
        elif self.path == "/silent":
            time.sleep(60)
        elif self.path == "/head":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
        else:
            self.send(404, b"not here")


def serve(key, cert):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


os.makedirs(directory, exist_ok=True)
ca_key, ca_cert = make_ca("ca")
stranger_key, stranger_cert = make_ca("stranger-ca")
ports = [serve(*make_leaf("trusted", ca_key, ca_cert)), serve(*make_leaf("untrusted", stranger_key, stranger_cert))]
with open(port_file + ".tmp", "w") as f:
    f.write(f"{ports[0]} {ports[1]}\n")
os.rename(port_file + ".tmp", port_file)
threading.Event().wait()
