#!/usr/bin/env python3
"""scripts/demo's world without a display, as root: the demo's two namespaces, its panel, the
outside's servers and the real helper, with the installed e2e app (the real composition and client
controller) as the client. Each case logs in and connects, checks that the demo machine's traffic
goes through the tunnel to the outside, then ends the demo its own way and checks that nothing of
it is left: both namespaces, the scratch directory and every process started below it.

Exits 77 (skipped) without root, a tunnel device, a usable nftables or named network namespaces.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TUNNEL_ADDRESS = "172.19.0.1"
SITE = "198.18.0.80"
LIMIT = 120  # seconds for any one condition; generous for a loaded machine under sanitizers

LOGIN = '{"type":"login","email":"demo@kestrove.test","password":"kestrove-demo"}'
STEPS = ["start", LOGIN, '{"type":"connect"}', '{"type":"check-update"}',
         '{"type":"report","note":"demo"}', "feeds", "wait:checked", '{"type":"disconnect"}',
         '{"type":"logout"}', "stop"]
# What the panel's signed feeds and its report endpoint give the client: the operator's policy
# (its version is the time it was signed), the running version as the latest, a sent report with
# its reference code.
FEEDS = re.compile(r"^feeds policy=已验证策略 v\d+;update=当前没有兼容的新版本;report=sent/[A-Z2-9]{6}$")

# From the demo machine's namespace: the local address of a connection to the outside's page,
# then the page's first line.
FETCH = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], 80), timeout=10)
print(s.getsockname()[0])
s.sendall(b"GET / HTTP/1.1\r\nHost: site\r\nConnection: close\r\n\r\n")
data = b""
while chunk := s.recv(4096):
    data += chunk
print(data.split(b"\r\n\r\n", 1)[-1].decode().splitlines()[0])
"""


def skip(reason):
    print(f"SKIPPED: {reason}", file=sys.stderr)
    sys.exit(77)


def usable():
    if os.geteuid() != 0:
        skip("the demo's namespaces and helper need root")
    try:
        os.close(os.open("/dev/net/tun", os.O_RDWR))
    except OSError:
        skip("/dev/net/tun is not available")
    probe = subprocess.run(["unshare", "--net", "nft", "list", "tables"], capture_output=True)
    if probe.returncode != 0:
        skip("nftables is not usable here")
    name = f"kn-demo-probe-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
        skip("named network namespaces (ip netns add) are not available here")
    subprocess.run(["ip", "netns", "del", name], capture_output=True)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(what, condition, demo):
    """Waits up to LIMIT for `condition` to give something true while the demo runs."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        if demo.poll() is not None:
            raise AssertionError(f"the demo ended (status {demo.returncode}) before {what}")
        time.sleep(0.05)
    raise AssertionError(f"no {what} within {LIMIT} s")


def line_starting(log, prefix):
    return next((l for l in read(log).splitlines() if l.startswith(prefix)), None)


def processes_below(root):
    """Pids of the processes whose command line names something below `root`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if root.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def run_case(name, ending, args, work):
    print(f"== {name}", file=sys.stderr)
    log = os.path.join(work, "client.log")
    signals = os.path.join(work, "signals")
    os.makedirs(signals)
    output = os.path.join(work, "demo.log")
    env = dict(os.environ, KN_E2E_STEPS="\n".join(STEPS), KN_E2E_SIGNALS=signals,
               KN_E2E_LOG=log)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with open(output, "w") as out:
        demo = subprocess.Popen([args.demo, f"--build={args.build}", f"--client={args.app}"],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env)
    namespaces = [f"kn-demo-{demo.pid}", f"kn-demo-{demo.pid}-out"]
    root = None
    try:
        root = wait_for("the scratch directory", lambda: (re.search(
            r"installing the helper below (\S+)", read(output)) or [None, None])[1], demo)
        connected = wait_for("the connect step", lambda: line_starting(log, "connect "), demo)
        check(connected.startswith("connect ok connection=Connected;"), f"connect: {connected}")
        feeds = wait_for("the feeds step", lambda: line_starting(log, "feeds "), demo)
        check(FEEDS.match(feeds), f"feeds: {feeds}")
        code = feeds.rsplit("/", 1)[-1]
        check(f"demo-panel: report {code}" in read(output), "the panel did not take the report")

        # The demo machine reaches the outside through the tunnel, and the helper's resolver file
        # names the tunnel's resolver.
        fetched = subprocess.run(["ip", "netns", "exec", namespaces[0], sys.executable, "-c",
                                  FETCH, SITE], capture_output=True, text=True, timeout=LIMIT)
        lines = fetched.stdout.splitlines()
        check(fetched.returncode == 0 and len(lines) == 2, f"fetch: {fetched.stderr.strip()}")
        check(lines[:1] == [TUNNEL_ADDRESS], f"the page's connection left from {lines[:1]}")
        check(lines[1:2] and lines[1].startswith("Kestrove demo: the outside answered"),
              f"the page: {lines[1:2]}")
        check("nameserver 172.19.0.2" in read(os.path.join(root, "etc/resolv.conf")),
              "the helper's resolver file does not name the tunnel's resolver")
        # The connection's checks were answered by the outside: the health target, the tunnel's
        # resolver and the STUN server (the UDP path, which a connection does not need).
        outside = read(os.path.join(root, "outside.log"))
        for server in ("health GET /generate_204", "dns", "stun"):
            check(re.search(rf"^demo-outside: {server} from .*(?<!ignored)$", outside, re.M),
                  f"the outside's {server.split()[0]} server saw no request")

        if ending == "client":
            open(os.path.join(signals, "checked"), "w").close()
        else:
            demo.send_signal(signal.SIGINT)
        demo.wait(timeout=LIMIT)
    except (AssertionError, subprocess.TimeoutExpired) as failed:
        failures.append(str(failed))
    finally:
        if demo.poll() is None:
            demo.terminate()
            demo.wait(timeout=LIMIT)

    client = read(log).splitlines()
    if ending == "client":
        check("disconnect ok connection=Disconnected;" in "\n".join(client),
              "the client did not disconnect")
        check("stop ok" in client, "the client did not stop")
        check("demo: the client ended with status 0" in read(output),
              "the client did not end with status 0")
    else:
        check(demo.returncode == 130, f"the demo ended with {demo.returncode}, not 130")
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for ns in namespaces:
        check(not re.search(rf"^{re.escape(ns)}\b", listed, re.M), f"the namespace {ns} is left")
    check(root is not None and not os.path.exists(root), f"{root} is left")
    left = processes_below(root) if root else []
    check(not left, f"processes left: {left}")
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    if failures:
        print(read(output), file=sys.stderr)
        print(read(log), file=sys.stderr)
        for failure in failures:
            print(f"FAILED ({name}): {failure}", file=sys.stderr)
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demo", required=True, help="scripts/demo")
    parser.add_argument("--build", required=True, help="the build tree of the helper and cores")
    parser.add_argument("--app", required=True, help="the e2e app (kn_e2e_app)")
    args = parser.parse_args()
    usable()
    cases = [
        ("the client ends on its own after a disconnect", "client"),
        ("Ctrl-C while connected", "interrupt"),
    ]
    ok = True
    for name, ending in cases:
        with tempfile.TemporaryDirectory() as work:
            ok = run_case(name, ending, args, work) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
