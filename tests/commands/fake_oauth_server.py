#!/usr/bin/env python3
"""A loopback stand-in for an OAuth provider and for Microsoft Graph.

GET  /auth          redirects to redirect_uri with a code and the state, as a
                    provider does once the user has signed in
POST /token         answers a token with access and refresh token
GET  /v1.0/me/drive answers as chosen by the first argument:
                    ok | ok-without-type | without-id | unauthorized | not-json

Prints the port it listens on, then serves until killed.
"""
import http.server
import json
import sys
import urllib.parse

GRAPH_MODE = sys.argv[1] if len(sys.argv) > 1 else "ok"
ACCESS_TOKEN = "FAKE-ACCESS-TOKEN-7c1d"
REFRESH_TOKEN = "FAKE-REFRESH-TOKEN-94ab"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/auth":
            target = query["redirect_uri"][0] + "?" + urllib.parse.urlencode(
                {"code": "fake-code", "state": query["state"][0]})
            self.send_response(302)
            self.send_header("Location", target)
            self.end_headers()
        elif url.path == "/v1.0/me/drive":
            self.graph(query)
        else:
            self.reply(404, "{}")

    def graph(self, query):
        if self.headers.get("Authorization") != "Bearer " + ACCESS_TOKEN or query.get("$select") != ["id,driveType"]:
            self.reply(400, json.dumps({"error": {"message": "unexpected request"}}))
        elif GRAPH_MODE == "ok":
            self.reply(200, json.dumps({"id": "drive-42", "driveType": "business"}))
        elif GRAPH_MODE == "ok-without-type":
            self.reply(200, json.dumps({"id": "drive-42"}))
        elif GRAPH_MODE == "without-id":
            self.reply(200, json.dumps({"driveType": "business"}))
        elif GRAPH_MODE == "unauthorized":
            self.reply(401, json.dumps({"error": {"code": "InvalidAuthenticationToken",
                                                  "message": "Access token is empty."}}))
        else:
            self.reply(200, "<html>not json</html>", "text/html")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.reply(200, json.dumps({"access_token": ACCESS_TOKEN, "token_type": "Bearer",
                                    "refresh_token": REFRESH_TOKEN, "expires_in": 3600}))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
