#!/usr/bin/env python3
"""The booted test system: a minimal Debian root booted with its own systemd as pid 1.

Where only the real service manager, logind, systemd-resolved, polkit or dpkg show a fault, a test
boots this system and works inside it. Usage from a test (see booted_test.py):

    from booted_system import BootedSystem, Tree
    tree = Tree(build_dir)            # <build>/booted/tree-<hash of the package list>
    tree.make()                       # only the first run builds it (mmdebstrap, ~3 min)
    with BootedSystem(tree, scratch) as system:   # boots; always torn down on the way out
        system.run("systemctl", "is-active", "dbus")          # CompletedProcess, output text
        system.check("dpkg", "--install", "/root/x.deb")     # raises with the output on failure
        system.copy_in(local_path, "/root/x.deb")
        system.wait_state("kestrove-network.service", "active")   # systemd's view of the unit
        print(system.journal())                              # journalctl -b of the system
        system.kill(); system.boot()   # a power cut and the next boot, on the same disk
        system.run("id", user="tester")                      # as a user, no session
        system.run_in_session("tester", "loginctl", "show-session", "auto")  # in a logind session
    The outside (system.outside_ns, a named network namespace) is joined to the system's "eth0"
    (10.205.0.1/30, default route via 10.205.0.2) by a veth pair; system.in_outside(...) runs a
    command there, system.add_outside_address(a) gives it an address that every boot keeps.
    resolved's global DNS server is the outside's 10.205.0.2. A program started with run() has
    a parent outside the system's pid namespace (getppid() is 0): pkexec refuses that, so start
    it below a shell of the system (`sh -c 'pkexec "$@"; exit $?' sh ...`).

Command line, for a look by hand:
    booted_system.py make-tree --build build/check     make (or find) the tree, print its path
    booted_system.py skip-reason --build build/check   why this machine cannot boot it, if so
    booted_system.py shell --build build/check         boot it and open a shell inside

The tree is made once per build tree and package list and never changed afterwards: every boot
writes to a fresh overlay above it (kept across kill() and boot() of one BootedSystem, so a
killed system boots again with its disk as it was). The boot: a cgroup of its own, then fresh
cgroup, pid, mount, network, uts and ipc namespaces; inside, the overlay becomes the root with a
fresh /proc (its /proc/sys read-only but for net), a read-only /sys, a private /dev holding only
null, zero, full, random, urandom, tty, ptmx/pts and net/tun, and fresh /run and /tmp; then
pivot_root into it (this machine's root unmounted from the namespace, as a machine boots from its
own) and exec systemd with `container=` set, so it runs in container mode. systemd never sees
this machine's root, its /tmp, its cgroups or its network, and cannot load kernel modules or set
the clock (those capabilities are dropped). Teardown kills pid 1 of the namespace, which ends
every process inside; the mounts go with the mount namespace.
"""
import argparse
import contextlib
import ctypes
import fcntl
import hashlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SUITE = "bookworm"
VARIANT = "minbase"
# The system's own programs (libpam-systemd: logins through su become logind sessions), and the
# libraries the product's programs and the test client load (checked with ldd against the build;
# a missing one shows as a failing start in the journal).
PACKAGES = sorted([
    "systemd", "systemd-sysv", "dbus", "systemd-resolved", "libpam-systemd", "polkitd",
    "pkexec", "iproute2", "nftables", "ca-certificates", "libssl3", "libcurl4", "libre2-9",
    "libicu72", "libacl1", "libslirp0", "libglib2.0-0", "libsystemd0", "libmnl0",
    "libnftables1", "libstdc++6",
    # The release package's desktop client (booted_package_test.py): the libraries of its window,
    # web view, tray, notifications and keyring, which its Depends names.
    "libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libnotify4",
    "libsecret-1-0",
])
# Bumped when the way the tree is made changes, so that an old tree is not taken for a new one.
TREE_FORMAT = "1"

