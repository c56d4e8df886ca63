#!/usr/bin/env python3
"""The helper as a real system service, in the booted test system (booted_system.py).

One boot serves every case, in order, as a machine lives through them: the package installed with
dpkg and the helper's service installed through pkexec; the unit as systemd reads it and rates its
sandbox; "serve" started by hand; a connection through the stand-in core to the system's outside,
with DNS through the real systemd-resolved and, with resolved masked, through /etc/resolv.conf; the
service's main process killed while connected, and systemd's restart recovering the network; the
restarts after failures, two a day whoever started the service; "uninstall" and the package's
removal. A failing case prints the system's journal.

Exits 77 (skipped) where this machine cannot boot the system (booted_system.skip_reason).
"""
import argparse
import difflib
import functools
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import booted_system  # noqa: E402
from booted_system import BootedSystem, Tree  # noqa: E402

LIMIT = 60  # seconds for any one condition inside the system
TUNNEL_RESOLVER = "172.19.0.2"
SITE = "198.18.0.80"
STUN_ADDRESS = "162.159.207.0"
IPV6_RESOLVER = "2606:4700:4700::1111"
TESTER = "tester"

ARGS = None
PACKAGES = None
SYSTEM = None
OUTSIDE = None
WORK = None


def shows_journal(test):
    """A failing case prints the system's journal and the unit's status before it fails; a
    passing one says how long it took."""
    @functools.wraps(test)
    def wrapper(self):
        started = time.monotonic()
        try:
            test(self)
            sys.stderr.write(f"({time.monotonic() - started:.1f} s) ")
        except BaseException:
            if SYSTEM is not None and SYSTEM.pid is not None:
                sys.stderr.write("---- journal of the booted system\n" + SYSTEM.journal() +
                                 "---- status\n" + SYSTEM.run(
                                     "systemctl", "status", "--no-pager", "--full",
                                     unit()).stdout + "----\n")
            raise
    return wrapper


def product():
    return PACKAGES["product"]


def unit():
    return product() + ".service"


def app_dir():
    return f"/opt/{product()}"


def shipped_helper():
    return f"{app_dir()}/resources/native/linux-x64/helper"


def installed_helper():
    return f"/opt/{product()}-service/helper"


def wait_for(what, condition, limit=LIMIT):
    """Until `condition` gives something true, re-checking the state it reads."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {limit} s")
        time.sleep(0.1)


def network_state():
    """Everything of the system's network that a session changes, as text to compare."""
    parts = []
    # resolved's settings, global and per link, without the server that answered last (its
    # status aligns the labels to the longest, so the lines are compared without their indent).
    for args in (["ip", "-d", "link", "show"], ["ip", "addr", "show"],
                 ["ip", "-4", "route", "show", "table", "all"],
                 ["ip", "-6", "route", "show", "table", "all"],
                 ["ip", "-4", "rule", "show"], ["ip", "-6", "rule", "show"],
                 ["nft", "list", "ruleset"], ["resolvectl", "status", "--no-pager"]):
        result = SYSTEM.run(*args)
        text = result.stdout + result.stderr
        if args[0] == "resolvectl":
            text = "".join(line.lstrip() for line in text.splitlines(True)
                           if not line.lstrip().startswith("Current DNS Server:"))
        parts.append(f"$ {' '.join(args)}\n{text}")
    return "\n".join(parts)


def start_logged(argv, log_path):
    """Starts a server program of the tests that ends with this process, its output in log_path."""
    with open(log_path, "w") as log:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                preexec_fn=booted_system.die_with_parent)


