#!/usr/bin/env python3
"""A loopback HTTPS server for tests of the HTTPS client and its callers.

The test writes the replies into a JSON script file, which is read again on
every request: {"generation": n, "routes": {"/path": [reply, ...]}}. The k-th
request to a path gets the k-th reply (the last one again once they run out);
the counts start again whenever the generation changes. A reply holds
"status", "body", "repeat" (the body sent that many times), "headers" and the
stalls "stall_before_head" / "stall_after_head" in seconds; with "hang_up"
the connection is closed without any reply. Each request is
appended to the log file as one JSON line {path, query, userAgent}.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    lock = threading.Lock()
    state = {"generation": None, "counts": {}}

    def next_reply(path):
        with lock:
            with open(args.script, encoding="utf-8") as f:
                script = json.load(f)
            if script.get("generation") != state["generation"]:
                state["generation"] = script.get("generation")
                state["counts"] = {}
            replies = script.get("routes", {}).get(path)
            if not replies:
                return {"status": 404, "body": "no route"}
            index = state["counts"].get(path, 0)
            state["counts"][path] = index + 1
            return replies[min(index, len(replies) - 1)]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            parts = urllib.parse.urlsplit(self.path)
            with lock:
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps({"path": parts.path, "query": parts.query,
                                          "userAgent": self.headers.get("User-Agent", "")}) + "\n")
            reply = next_reply(parts.path)
            if reply.get("hang_up"):
                self.close_connection = True
                return
            time.sleep(reply.get("stall_before_head", 0))
            body = reply.get("body", "").encode("utf-8") * reply.get("repeat", 1)
            self.send_response(reply.get("status", 200))
            for name, value in reply.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            stall = reply.get("stall_after_head", 0)
            if stall:
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                time.sleep(stall)
            self.wfile.write(body)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that give up early are part of the tests

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(args.port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
