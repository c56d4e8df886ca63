#!/usr/bin/env python3
"""The demo deployment's panel: an HTTPS server for the desktop client's test build.

It answers what the test build configuration (client/desktop/assets/build-config.json) and the
panel contract (client/desktop/assets/adapter-contract.json) name, on port 47443 of every address
it is started on:

  POST /api/v1/passport/auth/login           the one test account (JSON body: email, password)
  GET  /api/v1/user/info                     its account, for the token the login gave
  GET  /api/v1/user/getSubscribe             its subscription descriptor
  GET  /api/v1/client/subscribe?token=...    the subscription: base64 of share links
  POST /api/v1/user/removeActiveSession      logout
  GET  /generate_204                         the build's health targets: 204, no body
  GET  /policy, /releases                    the signed policy and release feed (--feeds)
  POST /v1/telemetry                         the client's diagnostic events: taken, not kept
  POST /v1/report                            a problem report: answered with a reference code

The feeds are the envelope texts that tools/demo-panel's demo_feeds signs with the test
deployment's keys: a policy with the build's own links and no rule resource, and a release feed
that offers the running version only. Without --feeds both are 404, and the client runs without
an operator policy and reports no update. Every request is logged to standard error without its
headers or body, so the password and the token never reach the log; a report is logged with its
reference code only.

This is test tooling: one account, answers built in, nothing stored.
"""
import argparse
import base64
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ACCOUNT_EMAIL = "demo@kestrove.test"
ACCOUNT_PASSWORD = "kestrove-demo"
PLAN = {"id": 1, "name": "演示套餐"}
QUOTA = 100 * 1024 ** 3
# What a request body may hold: a login is small; a report carries the client's recent events and
# its network checks.
BODY_LIMIT = 4 * 1024 * 1024
# Reference codes: six characters without lower-case letters, as the client expects them.
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Panel:
    def __init__(self, node_address: str, base_url: str, feeds=None):
        self.lock = threading.Lock()
        self.feeds = feeds or {}  # path -> envelope text
        self.tokens = {}  # auth_data -> subscription token
        self.expires = int(time.time()) + 30 * 86400
        self.node_address = node_address
        self.base_url = base_url

    def login(self, email: str, password: str):
        if email.strip().lower() != ACCOUNT_EMAIL or password != ACCOUNT_PASSWORD:
            return None
        session = secrets.token_hex(8)
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = b64url(json.dumps({"id": 1, "session": session}).encode())
        auth = f"{header}.{payload}.{b64url(secrets.token_bytes(32))}"
        with self.lock:
            self.tokens[auth] = secrets.token_hex(16)
        return {"token": secrets.token_hex(16), "auth_data": auth, "is_admin": 0}

    def subscription_token(self, auth: str):
        with self.lock:
            return self.tokens.get(auth)

    def logout(self, auth: str) -> bool:
        with self.lock:
            return self.tokens.pop(auth, None) is not None

    def known_subscription(self, token: str) -> bool:
        with self.lock:
            return token in self.tokens.values()

    def info(self):
        return {"email": ACCOUNT_EMAIL, "transfer_enable": QUOTA, "banned": 0, "plan_id": PLAN["id"],
                "expired_at": self.expires, "uuid": "0b6c9a52-2d5e-4a8b-9e41-3f7d1c2a6b90",
                "balance": 0}

    def descriptor(self, token: str):
        return {"plan_id": PLAN["id"], "token": token, "expired_at": self.expires,
                "u": 3 * 1024 ** 3, "d": 17 * 1024 ** 3, "transfer_enable": QUOTA,
                "email": ACCOUNT_EMAIL, "banned": 0,
                "subscribe_url": f"{self.base_url}api/v1/client/subscribe?token={token}",
                "plan": PLAN}

    def nodes(self) -> bytes:
        a = self.node_address
        links = [
            f"trojan://demo-secret@{a}:443?security=tls&sni=tokyo.kestrove.test"
            f"#{urllib.parse.quote('🇯🇵 东京 01')}",
            f"trojan://demo-secret@{a}:8443?security=tls&sni=singapore.kestrove.test"
            f"#{urllib.parse.quote('🇸🇬 新加坡 01')}",
            f"vless://6f1d5a3e-8b2c-4e7a-9d10-2c3b4a5d6e7f@{a}:9443?encryption=none&security=tls"
            f"&sni=losangeles.kestrove.test&type=tcp#{urllib.parse.quote('🇺🇸 洛杉矶 01')}",
        ]
        return base64.b64encode("\n".join(links).encode())


