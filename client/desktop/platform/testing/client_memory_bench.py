#!/usr/bin/env python3
"""The desktop client's memory and idle processor time as a user meets them, against a bare
WebKitGTK window with the shell's own web context and settings, in one run.

The programs, their libraries and the fonts are read into the page cache first, so that both
measure against the same cache. The bare window (kn_bare_web_view with an empty page) runs first, alone on a private display, and
is measured and ended; then scripts/demo runs the real client of the given build, with its helper,
the stand-in core, the test panel and the outside, on a private Xvfb display of its own. The
benchmark drives the client's window with synthetic keyboard input (XTest), as a user would: it
logs in with the panel's test account, then connects. At the login screen, logged in and
connected it lets the client idle, then reads the proportional set size (PSS) of the client and
its web view's processes after another idle window, and their processor time over a longer one
from the same start (2 minutes: the client and WebKit do some work every 15, 30 and 60 s, which
a shorter window holds once or twice depending on where it falls); the bare window is measured
the same way. The memory figures are the client's own share: its figure less the bare window's;
the processor time is the client's whole, with its own share beside it.

    sudo client_memory_bench.py --build build/release --tools build/check [--idle 30] [--cpu-window 120]

--build names the build tree whose client, stand-in core and bare window are measured (the
release preset's, for the figures that count); --tools a tree with the test-only programs the
demo needs beside them (the helper that runs below the demo's scratch root, the stand-in
systemctl and the panel's feed signer, which only a Debug build with tests has). Prints one line per figure and, with --json, writes them to a file.
Needs root (the demo's namespaces and helper), Xvfb and /dev/net/tun.
"""
import argparse
import ctypes
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
EMAIL = "demo@kestrove.test"
PASSWORD = "kestrove-demo"
LIMIT = 120  # seconds for the demo to reach any one point
LIBC = ctypes.CDLL(None, use_errno=True)


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def fail(message):
    print(f"client_memory_bench: {message}", file=sys.stderr)
    sys.exit(1)


# ---- Processes ----------------------------------------------------------------------------------

def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read(f"/proc/{entry}/stat")
        close = stat.rfind(")")
        if close >= 0 and stat[close + 2:].split()[1] == str(pid):
            found.append(int(entry))
    return found


def tree(pid):
    """The program and the processes it started (for the client, its web view's)."""
    return [pid] + children(pid)


def role(pid, root):
    if pid == root:
        return "ui"
    program = read(f"/proc/{pid}/cmdline", "rb").split(b"\0")[0].decode(errors="replace")
    if "WebKitWebProcess" in program:
        return "web"
    if "WebKitNetworkProcess" in program:
        return "network"
    return os.path.basename(program)


def smaps(pid):
    figures = {}
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            figures[parts[0][:-1]] = int(parts[1])
    return figures


def cpu_seconds(pid):
    """The processor time of `pid`, all its threads, to the nanosecond: its CPU-time clock. (The
    clock ticks of /proc/<pid>/stat are 10 ms, a third of a per mille over a 30 s window.)"""
    clock = ctypes.c_int()
    now = Timespec()
    if LIBC.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0 or \
            LIBC.clock_gettime(clock, ctypes.byref(now)) != 0:
        return 0.0  # the process has ended
    return now.tv_sec + now.tv_nsec / 1e9


