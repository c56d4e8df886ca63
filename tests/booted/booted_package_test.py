#!/usr/bin/env python3
"""The release package as a user installs it, in the booted test system (booted_system.py).

One boot, the cases in order, as one machine lives through them: `apt install ./<package>.deb` from
nothing; the libraries its programs load held by its Depends; the menu entry and the icon; the
polkit action as polkitd reads it; the first connection's installation of the service through
pkexec, answered at the product's own prompt by an administrator's password typed into pkexec's
own text agent (no rule of the test's); a connection; `apt remove` while connected, which restores
the network and takes the service; `apt purge`, which leaves nothing; then a reinstallation and a
purge while connected.

The booted system has no display, so the connections are made by the window-less client of
tests/helper_link (the real driver and connection controller) standing at the installed client's
path (a bind mount over it, recorded by the helper's "install" as root): the helper, the core,
the unit and the maintainer scripts are the release package's own.

Exits 77 (skipped) where this machine cannot boot the system (booted_system.skip_reason).
"""
import argparse
import json
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import booted_system  # noqa: E402
import booted_test as life  # noqa: E402  the outside, the network's state, the client
from booted_system import BootedSystem, Tree  # noqa: E402

ARGS = None
SYSTEM = None
LIMIT = life.LIMIT
ADMIN = "tester"
ADMIN_PASSWORD = "kestrove-admin"
E2E_CLIENT = "/root/e2e-client"
RELEASE_DEB = "/root/release.deb"


def product():
    return life.product()


def app_dir():
    return life.app_dir()


def installed_client():
    return f"{app_dir()}/{product()}"


def apt(*args, timeout=300):
    """apt-get as an administrator runs it, without questions."""
    return SYSTEM.check("/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y",
                        "--no-install-recommends", *args, timeout=timeout)


def package_status():
    result = SYSTEM.run("dpkg-query", "-W", "-f=${Status}", product())
    return result.stdout.strip() if result.returncode == 0 else "not installed"


def verify():
    """dpkg's check of the package's files against its md5sums, without the documentation, which
    this machine's dpkg leaves out (path-exclude, as the tree is made)."""
    lines = SYSTEM.check("dpkg", "--verify", product()).splitlines()
    return [line for line in lines if not line.split()[-1].startswith("/usr/share/doc/")]


def package_files():
    return SYSTEM.check("dpkg-query", "-L", product()).split("\n")


def shipped(prefix, suffix):
    """The one file of the package below `prefix` whose name ends with `suffix`."""
    found = [f for f in package_files() if f.startswith(prefix) and f.endswith(suffix)]
    if len(found) != 1:
        raise AssertionError(f"the package holds {found} below {prefix}")
    return found[0]


def action_id():
    policy = shipped("/usr/share/polkit-1/actions/", ".policy")
    return os.path.basename(policy)[:-len(".policy")]


def leftovers():
    """What of the product is on the machine besides the package's own files: its directories,
    its unit, its runtime files but the machine-wide lock, and its processes."""
    found = []
    for path in (f"/var/lib/{product()}", f"/opt/{product()}-service", app_dir(),
                 f"/etc/systemd/system/{life.unit()}",
                 f"/etc/systemd/system/multi-user.target.wants/{life.unit()}"):
        if SYSTEM.exists(path):
            found.append(path)
    # A lock file that another process may have opened is never deleted, or two could hold the
    # lock: it stays until the next boot.
    runtime = SYSTEM.check("sh", "-c", f"ls -A /run | grep '^{product()}' || true").split()
    found += [f"/run/{name}" for name in runtime if name != f"{product()}.network-owner"]
    if life.product_processes():
        found.append("processes: " + life.product_processes())
    units = SYSTEM.check("systemctl", "list-units", "--all", "--plain", "--no-legend",
                         f"{product()}*")
    if units:
        found.append("units: " + units)
    return found


def stand_in_client():
    """The window-less client at the installed client's path, recorded by the helper as the
    installed client (its "install" again, as root, as the package's configure runs it)."""
    SYSTEM.check("mount", "--bind", E2E_CLIENT, installed_client())
    SYSTEM.check(life.shipped_helper(), "install", "--app", app_dir(), timeout=120)
    SYSTEM.wait_state(life.unit(), "active")
    life.wait_for("a status answer", life.serving_status)