MIRROR_HOST = "deb.debian.org"
BOOT_LIMIT = 120  # seconds for `systemctl is-system-running --wait`
HOSTNAME = "kn-booted"
# The veth pair between the system and its outside; the outside's end is also the system's
# resolver (resolved's global DNS).
SYSTEM_ADDRESS = "10.205.0.1"
OUTSIDE_ADDRESS = "10.205.0.2"
PREFIX = 30
SYSTEM_LINK = "eth0"


class BootError(Exception):
    pass


def log(line):
    sys.stderr.write(f"booted: {line}\n")
    sys.stderr.flush()


def skip_reason(tree=None):
    """Why this machine cannot boot the test system, or None."""
    if os.geteuid() != 0:
        return "the booted test system needs root"
    if shutil.which("unshare") is None or shutil.which("nsenter") is None:
        return "unshare and nsenter (util-linux) are missing"
    probe = subprocess.run(["unshare", "--cgroup", "--pid", "--mount", "--net", "--uts", "--ipc",
                            "--fork", "true"], capture_output=True)
    if probe.returncode != 0:
        return "fresh cgroup, pid, mount, network, uts and ipc namespaces are not available here"
    if not os.path.isdir(cgroup_parent()):
        return "no cgroup v2 hierarchy to give the system a cgroup of its own"
    try:
        os.close(os.open("/dev/net/tun", os.O_RDWR))
    except OSError:
        return "/dev/net/tun is not available"
    if tree is not None and not tree.exists():
        if shutil.which("mmdebstrap") is None:
            return "mmdebstrap is missing (scripts/setup installs it) and the tree is not made yet"
        try:
            socket.create_connection((MIRROR_HOST, 80), timeout=10).close()
        except OSError:
            return f"the Debian mirror ({MIRROR_HOST}) is unreachable and the tree is not made yet"
    return None