def make_outside():
    """The outside's servers: the node with its health target and STUN, the tunnel's resolver."""
    pki = os.path.join(WORK, "pki")
    os.makedirs(pki)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", "/CN=Kestrove booted authority",
            "-keyout", f"{pki}/ca.key", "-out", f"{pki}/ca.pem")
    node = PACKAGES["nodeAddress"]
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=outside", "-keyout", f"{pki}/outside.key", "-out", f"{pki}/outside.csr")
    with open(f"{pki}/outside.ext", "w") as ext:
        ext.write(f"subjectAltName=IP:{node}\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{pki}/outside.csr", "-CA", f"{pki}/ca.pem", "-CAkey",
            f"{pki}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{pki}/outside.ext",
            "-out", f"{pki}/outside.pem")
    # The system trusts the outside's authority as a machine trusts a public one.
    bundle = SYSTEM.check("cat", "/etc/ssl/certs/ca-certificates.crt")
    with open(f"{pki}/ca.pem") as ca:
        SYSTEM.write("/etc/ssl/certs/ca-certificates.crt", bundle + ca.read())
    for address in (node, SITE):
        SYSTEM.add_outside_address(address)
    log_path = os.path.join(WORK, "outside.log")
    process = start_logged(
        ["ip", "netns", "exec", SYSTEM.outside_ns, sys.executable, PACKAGES["outside"],
         "--cert", f"{pki}/outside.pem", "--key", f"{pki}/outside.key", "--node-address", node,
         "--dns-address", node, "--dns-answer", SITE, "--site-address", SITE], log_path)

    def serving():
        if process.poll() is not None:
            raise AssertionError("the outside ended:\n" + open(log_path).read())
        return "serving" in open(log_path).read()

    wait_for("outside serving", serving)
    return process


def machine_network():
    """What the system's own network holds besides its address and route, set again after every
    boot as the machine's network configuration would set it."""
    node = PACKAGES["nodeAddress"]
    # The helper's sessions name fixed outside parties: STUN goes to the node's address, where the
    # outside answers it; the IPv6 resolver is unreachable at once (the outside has no IPv6). The
    # stand-in core answers no DNS itself: it carries the tunnel's queries out by the physical link,
    # where the guard blocks the tunnel's own addresses, so they go to the node's address too, as
    # a real core would carry them to its node.
    SYSTEM.check("nft", "-f", "-", input=(
        "table ip kn_booted {\n  chain output {\n    type nat hook output priority -100;\n"
        f"    ip daddr {STUN_ADDRESS} udp dport 3478 dnat to {node}\n"
        f"    ip daddr {TUNNEL_RESOLVER} udp dport 53 oifname \"{booted_system.SYSTEM_LINK}\" "
        f"dnat to {node}\n  }}\n}}\n"))
    SYSTEM.run("ip", "-6", "route", "add", "unreachable", f"{IPV6_RESOLVER}/128")
    machine_dns()


def machine_dns():
    """The machine's own per-link DNS in systemd-resolved, as a network manager would set it."""
    SYSTEM.check("resolvectl", "dns", booted_system.SYSTEM_LINK, booted_system.OUTSIDE_ADDRESS)
    SYSTEM.check("resolvectl", "domain", booted_system.SYSTEM_LINK, "outside.test")