class Handler(BaseHTTPRequestHandler):
    server_version = "demo-panel"
    sys_version = ""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        # The path without its query (which holds the subscription token).
        sys.stderr.write(f"demo-panel: {self.command} {self.path.split('?')[0]}\n")

    def answer(self, status: int, body: bytes, content_type: str = "application/json"):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def json(self, status: int, value):
        self.answer(status, json.dumps(value, ensure_ascii=False).encode())

    def authorized(self):
        token = self.server.panel.subscription_token(self.headers.get("Authorization", ""))
        if token is None:
            self.json(403, {"message": "未登录或登陆已过期"})
        return token

    def body(self):
        """The request body, or None (the connection then closes) when it is too large."""
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > BODY_LIMIT:
            self.close_connection = True
            return None
        return self.rfile.read(length)

    def do_GET(self):
        panel = self.server.panel
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/generate_204":
            self.answer(204, b"")
        elif url.path in panel.feeds:
            self.answer(200, panel.feeds[url.path])
        elif url.path == "/api/v1/user/info":
            if self.authorized() is not None:
                self.json(200, {"data": panel.info()})
        elif url.path == "/api/v1/user/getSubscribe":
            token = self.authorized()
            if token is not None:
                self.json(200, {"data": panel.descriptor(token)})
        elif url.path == "/api/v1/client/subscribe":
            token = urllib.parse.parse_qs(url.query).get("token", [""])[0]
            if panel.known_subscription(token):
                self.answer(200, panel.nodes(), "text/plain; charset=utf-8")
            else:
                self.json(403, {"message": "token is error"})
        else:
            self.json(404, {"message": "not found"})

    def do_POST(self):
        panel = self.server.panel
        path = urllib.parse.urlsplit(self.path).path
        body = self.body()
        if body is None:
            self.json(413, {"message": "too large"})
        elif path == "/v1/telemetry":
            self.answer(204, b"")
        elif path == "/v1/report":
            try:
                report = json.loads(body)
            except ValueError:
                report = None
            if not isinstance(report, dict):
                self.json(400, {"message": "bad report"})
                return
            code = "".join(secrets.choice(CODE_ALPHABET) for _ in range(6))
            sys.stderr.write(f"demo-panel: report {code}\n")
            self.json(200, {"code": code})
        elif path == "/api/v1/passport/auth/login":
            try:
                given = json.loads(body or b"{}")
            except ValueError:
                given = {}
            data = panel.login(str(given.get("email", "")), str(given.get("password", "")))
            if data is None:
                # V2Board answers a wrong password with a server error.
                self.json(500, {"message": "邮箱或密码错误"})
            else:
                self.json(200, {"data": data})
        elif path == "/api/v1/user/removeActiveSession":
            panel.logout(self.headers.get("Authorization", ""))
            self.json(200, {"status": "success", "data": True})
        else:
            self.json(404, {"message": "not found"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--port", type=int, default=47443)
    parser.add_argument("--address", default="0.0.0.0", help="listening address")
    parser.add_argument("--node-address", default="198.18.0.1",
                        help="the address every node of the subscription names")
    parser.add_argument("--feeds", help="a folder holding the signed 'policy' and 'releases'")
    args = parser.parse_args()
    feeds = {}
    if args.feeds:
        for name in ("policy", "releases"):
            with open(os.path.join(args.feeds, name), "rb") as f:
                feeds["/" + name] = f.read()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    server = ThreadingHTTPServer((args.address, args.port), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.panel = Panel(args.node_address, f"https://127.0.0.1:{args.port}/", feeds)
    sys.stderr.write(f"demo-panel: listening on {args.address}:{args.port}\n")
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