def die_with_parent():
    """In a child before its exec: killed when the driver ends, however it ends (a killed test
    takes its system with it: the launcher's death kills pid 1 of the namespace)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def cgroup_parent():
    """The cgroup v2 hierarchy under which each boot gets its own cgroup."""
    for path in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
        if os.path.exists(os.path.join(path, "cgroup.procs")) and \
                os.path.exists(os.path.join(path, "cgroup.controllers")):
            return path
    return "/nonexistent"


class Tree:
    """The root tree of one package list below the build directory."""

    def __init__(self, build_dir):
        key = hashlib.sha256("\n".join([TREE_FORMAT, SUITE, VARIANT] + PACKAGES).encode())
        self.base = os.path.join(os.path.abspath(build_dir), "booted")
        self.path = os.path.join(self.base, "tree-" + key.hexdigest()[:16])

    def exists(self):
        # The finished tree appears only by the rename at the end of make(), so a tree from an
        # interrupted run is never taken for a finished one.
        return os.path.isfile(os.path.join(self.path, "etc", "os-release"))

    def make(self):
        os.makedirs(self.base, exist_ok=True)
        with open(os.path.join(self.base, "make.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # a second run waits for the first one's tree
            if self.exists():
                return self.path
            partial = self.path + ".partial"
            if os.path.lexists(partial):
                subprocess.run(["rm", "-rf", "--one-file-system", partial], check=True)
            log(f"making the tree {self.path} (mmdebstrap {SUITE}, once per package list)")
            started = time.monotonic()
            result = subprocess.run(
                ["mmdebstrap", "--mode=root", f"--variant={VARIANT}",
                 "--include=" + ",".join(PACKAGES),
                 # No documentation or translations: a third of the size, none of the use.
                 "--dpkgopt=path-exclude=/usr/share/man/*",
                 "--dpkgopt=path-exclude=/usr/share/doc/*",
                 "--dpkgopt=path-exclude=/usr/share/locale/*",
                 SUITE, partial],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True)
            if result.returncode != 0:
                subprocess.run(["rm", "-rf", "--one-file-system", partial])
                raise BootError("mmdebstrap failed:\n" + result.stdout[-8000:])
            os.rename(partial, self.path)
            log(f"tree made in {time.monotonic() - started:.0f} s")
            # Trees of earlier package lists are not booted again from this build tree.
            for name in os.listdir(self.base):
                old = os.path.join(self.base, name)
                if name.startswith("tree-") and old != self.path:
                    subprocess.run(["rm", "-rf", "--one-file-system", old])
            return self.path


# Runs as pid 1 of the new namespaces until it becomes systemd: it builds the root from the
# overlay and waits for the driver (which sets up the network meanwhile) before the exec.
STAGE2 = r"""
set -eu
tree="$1"; disk="$2"; root="$3"
mount -t overlay overlay -o "lowerdir=$tree,upperdir=$disk/upper,workdir=$disk/work" "$root"
mount -t proc proc "$root/proc"
# The kernel settings that are not this namespace's own stay read-only (systemd-sysctl then skips).
mount --bind "$root/proc/sys" "$root/proc/sys"
mount --bind "$root/proc/sys/net" "$root/proc/sys/net"
mount -o remount,bind,ro "$root/proc/sys"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,nosuid,size=16m tmpfs "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"; mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir -p "$root/dev/net" "$root/dev/pts" "$root/dev/shm"
touch "$root/dev/net/tun"; mount --bind /dev/net/tun "$root/dev/net/tun"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$root/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
hostname "$HOSTNAME_WANTED"
echo ready >&"$READY_FD"
read -r go <&"$GO_FD"
exec {READY_FD}>&- {GO_FD}<&-
# The overlay becomes the root as a machine's does: pivot_root puts this machine's root on top
# of it and the lazy unmount takes that away, so nothing of it stays in the namespace and every
# mount namespace systemd makes for a service is built from the system's own root.
cd "$root"
pivot_root . .
umount -l .
cd /
exec /usr/bin/setpriv --bounding-set=-sys_module,-sys_time,-sys_rawio,-syslog \
  /usr/bin/env -i container=kn-booted TERM=dumb /lib/systemd/systemd