class Client:
    """The installed client (the stand-in of tests/helper_link) running steps inside the system."""

    def __init__(self, name, steps, build_id):
        self.name = name
        self.signals = f"/run/kn-client-{name}"
        self.log = f"/run/kn-client-{name}.log"
        SYSTEM.check("mkdir", "-p", self.signals)
        self.process = SYSTEM.popen(
            "KN_E2E_ROOT=", f"KN_E2E_PRODUCT={product()}", f"KN_E2E_BUILD={build_id}",
            f"KN_E2E_NODE={PACKAGES['nodeAddress']}", f"KN_E2E_SIGNALS={self.signals}",
            f"KN_E2E_LOG={self.log}", f"KN_E2E_STEPS={','.join(steps)}",
            f"{app_dir()}/{product()}",
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def lines(self):
        return SYSTEM.run("cat", self.log).stdout.splitlines()

    def await_line(self, step):
        def seen():
            found = [l for l in self.lines() if l.split(" ", 1)[0] == step]
            if found:
                return found[0]
            if self.process.poll() is not None:
                raise AssertionError(f"the client ended before {step}: {self.lines()}")
            return None
        return wait_for(f"client step {step}", seen)

    def signal(self, name):
        SYSTEM.check("touch", f"{self.signals}/{name}")

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def main_pid():
    return int(SYSTEM.unit_property(unit(), "MainPID"))


def kill_main(pid):
    SYSTEM.check("sh", "-c", 'kill -KILL "$1"', "sh", str(pid))


def assert_same_network(before, after):
    if before != after:
        diff = "".join(difflib.unified_diff(before.splitlines(True), after.splitlines(True),
                                            "before", "after"))
        raise AssertionError("the network is not as it was:\n" + diff)


def product_processes():
    """The programs running from the product's directories."""
    return SYSTEM.check("sh", "-c", 'for p in /proc/[0-9]*; do readlink "$p/exe"; done | '
                        f'grep "^/opt/{product()}" || true')


def listening():
    """The helper's socket has a listener (the file alone may be a killed service's)."""
    socket = f"/run/{product()}.helper.v1"
    return socket in SYSTEM.check("ss", "--unix", "--listening", "--no-header")


def serving_status():
    """The helper answers a verified status exchange from the installed client."""
    client = Client(f"status-{time.monotonic_ns()}", ["initialize", "status"],
                    PACKAGES["current"]["buildId"])
    client.process.wait(timeout=LIMIT)
    return [l for l in client.lines() if l.startswith("status ok")]


def connected_client(test, name, steps):
    """The installed client once its connect step reports the session connected."""
    client = Client(name, ["initialize", "connect"] + steps, PACKAGES["current"]["buildId"])
    try:
        connected = client.await_line("connect")
        test.assertTrue(connected.startswith("connect ok state=Connected"), connected)
    except BaseException:
        client.end()
        raise
    return client


def disconnect(test, client):
    """Has the connected client disconnect and checks that it says so."""
    client.signal("disconnect")
    disconnected = client.await_line("disconnect")
    test.assertTrue(disconnected.startswith("disconnect ok state=Disconnected"), disconnected)


class BootedHelperTest(unittest.TestCase):
    """The cases run in the order of their names, each on what the ones before left."""

    def connected_client(self, name, steps):
        return connected_client(self, name, steps)

    @shows_journal
    def test_1_package_and_pkexec_install_the_running_service(self):
        SYSTEM.copy_in(PACKAGES["current"]["path"], "/root/current.deb")
        SYSTEM.check("dpkg", "--install", "/root/current.deb", timeout=300)
        # The package alone installs no service: the client asks for that through pkexec.
        self.assertEqual(SYSTEM.unit_property(unit(), "LoadState"), "not-found")
        # The elevation prompt's answer for the test's user, as an administrator's rule gives it;
        # the rest is the real pkexec and polkitd.
        SYSTEM.check("useradd", "--create-home", TESTER)
        SYSTEM.write("/etc/polkit-1/rules.d/50-kn-booted-test.rules",
                     "polkit.addRule(function(action, subject) {\n"
                     "  if (action.id == 'org.freedesktop.policykit.exec' &&\n"
                     f"      subject.user == '{TESTER}' &&\n"
                     f"      action.lookup('program') == '{shipped_helper()}')\n"
                     "    return polkit.Result.YES;\n});\n")
        SYSTEM.check("systemctl", "restart", "polkit.service")
        # As the client starts it: pkexec's subject is its parent, which must be a process of
        # the system (a shell here, the client on a desktop).
        result = SYSTEM.run("sh", "-c", 'pkexec "$@"; exit $?', "sh", shipped_helper(),
                            "install", "--app", app_dir(), user=TESTER, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "")
        SYSTEM.wait_state(unit(), "active")
        self.assertEqual(SYSTEM.unit_property(unit(), "UnitFileState"), "enabled")
        wait_for("a status answer", serving_status)
        # Again, over the running service (as an upgrade's maintainer script does): it is
        # stopped, started again with the same identity, and stays one service.
        key = SYSTEM.check("sha256sum", f"/var/lib/{product()}/server-key.pk8")
        first = main_pid()
        result = SYSTEM.run(shipped_helper(), "install", "--app", app_dir(), timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        SYSTEM.wait_state(unit(), "active")
        self.assertNotEqual(main_pid(), first)
        self.assertEqual(SYSTEM.check("sha256sum", f"/var/lib/{product()}/server-key.pk8"), key)
        self.assertEqual(SYSTEM.check("systemctl", "list-units", "--all", "--plain",
                                      "--no-legend", f"{product()}*").split()[:4],
                         [unit(), "loaded", "active", "running"])
        wait_for("a status answer", serving_status)
        # "repair" stops the service, undoes what is left and starts it again.
        second = main_pid()
        result = SYSTEM.run(installed_helper(), "repair", timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        SYSTEM.wait_state(unit(), "active")
        self.assertNotEqual(main_pid(), second)
        wait_for("a status answer", serving_status)

    @shows_journal
    def test_2_unit_reads_as_the_service_it_is(self):
        # What systemd makes of the unit file, not its text.
        expected = {
            "Description": f"{PACKAGES['displayName']} Service",
            "Type": "notify",
            "NotifyAccess": "main",
            "Restart": "on-failure",
            "RestartUSec": "1s",
            "NoNewPrivileges": "yes",
            "ProtectSystem": "strict",
            "ProtectHome": "read-only",
            "PrivateDevices": "yes",
            "RestrictNamespaces": "net",
        }
        for name, value in expected.items():
            with self.subTest(property=name):
                self.assertEqual(SYSTEM.unit_property(unit(), name), value)
        self.assertIn("systemd-resolved.service", SYSTEM.unit_property(unit(), "After").split())
        self.assertIn(f"ExecStart={{ path={installed_helper()} ; argv[]={installed_helper()} serve",
                      "ExecStart=" + SYSTEM.unit_property(unit(), "ExecStart"))
        self.assertEqual(SYSTEM.unit_property(unit(), "UnitFileState"), "enabled")
        # The manager's own rating of the sandbox: the lower, the less the service exposes.
        rating = SYSTEM.check("systemd-analyze", "security", "--no-pager", unit())
        found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", rating)
        self.assertIsNotNone(found, rating)
        self.assertLessEqual(float(found.group(1)), 4.0, rating)

    @shows_journal
    def test_2_z_serve_started_by_hand_ends_with_status_1(self):
        socket_file = f"/run/{product()}.helper.v1"
        SYSTEM.check("systemctl", "stop", unit(), timeout=120)
        try:
            for where in ("the service stopped", "the service running"):
                with self.subTest(where=where):
                    result = SYSTEM.run(installed_helper(), "serve", timeout=30)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertEqual(result.stderr,
                                     f"{product()}-helper: COMPONENTS_UNAVAILABLE\n")
                    if where == "the service stopped":
                        self.assertFalse(SYSTEM.exists(socket_file))
                        SYSTEM.check("systemctl", "start", unit(), timeout=120)
        finally:
            SYSTEM.check("systemctl", "start", unit(), timeout=120)
        wait_for("a status answer", serving_status)

    @shows_journal
    def test_3_connect_sets_the_tunnel_dns_and_the_disconnect_restores_the_machine(self):
        before = network_state()
        client = self.connected_client("connect", ["wait:disconnect", "disconnect"])
        try:
            # resolved sends every name to the tunnel's resolver, which answers the outside's site.
            links = SYSTEM.check("resolvectl", "dns")
            self.assertIn(TUNNEL_RESOLVER, links)
            answer = SYSTEM.check("resolvectl", "query", "--cache=no", "-4", "anything.example")
            self.assertIn(SITE, answer)
            disconnect(self, client)
        finally:
            client.end()
        assert_same_network(before, network_state())
        answer = SYSTEM.run("resolvectl", "query", "--cache=no", "-4", "anything.example")
        self.assertNotIn(SITE, answer.stdout)

    @shows_journal
    def test_3a_without_resolved_the_connection_takes_resolv_conf_and_gives_it_back(self):
        # A machine without systemd-resolved (masked, so that no bus call starts it again): its
        # own resolv.conf, a file naming the outside.
        SYSTEM.check("systemctl", "mask", "--now", "systemd-resolved.service")
        SYSTEM.check("rm", "-rf", "/run/systemd/resolve", "/etc/resolv.conf")
        own = f"nameserver {booted_system.OUTSIDE_ADDRESS}\nsearch outside.test\n"
        SYSTEM.write("/etc/resolv.conf", own)
        try:
            before = network_state()
            client = self.connected_client("resolv-conf", ["wait:disconnect", "disconnect"])
            try:
                held = SYSTEM.check("cat", "/etc/resolv.conf")
                self.assertIn(f"nameserver {TUNNEL_RESOLVER}\n", held)
                self.assertNotIn(booted_system.OUTSIDE_ADDRESS, held)
                # Names go through the tunnel's resolver, which answers the outside's site.
                answer = SYSTEM.check("getent", "ahostsv4", "anything.example")
                self.assertIn(SITE, answer)
                disconnect(self, client)
            finally:
                client.end()
            self.assertEqual(SYSTEM.check("cat", "/etc/resolv.conf"), own)
            self.assertEqual(SYSTEM.check("stat", "--format=%F %a", "/etc/resolv.conf"),
                             "regular file 644\n")
            assert_same_network(before, network_state())
        finally:
            SYSTEM.check("ln", "-sfn", "../run/systemd/resolve/stub-resolv.conf",
                         "/etc/resolv.conf")
            SYSTEM.check("systemctl", "unmask", "systemd-resolved.service")
            SYSTEM.check("systemctl", "start", "systemd-resolved.service")
            machine_dns()

    @shows_journal
    def test_4_stopped_service_undoes_the_session_first(self):
        before = network_state()
        client = self.connected_client("stop", ["wait:end"])
        try:
            # systemctl returns once the service has stopped: by then the network is restored.
            SYSTEM.check("systemctl", "stop", unit(), timeout=120)
            assert_same_network(before, network_state())
            self.assertEqual(SYSTEM.unit_property(unit(), "ActiveState"), "inactive")
            self.assertEqual(SYSTEM.unit_property(unit(), "Result"), "success")
        finally:
            client.end()
        SYSTEM.check("systemctl", "start", unit())
        wait_for("a status answer", serving_status)

    @shows_journal
    def test_5_killed_service_restarts_and_recovers_the_network(self):
        # By now the service was started by the installation, its repetition, a repair and by
        # hand after a stop: its own starts must leave the restarts after a failure to the limit.
        before = network_state()
        client = self.connected_client("crash", ["wait:end"])
        try:
            self.assertNotEqual(network_state(), before)
            killed = main_pid()
            restarts = int(SYSTEM.unit_property(unit(), "NRestarts"))
            kill_main(killed)
            wait_for("a restart", lambda: int(SYSTEM.unit_property(unit(), "NRestarts")) ==
                     restarts + 1 and SYSTEM.unit_property(unit(), "ActiveState") == "active")
        finally:
            client.end()
        self.assertNotEqual(main_pid(), killed)
        # The new service recovers before it listens: once it listens, before anyone has spoken
        # to it, the network is as before.
        wait_for("the new service listening", listening)
        assert_same_network(before, network_state())
        wait_for("a status answer", serving_status)
        self.assertFalse(SYSTEM.exists(f"/var/lib/{product()}/network.json"))

    @shows_journal
    def test_6_power_cut_while_connected_and_the_next_boot_recovers(self):
        client = self.connected_client("power-cut", ["wait:end"])
        try:
            self.assertTrue(SYSTEM.exists(f"/var/lib/{product()}/network.json"))
            SYSTEM.kill()
        finally:
            client.end()
        SYSTEM.boot()
        machine_network()
        # The service starts with the system, after resolved, and undoes what the journal names
        # of a network that the power cut already took away.
        self.assertEqual(SYSTEM.unit_property(unit(), "ActiveState"), "active")
        wait_for("the service listening", listening)
        self.assertFalse(SYSTEM.exists(f"/var/lib/{product()}/network.json"))
        self.assertEqual(SYSTEM.unit_property(unit(), "NRestarts"), "0")
        wait_for("a status answer", serving_status)
        since_boot = SYSTEM.journal(unit(), output="cat")
        self.assertNotIn("NETWORK_RECOVERY_REQUIRED", since_boot)

    @shows_journal
    def test_7_failing_service_restarts_twice_a_day_whoever_started_it(self):
        record = f"/run/{product()}.restarts"

        def restarted(count):
            return lambda: int(SYSTEM.unit_property(unit(), "NRestarts")) == count and \
                SYSTEM.unit_property(unit(), "ActiveState") == "active"

        # A count from nothing, as after a boot; the service started by an administrator, then
        # restarted by one: neither start uses a restart.
        SYSTEM.check("systemctl", "stop", unit(), timeout=120)
        SYSTEM.check("rm", "-f", record)
        since = SYSTEM.journal_cursor()
        SYSTEM.check("systemctl", "start", unit(), timeout=120)
        SYSTEM.check("systemctl", "restart", unit(), timeout=120)
        self.assertFalse(SYSTEM.exists(record))
        for restart in (1, 2):
            with self.subTest(restart=restart):
                kill_main(main_pid())
                wait_for(f"restart {restart}", restarted(restart))
        kill_main(main_pid())
        refused = f"{product()}: failed a third time within 86400 s: not restarted"
        wait_for("the refused restart", lambda: refused in SYSTEM.journal(unit(), since, "cat"))
        SYSTEM.wait_state(unit(), "inactive")
        log = SYSTEM.journal(unit(), since, "cat")
        started = [line for line in log.splitlines() if line.startswith("Started ")]
        self.assertEqual(len(started), 4, started)  # the start, the restart and two restarts
        self.assertIn("being skipped", log)
        self.assertEqual(SYSTEM.check("cut", "-d", " ", "-f", "1", record), "3\n")

        # An administrator's start after the refusal runs, and the count stays: the next failure
        # within the day is refused too.
        since = SYSTEM.journal_cursor()
        SYSTEM.check("systemctl", "start", unit(), timeout=120)
        wait_for("a status answer", serving_status)
        kill_main(main_pid())
        wait_for("the refused restart", lambda: refused in SYSTEM.journal(unit(), since, "cat"))
        SYSTEM.wait_state(unit(), "inactive")

        # A day after the failure counted last, the count begins again; an unreadable record
        # counts as none.
        for left in (f"2 {int(SYSTEM.check('date', '+%s')) - 86400}\n", "x y\n"):
            with self.subTest(record=left):
                SYSTEM.check("systemctl", "stop", unit(), timeout=120)
                SYSTEM.write(record, left)
                SYSTEM.check("systemctl", "start", unit(), timeout=120)
                kill_main(main_pid())
                wait_for("the restart", restarted(1))
                self.assertEqual(SYSTEM.check("cut", "-d", " ", "-f", "1", record), "1\n")
        wait_for("a status answer", serving_status)

    @shows_journal
    def test_8_uninstall_and_removal_leave_nothing_of_the_product(self):
        result = SYSTEM.run(installed_helper(), "uninstall", timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(SYSTEM.unit_property(unit(), "LoadState"), "not-found")
        SYSTEM.check("dpkg", "--purge", product(), timeout=300)
        for path in (f"/etc/systemd/system/{unit()}",
                     f"/etc/systemd/system/multi-user.target.wants/{unit()}",
                     f"/opt/{product()}-service", app_dir(),
                     f"/run/{product()}.helper.v1"):
            with self.subTest(path=path):
                self.assertFalse(SYSTEM.exists(path))
        # Of the runtime files only the machine-wide lock stays, until the next boot: a lock file
        # that another process may have opened is never deleted, or two could hold the lock.
        self.assertEqual(SYSTEM.check("sh", "-c", f"ls -A /run | grep '^{product()}' || true"),
                         f"{product()}.network-owner\n")
        # The purge takes the state directory, the helper's identity key with it.
        self.assertFalse(SYSTEM.exists(f"/var/lib/{product()}"))
        self.assertEqual(product_processes(), "")
        self.assertEqual(SYSTEM.check("systemctl", "list-units", "--all", "--plain",
                                      "--no-legend", f"{product()}*"), "")


def sweep_stale_work():
    """The scratch directories of runs that were killed before they could remove them."""
    scratch = tempfile.gettempdir()
    for name in os.listdir(scratch):
        match = re.match(r"kn-booted-test-(\d+)-", name)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(scratch, name)])


def main():
    global ARGS, PACKAGES, SYSTEM, OUTSIDE, WORK
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--packages", required=True, help="packages.json of tests/booted")
    parser.add_argument("rest", nargs="*", help="unittest arguments")
    ARGS = parser.parse_args()
    with open(ARGS.packages) as f:
        PACKAGES = json.load(f)
    tree = Tree(ARGS.build)
    reason = booted_system.skip_reason(tree)
    if reason:
        print(f"SKIPPED: {reason}", file=sys.stderr)
        return 77
    tree.make()
    sweep_stale_work()
    WORK = tempfile.mkdtemp(prefix=f"kn-booted-test-{os.getpid()}-")
    started = time.monotonic()
    try:
        with BootedSystem(tree, os.path.join(WORK, "system")) as system:
            SYSTEM = system
            OUTSIDE = make_outside()
            machine_network()
            try:
                program = unittest.main(argv=[sys.argv[0], "-v"] + ARGS.rest, exit=False)
            finally:
                OUTSIDE.kill()
                OUTSIDE.wait()
            SYSTEM = None
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", WORK])
    print(f"booted tests took {time.monotonic() - started:.1f} s", file=sys.stderr)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
