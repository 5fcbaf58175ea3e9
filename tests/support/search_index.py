#!/usr/bin/env python3
"""An image index's v1 search API on 127.0.0.1:PORT, for the engine's
GET /images/search with a term "127.0.0.1:PORT/TEXT". The engine tries HTTPS
first (this peer answers that hello with a 400 and the engine goes on over
plain HTTP, as it does for loopback), asks /v1/_ping, then
/v1/search?q=TEXT&n=LIMIT. What TEXT gets:

  a key of ANSWERS_FILE  that answer, in Docker Hub's form
  many                   LIMIT results (at most 100)
  echo...                one result whose description is the request's target
  broken                 status 500
  hangup...              the connection closed without an answer
  slow                   the "busybox" answer after SLOW_SECONDS
  anything else          no results

Every request is appended to LOG_FILE.

  search_index.py PORT ANSWERS_FILE LOG_FILE SLOW_SECONDS
"""
import http.server
import json
import sys
import threading
import time
import urllib.parse

port, answers_file, log_file, slow_seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
with open(answers_file, encoding="utf-8") as f:
    answers = json.load(f)
log_lock = threading.Lock()


def results_page(query, results):
    return {"num_pages": 1, "num_results": len(results), "page_size": 25, "page": 1, "query": query,
            "results": results}


class Index(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        with log_lock, open(log_file, "a", encoding="utf-8") as log:
            # The engine's TLS hello lands here too: kept readable.
            log.write("%s\n" % ascii(format % args))

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        target = urllib.parse.urlsplit(self.path)
        if target.path == "/v1/_ping":
            self.send_json(200, True)
            return
        if target.path != "/v1/search":
            self.send_json(404, {"error": "not found"})
            return
        params = urllib.parse.parse_qs(target.query, keep_blank_values=True)
        query = params.get("q", [""])[0]
        limit = int(params.get("n", ["25"])[0] or 25)
        if query in answers:
            self.send_json(200, answers[query])
        elif query == "many":
            self.send_json(200, results_page(query, [
                {"name": "vorlune/many-%d" % i, "description": "result %d" % i, "star_count": 1000 - i,
                 "is_official": False, "is_automated": False} for i in range(min(limit, 100))]))
        elif query.startswith("echo"):
            self.send_json(200, results_page(query, [
                {"name": "vorlune/echo", "description": self.path, "star_count": 0, "is_official": False,
                 "is_automated": False}]))
        elif query == "broken":
            self.send_json(500, {"error": "the index is broken"})
        elif query.startswith("hangup"):
            self.close_connection = True
        elif query == "slow":
            time.sleep(slow_seconds)
            self.send_json(200, answers["busybox"])
        else:
            self.send_json(200, results_page(query, []))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


Server(("127.0.0.1", port), Index).serve_forever()