"""


def sweep_stale():
    """The namespaces and cgroups of boots whose driver was killed before it could end them (its
    processes died with it; these have no process to take them away)."""
    def stale(name):
        match = re.match(r"kn-boot-(\d+)-", name)
        return match is not None and not os.path.exists(f"/proc/{match.group(1)}")

    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for name in (line.split()[0] for line in listed.splitlines() if line.strip()):
        if stale(name):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
    parent = cgroup_parent()
    for name in os.listdir(parent) if os.path.isdir(parent) else []:
        if stale(name):
            remove_cgroup_tree(os.path.join(parent, name))


def remove_cgroup_tree(path):
    """An empty cgroup with the cgroups systemd made below it, the deepest first."""
    for below, dirs, _files in os.walk(path, topdown=False):
        for d in dirs:
            with contextlib.suppress(OSError):
                os.rmdir(os.path.join(below, d))
    with contextlib.suppress(OSError):
        os.rmdir(path)


class BootedSystem:
    def __init__(self, tree, scratch, outside_ns=None):
        self.tree = tree
        self.scratch = os.path.abspath(scratch)
        self.name = f"kn-boot-{os.getpid()}-{os.path.basename(self.scratch)[-6:]}"
        self.outside_ns = outside_ns or (self.name + "-out")
        self.disk = os.path.join(self.scratch, "disk")
        self.root = os.path.join(self.scratch, "root")
        self.cgroup = os.path.join(cgroup_parent(), self.name)
        self.launcher = None
        self.pid = None
        self.boots = 0
        self.outside_addresses = []

    # ---- life cycle

    def __enter__(self):
        sweep_stale()
        try:
            self.prepare_disk()
            self.make_outside()
            self.boot()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def prepare_disk(self):
        """The writable layer of this system's disk, with the settings every test relies on."""
        for part in ("upper", "work"):
            os.makedirs(os.path.join(self.disk, part), exist_ok=True)
        os.makedirs(self.root, exist_ok=True)
        upper = os.path.join(self.disk, "upper")

        def put(path, text, mode=0o644):
            full = upper + path
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)
            os.chmod(full, mode)

        put("/etc/hostname", HOSTNAME + "\n")
        # The machine's own resolver: the outside's. The test checks resolved's view against it.
        put("/etc/systemd/resolved.conf.d/outside.conf",
            f"[Resolve]\nDNS={OUTSIDE_ADDRESS}\nDomains=booted.test\nLLMNR=no\nMulticastDNS=no\n")
        # Nothing waits for a console or a terminal that is not there.
        put("/etc/systemd/system/console-getty.service", "")
        if not os.path.lexists(upper + "/etc/systemd/system/getty.target"):
            os.symlink("/dev/null", upper + "/etc/systemd/system/getty.target")

    def make_outside(self):
        subprocess.run(["ip", "netns", "add", self.outside_ns], check=True, capture_output=True)
        self.in_outside("ip", "link", "set", "lo", "up")

    def boot(self, may_fail=()):
        """Boots the system; it must reach "running", or "degraded" with no failed unit but those
        named in `may_fail` (a unit whose start at this boot is allowed to fail, as the product's
        service does when it hands an interrupted update to its recovery worker)."""
        """Boots the system and waits until systemd says it is up."""
        self.boots += 1
        log(f"booting {self.name} (boot {self.boots})")
        started = time.monotonic()
        os.makedirs(self.cgroup, exist_ok=True)
        ready_r, ready_w = os.pipe()
        go_r, go_w = os.pipe()
        console = open(os.path.join(self.scratch, f"console-{self.boots}.log"), "w")
        cgroup = self.cgroup

        def enter_cgroup():
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as procs:
                procs.write(str(os.getpid()))
            die_with_parent()

        self.launcher = subprocess.Popen(
            ["unshare", "--cgroup", "--pid", "--mount", "--net", "--uts", "--ipc", "--fork",
             "--kill-child=SIGKILL", "--propagation", "private",
             "bash", "-c", STAGE2, "stage2", self.tree.path, self.disk, self.root],
            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOSTNAME_WANTED": HOSTNAME,
                 "READY_FD": str(ready_w), "GO_FD": str(go_r)},
            preexec_fn=enter_cgroup, pass_fds=(ready_w, go_r))
        os.close(ready_w)
        os.close(go_r)
        console.close()
        with os.fdopen(ready_r) as ready:
            if ready.readline().strip() != "ready":
                os.close(go_w)
                raise BootError("the system's root could not be built:\n" + self.console())
        self.pid = self.find_init()
        self.connect_outside()
        os.write(go_w, b"go\n")
        os.close(go_w)
        # systemctl answers "offline" until systemd listens on its socket; then it waits itself.
        deadline = time.monotonic() + BOOT_LIMIT
        while not self.exists("/run/systemd/private"):
            if time.monotonic() > deadline or self.launcher.poll() is not None:
                raise BootError("systemd did not start:\n" + self.console())
            time.sleep(0.05)
        state = self.run("systemctl", "is-system-running", "--wait", timeout=BOOT_LIMIT)
        if state.stdout.strip() == "degraded" and may_fail:
            listed = self.run("systemctl", "list-units", "--state=failed", "--plain",
                              "--no-legend", "--no-pager").stdout.split("\n")
            units = {line.replace("\u25cf", " ").split()[0] for line in listed if line.strip()}
            if units <= set(may_fail):
                state = subprocess.CompletedProcess(state.args, 0, "running\n", "")
        if state.stdout.strip() != "running":
            failed = self.run("systemctl", "--failed", "--no-pager").stdout
            raise BootError(f"the system booted to {state.stdout.strip()!r}:\n{failed}\n"
                            + self.journal() + self.console())
        log(f"booted in {time.monotonic() - started:.1f} s")

    def find_init(self):
        """The pid (in this machine's namespace) of the system's pid 1: the launcher's child."""
        with open(f"/proc/{self.launcher.pid}/task/{self.launcher.pid}/children") as f:
            children = f.read().split()
        if len(children) != 1:
            raise BootError("the launcher has no single child")
        return int(children[0])

    def connect_outside(self):
        """The veth pair: the system's eth0 and the outside's out0, before systemd starts."""
        host_side = f"kb{self.pid}"[:15]
        subprocess.run(["ip", "link", "add", host_side, "netns", self.outside_ns, "type", "veth",
                        "peer", "name", SYSTEM_LINK, "netns", str(self.pid)],
                       check=True, capture_output=True)
        self.in_outside("ip", "link", "set", host_side, "name", "out0")
        self.in_outside("ip", "addr", "add", f"{OUTSIDE_ADDRESS}/{PREFIX}", "dev", "out0")
        for address in self.outside_addresses:
            self.in_outside("ip", "addr", "add", f"{address}/32", "dev", "out0")
        self.in_outside("ip", "link", "set", "out0", "up")
        net = ["nsenter", f"--net=/proc/{self.pid}/ns/net", "ip"]
        for args in (["link", "set", "lo", "up"],
                     ["addr", "add", f"{SYSTEM_ADDRESS}/{PREFIX}", "dev", SYSTEM_LINK],
                     ["link", "set", SYSTEM_LINK, "up"],
                     ["route", "add", "default", "via", OUTSIDE_ADDRESS, "dev", SYSTEM_LINK]):
            subprocess.run(net + args, check=True, capture_output=True)

    def add_outside_address(self, address):
        """An address of the outside's (a node, a resolver), held again after every boot."""
        self.outside_addresses.append(address)
        self.in_outside("ip", "addr", "add", f"{address}/32", "dev", "out0")

    def kill(self):
        """A power cut: pid 1 of the namespace is killed, and with it everything inside."""
        if self.launcher is None:
            return
        # The launcher's death takes its child, pid 1 of the namespace, with it (--kill-child).
        if self.pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
        self.launcher.kill()
        try:
            self.launcher.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.launcher.kill()
            self.launcher.wait()
        self.launcher = None
        self.pid = None
        self.remove_cgroup()

    def remove_cgroup(self):
        """The boot's cgroup once empty; the kernel empties it when the namespace's processes end."""
        if not os.path.isdir(self.cgroup):
            return
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(os.path.join(self.cgroup, "cgroup.events")) as f:
                    if "populated 0" in f.read():
                        break
            except FileNotFoundError:
                return
            time.sleep(0.05)
        remove_cgroup_tree(self.cgroup)

    def close(self):
        self.kill()
        subprocess.run(["ip", "netns", "del", self.outside_ns], capture_output=True)
        subprocess.run(["rm", "-rf", "--one-file-system", self.scratch], capture_output=True)

    # ---- working inside

    def enter(self):
        if self.pid is None:
            raise BootError("the system is not running")
        return ["nsenter", f"--target={self.pid}", "--mount", "--uts", "--ipc", "--net", "--pid",
                "--cgroup", "--root", "/usr/bin/env", "-i", "--chdir=/",
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"]

    def run(self, *args, timeout=60, input=None, user=None):
        """Runs a program inside the system (as root, or as `user` through setpriv)."""
        prefix = self.enter()
        if user is not None:
            prefix += ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups",
                       "--reset-env"]
        return subprocess.run(prefix + list(args), capture_output=True, text=True,
                              timeout=timeout, input=input,
                              stdin=None if input is not None else subprocess.DEVNULL)

    def run_in_session(self, user, *args, timeout=60, session_class="user"):
        """Runs a program as `user` in a logind session of its own (local; class "user" unless
        told otherwise), as a login on the machine's console would: su's PAM stack registers it
        with logind, which takes the class from the environment it is started with."""
        return self.run("/usr/bin/env", f"XDG_SESSION_CLASS={session_class}", "su", "--login",
                        user, "--command", shlex.join(args), timeout=timeout)

    def check(self, *args, **kwargs):
        result = self.run(*args, **kwargs)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} ended with {result.returncode}:\n"
                                 f"{result.stdout}{result.stderr}")
        return result.stdout

    def popen(self, *args, **kwargs):
        """A program started inside the system that the caller waits for or ends with kill()."""
        return InsideProcess(self.enter() + list(args), **kwargs)

    def copy_in(self, source, target, mode=0o644):
        with open(source, "rb") as data:
            result = subprocess.run(self.enter() + ["sh", "-c", 'cat > "$1" && chmod "$2" "$1"',
                                                    "sh", target, f"{mode:o}"],
                                    stdin=data, capture_output=True)
        if result.returncode != 0:
            raise AssertionError(f"copying {source} to {target} failed: {result.stderr}")

    def write(self, target, text, mode=0o644):
        self.check("sh", "-c", 'cat > "$1" && chmod "$2" "$1"', "sh", target, f"{mode:o}",
                   input=text)

    def exists(self, path):
        return self.run("test", "-e", path).returncode == 0

    def unit_property(self, unit, name):
        return self.check("systemctl", "show", "--value", f"--property={name}", unit).strip()

    def wait_state(self, unit, state, timeout=60):
        """Until systemd reports the unit's ActiveState as `state` (read again every 0.1 s)."""
        deadline = time.monotonic() + timeout
        while (now := self.unit_property(unit, "ActiveState")) != state:
            if time.monotonic() > deadline:
                raise AssertionError(f"{unit} is {now}, not {state}, after {timeout} s")
            time.sleep(0.1)

    def journal_cursor(self):
        """Where the journal ends now, for journal(after=...)."""
        out = self.check("journalctl", "-b", "-n", "0", "--show-cursor", "--no-pager")
        return out.strip().rsplit("-- cursor: ", 1)[-1]

    def journal(self, unit=None, after=None, output="short-monotonic"):
        args = ["journalctl", "-b", "--no-pager", "-o", output]
        if unit:
            args += ["-u", unit]
        if after:
            args += [f"--after-cursor={after}"]
        result = self.run(*args, timeout=60)
        return result.stdout + result.stderr

    def console(self):
        text = ""
        for n in range(1, self.boots + 1):
            with contextlib.suppress(OSError), \
                    open(os.path.join(self.scratch, f"console-{n}.log")) as f:
                text += f.read()
        return text

    def in_outside(self, *args, check=True, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.outside_ns] + list(args),
                              check=check, capture_output=True, text=True, **kwargs)


class InsideProcess(subprocess.Popen):
    """A program inside the system, started through nsenter: nsenter forks the program into the
    system's pid namespace and waits for it, so kill() ends the program itself, then nsenter."""

    def kill(self):
        with contextlib.suppress(OSError):
            with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                for child in f.read().split():
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(int(child), signal.SIGKILL)
        super().kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["make-tree", "skip-reason", "shell"])
    parser.add_argument("--build", required=True, help="the build tree (the tree lives below it)")
    args = parser.parse_args()
    tree = Tree(args.build)
    if args.what == "skip-reason":
        reason = skip_reason(tree)
        print(reason or "")
        return 77 if reason else 0
    reason = skip_reason(tree)
    if reason:
        print(f"SKIPPED: {reason}", file=sys.stderr)
        return 77
    print(tree.make())
    if args.what == "shell":
        with BootedSystem(tree, tempfile.mkdtemp(prefix="kn-booted-")) as system:
            subprocess.run(system.enter() + ["TERM=" + os.environ.get("TERM", "dumb"),
                                             "/bin/bash", "-l"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
