#!/usr/bin/env python3
"""The demo deployment's outside world: the servers a connection reaches beyond the demo machine.

scripts/demo runs this in a network namespace of its own ("the outside"), joined to the demo
machine's namespace by a veth pair. It serves, each on an address the outside holds:

  https://<node>:443/generate_204    the health target of the demo's helper build record: 204, no
                                     body, with a certificate of the demo's throw-away authority
  udp <node>:3478                    a STUN responder: a Binding Success for every Binding Request
  udp <dns>:53                       the tunnel's resolver: one A record (--dns-answer) for every A
                                     question, an empty answer for any other type
  http://<site>:80/                  a small page, for trying the connection by hand

The stand-in core connects every request straight to its destination, so what goes into the
tunnel arrives here from the demo machine's own address. Every request is logged to standard
error without its contents.

This is test tooling: answers built in, nothing stored.
"""
import argparse
import ipaddress
import socket
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STUN_MAGIC = 0x2112A442
DNS_TYPE_A = 1


def log(line: str):
    sys.stderr.write(f"demo-outside: {line}\n")
    sys.stderr.flush()


def stun_reply(request: bytes, peer):
    """A Binding Success with the peer's XOR-MAPPED-ADDRESS, or None for anything else."""
    if len(request) < 20:
        return None
    kind, _length, magic = struct.unpack("!HHI", request[:8])
    if kind != 0x0001 or magic != STUN_MAGIC:
        return None
    address = int(ipaddress.IPv4Address(peer[0])) ^ STUN_MAGIC
    port = peer[1] ^ (STUN_MAGIC >> 16)
    attribute = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, port, address)
    return struct.pack("!HHI", 0x0101, len(attribute), STUN_MAGIC) + request[8:20] + attribute


def question_end(query: bytes):
    """The offset just past the first question's name, type and class, or None."""
    at = 12
    while at < len(query):
        length = query[at]
        if length == 0:
            at += 1
            return at + 4 if at + 4 <= len(query) else None
        if length & 0xC0:
            return None  # a question carries no compression
        at += 1 + length
    return None


def dns_reply(query: bytes, answer: bytes):
    """The answer to a one-question query: `answer` as its A record, nothing for other types."""
    if len(query) < 12:
        return None
    _id, flags, questions = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or questions != 1:
        return None
    end = question_end(query)
    if end is None:
        return None
    qtype = struct.unpack("!H", query[end - 4:end - 2])[0]
    records = b""
    if qtype == DNS_TYPE_A:
        records = struct.pack("!HHHIH", 0xC00C, DNS_TYPE_A, 1, 60, 4) + answer
    header = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if records else 0, 0, 0)
    return header + query[12:end] + records


def serve_udp(address: str, port: int, name: str, reply):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))

    def loop():
        while True:
            data, peer = sock.recvfrom(4096)
            out = reply(data, peer)
            log(f"{name} from {peer[0]}: {'answered' if out else 'ignored'}")
            if out:
                sock.sendto(out, peer)

    threading.Thread(target=loop, daemon=True).start()


class Handler(BaseHTTPRequestHandler):
    server_version = "demo-outside"
    sys_version = ""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        path = self.path.split("?")[0]
        log(f"{self.server.name} {self.command} {path} from {self.client_address[0]}")

    def do_GET(self):
        if self.server.name == "health":
            if self.path.split("?")[0] == "/generate_204":
                self.send_response(204)
                self.end_headers()
                return
            body = b"not found\n"
            self.send_response(404)
        else:
            body = ("Kestrove demo: the outside answered a request from "
                    f"{self.client_address[0]}\n").encode()
            self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve_http(address: str, port: int, name: str, context=None):
    server = ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    server.name = name
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="the health target's certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--node-address", required=True, help="the nodes' address")
    parser.add_argument("--dns-address", required=True, help="where the tunnel's resolver is answered")
    parser.add_argument("--dns-answer", required=True, help="the address every A question gets")
    parser.add_argument("--site-address", required=True, help="the plain page's address")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    answer = ipaddress.IPv4Address(args.dns_answer).packed

    serve_http(args.node_address, 443, "health", context)
    serve_udp(args.node_address, 3478, "stun", stun_reply)
    serve_udp(args.dns_address, 53, "dns", lambda data, _peer: dns_reply(data, answer))
    serve_http(args.site_address, 80, "site")
    log(f"serving the health target and STUN on {args.node_address}, DNS on {args.dns_address}, "
        f"a page on {args.site_address}")
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