def release_client():
    """The package's own client at its path again (the running stand-in keeps its image)."""
    SYSTEM.check("umount", "--lazy", installed_client())


def pkexec_at_the_prompt(user, password, *command):
    """Runs `pkexec command...` in a logind session of `user` on the machine's seat, with polkit's
    text agent (pkttyagent) on a terminal of its own standing in for the desktop's agent: it asks
    for the password there. Returns (exit status, what the terminal showed)."""
    # The agent serves the shell, pkexec's parent and so its subject; pkexec runs once the agent
    # has registered (it closes its fd 3 then).
    line = ('fifo=$(mktemp -u) && mkfifo "$fifo" && '
            '{ pkttyagent --process $$ --notify-fd 3 3>"$fifo" & } && agent=$! && '
            'cat "$fifo" >/dev/null && rm -f "$fifo" && '
            f'{{ pkexec {" ".join(command)}; status=$?; }}; kill $agent; exit $status')
    # The session is on the machine's seat, as a desktop login's is (polkit takes a session
    # without a seat for a remote one); this seat has no terminals, so logind makes the new
    # session its active one. --session-command: su's --command would start the shell in a
    # process session of its own, without the terminal.
    argv = SYSTEM.enter() + ["/usr/bin/env", "XDG_SESSION_CLASS=user", "XDG_SEAT=seat0", "su",
                             "--login", user, "--session-command", line]
    pid, terminal = pty.fork()
    if pid == 0:  # the terminal's session leader, with the terminal as its controlling one
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    shown = b""
    answered = False
    deadline = time.monotonic() + 120
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, 9)
            break
        ready, _, _ = select.select([terminal], [], [], left)
        if not ready:
            continue
        try:
            data = os.read(terminal, 4096)
        except OSError:  # the terminal's other side closed: the program ended
            break
        if not data:
            break
        shown += data
        if not answered and re.search(rb"Password: ?$", shown):
            os.write(terminal, password.encode() + b"\n")
            answered = True
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