def foreign_web_processes(members):
    """WebKit processes on this machine that are not among `members`: they share the pages of
    WebKit's libraries with the measured processes and so lower their PSS."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in members:
            program = read(f"/proc/{entry}/cmdline", "rb").split(b"\0")[0].decode(errors="replace")
            if os.path.basename(program).startswith("WebKit"):
                found.append(int(entry))
    return found


def measure(root, idle, cpu_window):
    """PSS and anonymous memory by role in MB after `idle` seconds, and the share of one core
    used while idling for `cpu_window` seconds from the same start, for `root` and its
    children."""
    members = tree(root)
    if others := foreign_web_processes(members):
        fail(f"other WebKit processes run on this machine ({others}): they share the measured "
             "processes' pages; run the benchmark alone")
    before = {pid: cpu_seconds(pid) for pid in members}
    started = time.monotonic()
    result = {"pss": {}, "anon": {}, "cpu": {}}
    time.sleep(idle)
    for pid in members:
        r = role(pid, root)
        figures = smaps(pid)
        result["pss"][r] = result["pss"].get(r, 0) + figures.get("Pss", 0) / 1024
        result["anon"][r] = result["anon"].get(r, 0) + figures.get("Anonymous", 0) / 1024
    time.sleep(max(0.0, cpu_window - (time.monotonic() - started)))
    elapsed = time.monotonic() - started
    if others := foreign_web_processes(members):
        fail(f"other WebKit processes started on this machine while measuring ({others}); run "
             "the benchmark alone")
    for pid in members:
        r = role(pid, root)
        used = max(0.0, cpu_seconds(pid) - before.get(pid, 0.0))
        result["cpu"][r] = result["cpu"].get(r, 0) + 100 * used / elapsed
    for kind in ("pss", "anon", "cpu"):
        result[kind]["total"] = sum(result[kind].values())
    return result


# ---- The display and synthetic input ------------------------------------------------------------

class Keyboard:
    """Keys and clicks on an X display through the XTest extension."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.t = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XKeycodeToKeysym.restype = ctypes.c_ulong
        self.x.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.d = self.x.XOpenDisplay(display.encode())
        if not self.d:
            fail(f"cannot open the display {display}")

    def _key(self, name, shift=False):
        keysym = self.x.XStringToKeysym(name.encode())
        code = self.x.XKeysymToKeycode(self.d, keysym)
        shift = shift or self.x.XKeycodeToKeysym(self.d, code, 0) != keysym
        shift_code = self.x.XKeysymToKeycode(self.d, self.x.XStringToKeysym(b"Shift_L"))
        if shift:
            self.t.XTestFakeKeyEvent(self.d, shift_code, 1, 0)
        self.t.XTestFakeKeyEvent(self.d, code, 1, 0)
        self.t.XTestFakeKeyEvent(self.d, code, 0, 0)
        if shift:
            self.t.XTestFakeKeyEvent(self.d, shift_code, 0, 0)
        self.x.XSync(self.d, 0)
        time.sleep(0.03)

    NAMES = {"@": "at", ".": "period", "-": "minus"}

    def type(self, text):
        for c in text:
            self._key(self.NAMES.get(c, c))

    def screenshot(self, path, width=480, height=760):
        """The display's top left corner, where the window sits, as a PNG file."""
        class XImage(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                        ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                        ("bits_per_pixel", ctypes.c_int)]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        image = self.x.XGetImage(self.d, self.x.XDefaultRootWindow(self.d), 0, 0, width, height,
                                 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return
        img = image.contents
        rows = b""
        for y in range(img.height):
            line = ctypes.string_at(ctypes.addressof(img.data.contents) + y * img.bytes_per_line, img.width * 4)
            rows += b"\0" + bytes(b for i in range(0, len(line), 4) for b in (line[i + 2], line[i + 1], line[i]))
        import struct
        import zlib

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", img.width, img.height, 8, 2, 0, 0, 0))
                      + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

    def press(self, name):
        self._key(name)

    def click(self, x, y):
        self.t.XTestFakeMotionEvent(self.d, -1, x, y, 0)
        self.t.XTestFakeButtonEvent(self.d, 1, 1, 0)
        self.t.XTestFakeButtonEvent(self.d, 1, 0, 0)
        self.x.XSync(self.d, 0)
        time.sleep(0.2)


def private_display():
    """An Xvfb display of its own: (process, name)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n") and select.select([r], [], [], 30)[0]:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        fail("Xvfb did not start")
    return xvfb, f":{number.decode().strip()}"


# ---- The page cache -----------------------------------------------------------------------------

WEBKIT_PROCESSES = ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess",
                    "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitNetworkProcess"]


def warm_page_cache(programs):
    """Reads the programs, every library they load and the fonts into the page cache. A process
    maps more of a file than it touches (the kernel maps the cached pages around each page it
    faults in), so its PSS depends on how much of its files the cache held when it started: warm
    for every process measured, the bare window and the client see the same."""
    files = set(programs + WEBKIT_PROCESSES)
    for program in programs + WEBKIT_PROCESSES:
        listed = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
        files.update(m.group(1) for m in re.finditer(r"(/\S+) \(0x", listed))
    for top in ("/usr/share/fonts", "/var/cache/fontconfig"):
        for folder, _, names in os.walk(top):
            files.update(os.path.join(folder, name) for name in names)
    for path in sorted(files):
        try:
            with open(path, "rb") as f:
                while f.read(1 << 20):
                    pass
        except OSError:
            pass


# ---- The bare window ----------------------------------------------------------------------------

def bare_window(build, idle, cpu_window, scratch):
    xvfb, display = private_display()
    try:
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11")
        program = os.path.join(build, "client/desktop/platform/kn_bare_web_view")
        bare = subprocess.Popen([program, os.path.join(scratch, "bare")], env=env, stdout=subprocess.PIPE)
        if not select.select([bare.stdout], [], [], LIMIT)[0] or bare.stdout.readline() != b"ready\n":
            fail("the bare window did not load its page")
        time.sleep(idle)  # as long as the client settles before each figure
        figures = measure(bare.pid, idle, cpu_window)
        bare.terminate()
        bare.wait()
        return figures
    finally:
        xvfb.terminate()
        xvfb.wait()


# ---- The client in the demo's world -------------------------------------------------------------

class Demo:
    def __init__(self, build, tools, scratch):
        # The demo takes one build tree; this one holds the measured build's programs and the test
        # build's test-only programs: its helper (only a test build's helper runs below a scratch
        # root), the stand-in systemctl and the feed signer.
        layout = os.path.join(scratch, "build")
        for rel, tree_ in [("client/desktop/platform/kestrove-network", build), ("client/helper/helper", tools),
                           ("tools/standin-core/xray", build), ("tools/standin-update/standin_update", tools),
                           ("tools/demo-panel/demo_feeds", tools)]:
            source = os.path.join(tree_, rel)
            if not os.path.exists(source):
                fail(f"{source} is missing: build it first")
            os.makedirs(os.path.dirname(os.path.join(layout, rel)), exist_ok=True)
            os.symlink(os.path.abspath(source), os.path.join(layout, rel))
        self.process = subprocess.Popen([os.path.join(REPO, "scripts/demo"), "--xvfb", f"--build={layout}",
                                         f"--release={os.path.abspath(build)}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        self.lines = []
        self.display = self.wait_for(r"^demo: private display (:\d+)$").group(1)
        self.namespace = self.wait_for(r"^demo: the demo machine is the namespace (\S+),").group(1)
        self.wait_for(r"^demo: starting the client")
        self.client = None
        deadline = time.monotonic() + LIMIT
        while self.client is None and time.monotonic() < deadline:
            for entry in os.listdir("/proc"):
                if entry.isdigit() and os.path.basename(read(f"/proc/{entry}/cmdline", "rb").split(b"\0")[0].decode(errors="replace")) == "kestrove-network":
                    if f"DISPLAY={self.display}".encode() in read(f"/proc/{entry}/environ", "rb").split(b"\0"):
                        self.client = int(entry)
            time.sleep(0.2)
        if self.client is None:
            fail("the client did not start")

    def wait_for(self, pattern, limit=LIMIT):
        """The first line of the demo's output (the demo's own and its panel's) matching `pattern`,
        read as they come."""
        expression = re.compile(pattern)
        for line in self.lines:
            if m := expression.search(line):
                return m
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if not select.select([self.process.stderr], [], [], 1)[0]:
                continue
            line = self.process.stderr.readline().decode(errors="replace").rstrip("\n")
            if not line and self.process.poll() is not None:
                break
            self.lines.append(line)
            if m := expression.search(line):
                return m
        fail(f"the demo never printed /{pattern}/:\n" + "\n".join(self.lines[-30:]))

    def drain(self):
        while select.select([self.process.stderr], [], [], 0)[0]:
            line = self.process.stderr.readline()
            if not line:
                return
            self.lines.append(line.decode(errors="replace").rstrip("\n"))

    def has_web_view(self):
        return any(role(pid, self.client) == "web" for pid in children(self.client))

    def tunnel_up(self):
        shown = subprocess.run(["ip", "-n", self.namespace, "link", "show", "ProxyTun"], capture_output=True)
        return shown.returncode == 0

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def until(condition, what, demo, keys, scratch):
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            demo.drain()
            shot = os.path.join(scratch, "screen.png")
            if keys is not None:
                keys.screenshot(shot)
            fail(f"{what} never happened (the screen: {shot}):\n" + "\n".join(demo.lines[-30:]))
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--idle", type=float, default=30,
                        help="seconds to settle before each figure, and then to the memory's")
    parser.add_argument("--cpu-window", type=float, default=120,
                        help="seconds over which each idle processor time is taken (from the start "
                             "of the memory's window; at least --idle): long enough to hold the "
                             "work done every 15, 30 and 60 s several times over")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    if os.geteuid() != 0:
        fail("the demo's namespaces and helper need root")
    scratch = tempfile.mkdtemp(prefix="kn-memory-bench.")
    warm_page_cache([os.path.join(args.build, "client/desktop/platform/kn_bare_web_view"),
                     os.path.join(args.build, "client/desktop/platform/kestrove-network")])
    cpu_window = max(args.cpu_window, args.idle)
    figures = {"bare": bare_window(args.build, args.idle, cpu_window, scratch)}
    demo = Demo(args.build, args.tools, scratch)
    try:
        until(demo.has_web_view, "the client's web view", demo, None, scratch)
        time.sleep(args.idle)
        figures["login"] = measure(demo.client, args.idle, cpu_window)

        keys = Keyboard(demo.display)
        # The window sits at the display's corner; a click on its empty top gives it the focus
        # without touching a control, then the login form is the first thing Tab reaches.
        keys.click(5, 20)
        keys.press("Tab")
        keys.type(EMAIL)
        keys.press("Tab")
        keys.type(PASSWORD)
        keys.press("Return")
        demo.wait_for(r"^demo-panel: POST /api/v1/passport/auth/login")
        demo.wait_for(r"^demo-panel: GET /api/v1/client/subscribe|^demo-panel: GET /sub")
        time.sleep(args.idle)
        figures["logged_in"] = measure(demo.client, args.idle, cpu_window)

        # On the home screen Tab reaches the settings button, then the power button; the click
        # that gives the page the focus lands in the margin beside the column, on no control.
        keys.click(5, 300)
        keys.press("Tab")
        keys.press("Tab")
        # A first attempt may end "CANCELLED" when the start-up's own checks change what it was
        # started under; the power button keeps the focus, and the user tries again.
        for attempt in range(3):
            keys.press("Return")
            deadline = time.monotonic() + 40
            while not demo.tunnel_up() and time.monotonic() < deadline:
                time.sleep(0.2)
            if demo.tunnel_up():
                break
        until(demo.tunnel_up, "the connection (the tunnel device in the demo's namespace)", demo, keys, scratch)
        time.sleep(args.idle)
        figures["connected"] = measure(demo.client, args.idle, cpu_window)
    finally:
        demo.stop()

    bare = figures["bare"]
    print(f"bare window: {bare['pss']['total']:.1f} MB PSS, {bare['cpu']['total']:.2f}% of a core idle")
    for point in ("login", "logged_in", "connected"):
        f = figures[point]
        own = f["pss"]["total"] - bare["pss"]["total"]
        anon = f["anon"]["total"] - bare["anon"]["total"]
        by_role = ", ".join(f"{r} {v - bare['pss'].get(r, 0):+.1f}" for r, v in sorted(f["pss"].items()) if r != "total")
        print(f"{point}: own {own:+.1f} MB PSS ({by_role}), anonymous {anon:+.1f} MB; "
              f"idle {f['cpu']['total']:.2f}% of a core (web {f['cpu'].get('web', 0):.2f}%, ui {f['cpu'].get('ui', 0):.2f}%; "
              f"own {f['cpu']['total'] - bare['cpu']['total']:+.2f}%)")
        f["own_pss_MB"] = own
        f["own_anon_MB"] = anon
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=2)


if __name__ == "__main__":
    main()