class BootedPackageTest(unittest.TestCase):
    """The cases run in the order of their names, each on what the ones before left."""

    def connected_client(self, name):
        return life.connected_client(self, name, ["wait:end"])

    @life.shows_journal
    def test_1_apt_installs_the_package_and_no_service(self):
        self.assertEqual(package_status(), "not installed")
        apt("install", RELEASE_DEB)
        self.assertEqual(package_status(), "install ok installed")
        self.assertEqual(verify(), [])
        # The first connection installs the service, not the package.
        self.assertEqual(SYSTEM.unit_property(life.unit(), "LoadState"), "not-found")
        self.assertFalse(SYSTEM.exists(f"/var/lib/{product()}"))

    @life.shows_journal
    def test_2_depends_holds_every_library_the_programs_load(self):
        depends = SYSTEM.check("dpkg-query", "-W", "-f=${Depends}", product())
        named = {re.split(r"[ (]", alternative.strip())[0]
                 for item in depends.split(",") for alternative in item.split("|")}
        programs = [installed_client(), life.shipped_helper(),
                    f"{app_dir()}/resources/native/linux-x64/xray"]
        owners = set()
        for program in programs:
            # The libraries the program names itself (its NEEDED entries), read on this machine
            # from the package's own copy.
            local = os.path.join(ARGS.stage, program.lstrip("/"))
            dynamic = subprocess.run(["readelf", "-d", "-W", local], check=True,
                                     capture_output=True, text=True).stdout
            for soname in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic):
                found = SYSTEM.check("dpkg", "-S", soname)
                owner = {line.split(":")[0] for line in found.splitlines()
                         if line.rsplit("/", 1)[-1] == soname}
                with self.subTest(program=program, library=soname):
                    self.assertEqual(len(owner), 1, found)
                    self.assertLessEqual(owner, named)
                owners |= owner
        # dpkg refuses to take any of them away while the package is installed (asked for all in
        # one run, it says why for each).
        result = SYSTEM.run("dpkg", "--remove", "--dry-run", "--force-remove-essential",
                            "--force-remove-protected", *sorted(owners), timeout=300)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        said = result.stdout + result.stderr
        for owner in sorted(owners):
            with self.subTest(package=owner):
                self.assertRegex(said, rf"prevent removal of {re.escape(owner)}(:amd64)?:\n"
                                 rf"(?: .*\n)*? {re.escape(product())} depends on {re.escape(owner)}")

    @life.shows_journal
    def test_3_menu_entry_and_icon(self):
        entry_path = shipped("/usr/share/applications/", ".desktop")
        entry = {}
        for line in SYSTEM.check("cat", entry_path).splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key] = value
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], life.PACKAGES["displayName"])
        self.assertIn("Network", entry["Categories"].split(";"))
        # The menu starts the installed client itself, with no argument.
        self.assertEqual(entry["Exec"], installed_client())
        self.assertTrue(SYSTEM.run("test", "-x", entry["Exec"]).returncode == 0)
        icons = [f for f in package_files()
                 if re.fullmatch(rf"/usr/share/icons/hicolor/(\d+)x\1/apps/{re.escape(entry['Icon'])}\.png", f)]
        self.assertEqual(len(icons), 1, package_files())
        self.assertEqual(SYSTEM.check("od", "-An", "-tx1", "-N8", icons[0]).split(),
                         ["89", "50", "4e", "47", "0d", "0a", "1a", "0a"])  # a PNG file

    @life.shows_journal
    def test_4_polkit_reads_the_products_action(self):
        shown = SYSTEM.check("pkaction", "--action-id", action_id(), "--verbose")
        lines = {line.split(":", 1)[0].strip(): line.split(":", 1)[1].strip()
                 for line in shown.splitlines() if ":" in line}
        self.assertEqual(lines["implicit any"], "no")
        self.assertEqual(lines["implicit inactive"], "no")
        self.assertEqual(lines["implicit active"], "auth_admin_keep")
        self.assertIn(f"org.freedesktop.policykit.exec.path -> {life.shipped_helper()}", shown)

    @life.shows_journal
    def test_5_first_connection_installs_the_service_at_the_products_prompt(self):
        # An administrator of the machine (the sudo group, Debian's polkit administrators).
        SYSTEM.check("useradd", "--create-home", "--groups", "sudo", ADMIN)
        SYSTEM.check("chpasswd", input=f"{ADMIN}:{ADMIN_PASSWORD}\n")
        status, shown = pkexec_at_the_prompt(ADMIN, ADMIN_PASSWORD, life.shipped_helper(),
                                             "install", "--app", app_dir())
        self.assertEqual(status, 0, shown)
        # The prompt is the product's own action, not pkexec's generic one.
        self.assertIn(f"AUTHENTICATING FOR {action_id()}", shown)
        self.assertIn(f"install the {life.PACKAGES['displayName']} service", shown)
        self.assertNotIn("org.freedesktop.policykit.exec", shown)
        SYSTEM.wait_state(life.unit(), "active")
        self.assertEqual(SYSTEM.unit_property(life.unit(), "UnitFileState"), "enabled")
        self.assertEqual(verify(), [])

    @life.shows_journal
    def test_6_remove_while_connected_restores_the_network_and_takes_the_service(self):
        before = life.network_state()
        stand_in_client()
        client = self.connected_client("remove")
        try:
            self.assertNotEqual(life.network_state(), before)
            release_client()
            apt("remove", product())
            life.assert_same_network(before, life.network_state())
        finally:
            client.end()
        self.assertEqual(package_status(), "deinstall ok config-files")
        self.assertEqual(SYSTEM.unit_property(life.unit(), "LoadState"), "not-found")
        # What stays until the purge: the state directory with the helper's identity key.
        self.assertEqual(leftovers(), [f"/var/lib/{product()}"])

    @life.shows_journal
    def test_7_purge_leaves_nothing(self):
        apt("purge", product())
        self.assertEqual(package_status(), "not installed")
        self.assertEqual(leftovers(), [])

    @life.shows_journal
    def test_8_reinstall_and_purge_while_connected(self):
        apt("install", RELEASE_DEB)
        self.assertEqual(package_status(), "install ok installed")
        before = life.network_state()
        stand_in_client()
        client = self.connected_client("purge")
        try:
            release_client()
            apt("purge", product())
            life.assert_same_network(before, life.network_state())
        finally:
            client.end()
        self.assertEqual(package_status(), "not installed")
        self.assertEqual(leftovers(), [])
        # An unrelated package's work goes on: dpkg's database is whole.
        self.assertEqual(SYSTEM.check("dpkg", "--audit"), "")


def main():
    global ARGS, SYSTEM
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--packages", required=True, help="packages.json of tests/booted")
    parser.add_argument("--release", required=True, help="the release package (.deb)")
    parser.add_argument("--e2e-client", required=True, help="the window-less client")
    parser.add_argument("rest", nargs="*", help="unittest arguments")
    ARGS = parser.parse_args()
    with open(ARGS.packages) as f:
        life.PACKAGES = json.load(f)
    if not os.path.isfile(ARGS.release):
        print(f"{ARGS.release} is missing: make it with `cmake --preset release && "
              "cmake --build --preset package`", file=sys.stderr)
        return 1
    tree = Tree(ARGS.build)
    reason = booted_system.skip_reason(tree)
    if reason:
        print(f"SKIPPED: {reason}", file=sys.stderr)
        return 77
    tree.make()
    life.sweep_stale_work()
    life.WORK = tempfile.mkdtemp(prefix=f"kn-booted-test-{os.getpid()}-")
    started = time.monotonic()
    try:
        # The package's programs as it ships them, for their NEEDED entries.
        ARGS.stage = os.path.join(life.WORK, "package")
        subprocess.run(["dpkg-deb", "--extract", ARGS.release, ARGS.stage], check=True)
        with BootedSystem(tree, os.path.join(life.WORK, "system")) as system:
            SYSTEM = life.SYSTEM = system
            system.copy_in(ARGS.release, RELEASE_DEB)
            system.copy_in(ARGS.e2e_client, E2E_CLIENT, mode=0o755)
            outside = life.make_outside()
            life.machine_network()
            # The release build's health targets: the test deployment's panel on the machine's
            # own loopback (127.0.0.1 and 127.0.0.2), with a certificate of the authority the
            # machine trusts.
            panel = health_targets(system)
            try:
                program = unittest.main(argv=[sys.argv[0], "-v"] + ARGS.rest, exit=False)
            finally:
                for process in (outside, panel):
                    process.kill()
                    process.wait()
            SYSTEM = life.SYSTEM = None
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", life.WORK])
    print(f"booted package tests took {time.monotonic() - started:.1f} s", file=sys.stderr)
    return 0 if program.result.wasSuccessful() else 1


def health_targets(system):
    """The test panel (tools/demo-panel) in the system's network namespace, serving the release
    build record's health targets on the system's loopback."""
    pki = os.path.join(life.WORK, "pki")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=panel", "-keyout", f"{pki}/panel.key", "-out", f"{pki}/panel.csr")
    with open(f"{pki}/panel.ext", "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{pki}/panel.csr", "-CA", f"{pki}/ca.pem", "-CAkey",
            f"{pki}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{pki}/panel.ext",
            "-out", f"{pki}/panel.pem")
    panel_script = os.path.join(os.path.dirname(life.PACKAGES["outside"]), "demo_panel.py")
    log_path = os.path.join(life.WORK, "panel.log")
    process = life.start_logged(
        ["nsenter", f"--net=/proc/{system.pid}/ns/net", sys.executable, panel_script,
         "--cert", f"{pki}/panel.pem", "--key", f"{pki}/panel.key",
         "--node-address", life.PACKAGES["nodeAddress"]], log_path)

    def listening():
        if process.poll() is not None:
            raise AssertionError("the panel ended:\n" + open(log_path).read())
        listed = subprocess.run(["nsenter", f"--net=/proc/{system.pid}/ns/net", "ss", "-Hltn",
                                 "sport = :47443"], capture_output=True, text=True).stdout
        return listed.strip() != ""

    life.wait_for("the panel listening", listening)
    return process


if __name__ == "__main__":
    sys.exit(main())
