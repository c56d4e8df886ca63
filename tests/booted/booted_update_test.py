#!/usr/bin/env python3
"""Updates of the helper under the real service manager and dpkg, in the booted test system.

One boot (and the power cuts' next boots) serves every case, in order: the current package
installed and its service running; a release of the next version whose package fails, staged by
the installed client through "stage-update", rolled back to the current version file for file
with the service running again; the next version's installation cut off by a power loss in its
preinst, in its postinst and after dpkg finished, each recovered at the next boot by the recovery
worker that the service's start sets off; recoveries that fail (a damaged session journal, a
backup that cannot be copied back) leaving the service stopped after a bounded number of starts,
with one diagnostic line and the outcome recorded, and recovering once the fault is mended; a
stop of the service slower than the worker's limit; dpkg held by another run past the worker's
bound, and held for a while; then the next version installed for real, the worker outliving the
stop of the service it replaces, and the new helper serving. After each, dpkg says what is on
disk: the version installed and configured, `dpkg -V` and `dpkg --audit` clean, and an unrelated
package installs through apt. A failing case prints the system's journal.

Run as booted_test.py is (its main, its arguments); exits 77 (skipped) where this machine cannot
boot the system (booted_system.skip_reason).
"""
import base64
import datetime
import functools
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import booted_test as booted  # noqa: E402  (the driver's helpers, on the same globals)
from booted_test import app_dir, installed_helper, product, shows_journal, unit, wait_for  # noqa

UPDATE_KEY = os.path.join(HERE, "..", "fixtures", "keys", "update-key-1.pem")
RELEASE_LABEL = b"quillmere-release-v1"
# dpkg's hook after its run: the installation is done but the worker has not cleared its
# journal yet. While armed (a file in /run, so never after the next boot) it says so and holds
# dpkg there, for the power cut.
HOLD_HOOK = "/usr/local/sbin/kn-hold-dpkg"
HOLD_CONFIG = "/etc/dpkg/dpkg.cfg.d/kn-hold"
HOLD_ARMED = "/run/kn-hold-dpkg"
HELD = "/run/kn-dpkg-held"
# The pausing package's maintainer scripts hold where they begin while /run/kn-pause-<script>
# exists, after creating /run/kn-paused-<script> (cmake/debian_package.cmake).
PAUSE = "/run/kn-pause-"
PAUSED = "/run/kn-paused-"
# Another package run: its preinst holds dpkg's lock until told to go on.
BUSY_HELD = "/run/kn-busy-held"
BUSY_RELEASE = "/run/kn-busy-release"
# The service's own starts, as the service manager reports each one's beginning: its end reads
# "Started", "Failed to start" or, where a stop overtook the start (the recovery worker stops the
# service whose start handed it the journal), only "Stopped".
START_LINE = re.compile(r"^Starting ")
DIAGNOSTIC = re.compile(r"^[a-z-]+-helper: [A-Z_]+$")

SEQUENCE = [0]


@functools.lru_cache(maxsize=None)
def record():
    """The build record of the current package's helper (its update key, origins, names)."""
    with open(os.path.join(os.path.dirname(booted.ARGS.packages), "current", "record",
                           "build.json")) as f:
        return json.load(f)


def state_dir():
    return f"/var/lib/{product()}"


def system():
    return booted.SYSTEM


def installation_files():
    """Every file, directory and link of the installation, with its mode and contents' digest."""
    return system().check("sh", "-c",
                          'find "$@" -printf "%y %m %p %l\\n" | sort; '
                          'find "$@" -type f -print0 | sort -z | xargs -0 sha256sum',
                          "sh", app_dir(), f"/opt/{product()}-service",
                          f"{state_dir()}/installation.json")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def rfc3339(when):
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def envelope_for(package, version):
    """A release of `package` as the next version, signed with the test deployment's update key,
    each one with a higher sequence than the one before."""
    with open(package, "rb") as f:
        data = f.read()
    SEQUENCE[0] += 1
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    artifact = {
        "id": f"kn-{version}-{SEQUENCE[0]}", "version": version, "platform": "linux",
        "arch": "x64", "format": "deb", "minimumOS": "12",
        "url": record()["trustedUpdateOrigins"][0] + f"/kn-{version}.deb",
        "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest(),
        "unpackedBytes": 64 << 20, "backupBytes": 64 << 20,
        "coreVersion": record()["coreVersion"], "coreSha256": record()["coreHashes"]["linux-x64"],
        "helperProtocol": 1, "signatureIdentity": record()["displayName"],
    }
    index = {
        "schemaVersion": 1, "productId": record()["productId"],
        "environment": record()["environment"], "channel": record()["channel"],
        "issuedAt": rfc3339(now - datetime.timedelta(hours=1)),
        "expiresAt": rfc3339(now + datetime.timedelta(days=1)),
        "releaseSequence": SEQUENCE[0], "artifacts": [artifact], "withdrawnIds": [],
    }
    payload = json.dumps(index, separators=(",", ":")).encode()
    with tempfile.TemporaryDirectory() as scratch:
        message = os.path.join(scratch, "message")
        with open(message, "wb") as f:
            f.write(RELEASE_LABEL + b"\n" + payload)
        signature = subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", UPDATE_KEY, "-in", message],
            check=True, capture_output=True).stdout
    envelope = {"keyId": "key-1", "payload": b64url(payload), "signature": b64url(signature)}
    return artifact["id"], json.dumps(envelope, separators=(",", ":"))


def stage(package, version, build_id):
    """The installed client hands the release and the downloaded package to the helper and quits,
    as its update installer does; returns the client's line for the step."""
    artifact, envelope = envelope_for(package, version)
    download = f"/root/download-{SEQUENCE[0]}.deb"
    system().copy_in(package, download)
    system().write("/root/envelope.json", envelope)
    result = system().run(
        "KN_E2E_ROOT=", f"KN_E2E_PRODUCT={product()}", f"KN_E2E_BUILD={build_id}",
        f"KN_E2E_ARTIFACT={artifact}", f"KN_E2E_PACKAGE={download}",
        "KN_E2E_ENVELOPE=/root/envelope.json", "KN_E2E_STEPS=initialize,stage",
        f"{app_dir()}/{product()}", timeout=180)
    lines = [line for line in result.stdout.splitlines() if line.startswith("stage ")]
    return lines[0] if lines else result.stdout + result.stderr


def last_update():
    result = system().run("cat", f"{state_dir()}/last-update.json")
    return json.loads(result.stdout) if result.returncode == 0 else None


def recovery_journal():
    result = system().run("cat", f"{state_dir()}/update-recovery.json")
    return json.loads(result.stdout) if result.returncode == 0 else None


def serving(build_id):
    """The helper answers a verified status exchange from a client of `build_id`."""
    result = system().run(
        "KN_E2E_ROOT=", f"KN_E2E_PRODUCT={product()}", f"KN_E2E_BUILD={build_id}",
        "KN_E2E_STEPS=initialize,status", f"{app_dir()}/{product()}", timeout=60)
    return [line for line in result.stdout.splitlines() if line.startswith("status ok")]


def helper_version():
    return system().check(installed_helper(), "version").strip()


@functools.lru_cache(maxsize=None)
def side_package(name, preinst=None):
    """A small package of nobody's (built here with dpkg-deb, copied in once), with `preinst`
    as its preinst; returns its path inside the system."""
    root = tempfile.mkdtemp(prefix=f"{name}-", dir=booted.WORK)
    os.makedirs(f"{root}/DEBIAN")
    os.makedirs(f"{root}/usr/share/{name}")
    with open(f"{root}/usr/share/{name}/note", "w") as f:
        f.write(f"{name}\n")
    with open(f"{root}/DEBIAN/control", "w") as f:
        f.write(f"Package: {name}\nVersion: 1.0\nArchitecture: all\nMaintainer: Tests "
                f"<tests@kestrove.invalid>\nDescription: {name} for the update tests\n")
    if preinst:
        with open(f"{root}/DEBIAN/preinst", "w") as f:
            f.write(preinst)
        os.chmod(f"{root}/DEBIAN/preinst", 0o755)
    deb = f"{root}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, deb], check=True,
                   capture_output=True)
    inside = f"/root/{name}.deb"
    system().copy_in(deb, inside)
    return inside


def busy_package():
    """A package whose preinst holds dpkg's lock until BUSY_RELEASE appears."""
    return side_package("kn-busy", "#!/bin/sh\nset -e\n"
                        f": > {BUSY_HELD}\n"
                        f"while [ ! -e {BUSY_RELEASE} ]; do sleep 0.1; done\n"
                        f"rm -f {BUSY_HELD} {BUSY_RELEASE}\n")


def boot_starts(since):
    """The service's starts after the journal cursor `since`."""
    log = system().journal(unit(), since, "cat")
    return [line for line in log.splitlines() if START_LINE.match(line)]


def diagnostic_lines(unit_name, since=None):
    return [line for line in system().journal(unit_name, since, "cat").splitlines()
            if DIAGNOSTIC.match(line)]


class BootedUpdateTest(unittest.TestCase):
    """The cases run in the order of their names, each on what the ones before left."""

    @classmethod
    def setUpClass(cls):
        cls.current = booted.PACKAGES["current"]
        cls.next = booted.PACKAGES["next"]
        cls.failing = booted.PACKAGES["failing"]
        cls.pausing = booted.PACKAGES["pausing"]

    def assert_dpkg_view(self, version):
        """dpkg records `version` installed and configured over files that match it, has nothing
        half done, and installs an unrelated package through apt."""
        self.assertEqual(system().check(
            "dpkg-query", "--showformat=${Version} ${db:Status-Abbrev}", "--show", product()),
            f"{version} ii ")
        status = system().check("dpkg", "-s", product())
        self.assertIn("Status: install ok installed\n", status)
        self.assertIn(f"Version: {version}\n", status)
        for args in (["dpkg", "-V", product()], ["dpkg", "--audit"]):
            result = system().run(*args, timeout=120)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""),
                             " ".join(args))
        unrelated = side_package("kn-unrelated")
        result = system().run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install",
                              "--yes", unrelated, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("install ok installed", system().check(
            "dpkg-query", "--showformat=${Status}", "--show", "kn-unrelated"))
        system().check("dpkg", "--purge", "kn-unrelated", timeout=120)

    def assert_current_serving(self, before):
        system().wait_state(unit(), "active")
        wait_for("a status answer", lambda: serving(self.current["buildId"]))
        self.assertEqual(installation_files(), before)
        self.assertIn(f" helper {self.current['version']} ", helper_version())
        self.assertFalse((recovery_journal() or {}).get("pending"))
        self.assert_dpkg_view(self.current["version"])

    def cut_power_during_update(self, package, held, spoil=None):
        """Stages `package`, cuts the power once the path `held` appears inside the system (after
        `spoil`, when given, ran there) and boots again; returns the installation before."""
        before = installation_files()
        system().check("rm", "-f", f"{state_dir()}/last-update.json")
        staged = stage(package, self.next["version"], self.current["buildId"])
        self.assertEqual(staged, "stage ok", staged)
        wait_for(f"the installation held ({held})", lambda: system().exists(held), limit=300)
        self.assertTrue(recovery_journal()["pending"])
        if spoil:
            spoil()
        # Every boot of the system has the machine's boot id: its journal is told apart by
        # where it stood at the power cut.
        self.cut_at = system().journal_cursor()
        system().kill()
        self.booted_at = time.monotonic()
        # The service's start at this boot hands the pending journal to the recovery worker and
        # ends with status 1 before it reports readiness: systemd counts that start as failed.
        system().boot(may_fail=("kestrove-network.service",))
        return before

    def assert_recovered(self, before):
        """The service's start at boot found the pending journal of a worker that is gone,
        started the recovery worker, and that one restored the backup and the package."""
        # Its outcome is its last word.
        outcome = wait_for("the recovery's outcome", last_update, limit=300)
        self.assertEqual(outcome, {"status": "failed", "version": self.next["version"],
                                   "code": "UPDATE_VERIFY_FAILED"})
        self.assert_current_serving(before)

    def assert_failed_recovery_is_bounded(self, code):
        """A recovery that fails: the outcome recorded, one diagnostic line of the recovery
        worker, the service left down after at most the three starts the manager gives a
        failing service, and no start after that."""
        outcome = wait_for("the recovery's outcome", last_update, limit=120)
        self.assertEqual(outcome, {"status": "failed", "version": self.next["version"],
                                   "code": code})
        # The minute after the boot, as the service manager reports it.
        left = self.booted_at + 60 - time.monotonic()
        if left > 0:
            time.sleep(left)
        starts = boot_starts(self.cut_at)
        self.assertGreaterEqual(len(starts), 1)
        self.assertLessEqual(len(starts), 3, "\n".join(starts))
        self.assertIn(system().unit_property(unit(), "ActiveState"), ("inactive", "failed"))
        self.assertTrue(recovery_journal()["pending"])
        recoverer = f"{product()}-update-recover.service"
        self.assertEqual(diagnostic_lines(recoverer, self.cut_at),
                         [f"{product()}-helper: {code}"])

    def start_service_as_an_administrator(self):
        """After mending what the recovery failed on: the service's start sets off the recovery
        again."""
        system().check("rm", f"{state_dir()}/last-update.json")
        system().check("systemctl", "reset-failed", unit())
        system().run("systemctl", "start", unit(), timeout=120)

    @shows_journal
    def test_01_current_version_installed_and_serving(self):
        system().copy_in(self.current["path"], "/root/current.deb")
        system().check("dpkg", "--install", "/root/current.deb", timeout=300)
        system().check(f"{app_dir()}/resources/native/linux-x64/helper", "install", "--app",
                       app_dir(), timeout=120)
        system().wait_state(unit(), "active")
        wait_for("a status answer", lambda: serving(self.current["buildId"]))
        self.assertIn(f" helper {self.current['version']} ", helper_version())
        self.assert_dpkg_view(self.current["version"])

    @shows_journal
    def test_02_failing_package_is_rolled_back_exactly_and_the_service_runs(self):
        before = installation_files()
        staged = stage(self.failing["path"], self.failing["version"], self.current["buildId"])
        self.assertEqual(staged, "stage ok", staged)
        outcome = wait_for("the update's outcome", last_update, limit=300)
        self.assertEqual(outcome, {"status": "failed", "version": self.failing["version"],
                                   "code": "UPDATE_VERIFY_FAILED"})
        self.assert_current_serving(before)

    @shows_journal
    def test_03_power_cut_in_the_preinst_is_recovered_at_the_next_boot(self):
        system().check("touch", PAUSE + "preinst")
        before = self.cut_power_during_update(self.pausing["path"], PAUSED + "preinst")
        self.assert_recovered(before)

    @shows_journal
    def test_04_power_cut_in_the_postinst_is_recovered_at_the_next_boot(self):
        system().check("touch", PAUSE + "postinst")
        before = self.cut_power_during_update(self.pausing["path"], PAUSED + "postinst")
        self.assert_recovered(before)

    @shows_journal
    def test_05_power_cut_after_dpkg_finished_is_recovered_at_the_next_boot(self):
        system().write(HOLD_HOOK, f"#!/bin/sh\n[ -e {HOLD_ARMED} ] || exit 0\ntouch {HELD}\n"
                                  "exec sleep 3600\n", mode=0o755)
        system().write(HOLD_CONFIG, f"post-invoke={HOLD_HOOK}\n")
        system().check("touch", HOLD_ARMED)

        def dpkg_says_next():
            self.assertEqual(system().check(
                "dpkg-query", "--showformat=${Version} ${db:Status-Abbrev}", "--show",
                product()), f"{self.next['version']} ii ")

        before = self.cut_power_during_update(self.next["path"], HELD, dpkg_says_next)
        self.assert_recovered(before)
        system().check("rm", "-f", HOLD_CONFIG, HOLD_HOOK)

    @shows_journal
    def test_06_a_recovery_failing_on_a_damaged_session_journal_ends_without_a_loop(self):
        network = f"{state_dir()}/network.json"
        system().check("touch", PAUSE + "postinst")
        before = self.cut_power_during_update(
            self.pausing["path"], PAUSED + "postinst",
            lambda: system().write(network, '{"id":', mode=0o600))
        self.assert_failed_recovery_is_bounded("INVALID_INPUT")
        system().check("rm", network)
        self.start_service_as_an_administrator()
        self.assert_recovered(before)

    @shows_journal
    def test_07_a_recovery_failing_on_a_backup_it_cannot_copy_ends_without_a_loop(self):
        pipe = f"{state_dir()}/backup/app/kn-pipe"
        system().check("touch", PAUSE + "postinst")
        before = self.cut_power_during_update(self.pausing["path"], PAUSED + "postinst",
                                              lambda: system().check("mkfifo", pipe))
        self.assert_failed_recovery_is_bounded("UPDATE_VERIFY_FAILED")
        system().check("rm", pipe)
        self.start_service_as_an_administrator()
        self.assert_recovered(before)

    @shows_journal
    def test_08_a_stop_slower_than_the_worker_waits_still_ends_with_the_service_running(self):
        # A slow undo, as the service manager sees it: the stop signal is one the helper ignores,
        # so the manager kills it after 20 s.
        dropin = f"/etc/systemd/system/{unit()}.d/kn-slow-stop.conf"
        system().check("mkdir", "-p", os.path.dirname(dropin))
        system().write(dropin, "[Service]\nKillSignal=SIGWINCH\nTimeoutStopSec=20\n")
        system().check("systemctl", "daemon-reload")
        before = installation_files()
        system().check("rm", "-f", f"{state_dir()}/last-update.json")
        staged = stage(self.next["path"], self.next["version"], self.current["buildId"])
        self.assertEqual(staged, "stage ok", staged)
        outcome = wait_for("the update's outcome", last_update, limit=120)
        self.assertEqual(outcome, {"status": "failed", "version": self.next["version"],
                                   "code": "CANCELLED"})
        # The start the worker asked for runs once the manager has ended the stop.
        system().wait_state(unit(), "active", timeout=60)
        system().check("rm", dropin)
        system().check("systemctl", "daemon-reload")
        self.assert_current_serving(before)

    @shows_journal
    def test_09_an_update_while_dpkg_stays_busy_past_the_bound_leaves_the_service_running(self):
        before = installation_files()
        old_main = int(system().unit_property(unit(), "MainPID"))
        system().check("rm", "-f", f"{state_dir()}/last-update.json")
        busy = system().popen("dpkg", "--install", busy_package(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for("dpkg busy", lambda: system().exists(BUSY_HELD))
            staged = stage(self.next["path"], self.next["version"], self.current["buildId"])
            self.assertEqual(staged, "stage ok", staged)
            outcome = wait_for("the update's outcome", last_update, limit=180)
            self.assertEqual(outcome, {"status": "failed", "version": self.next["version"],
                                       "code": "NETWORK_CONFLICT"})
            # Never stopped: the same process serves.
            self.assertEqual(int(system().unit_property(unit(), "MainPID")), old_main)
            self.assertEqual(diagnostic_lines(f"{product()}-update-worker.service")[-1],
                             f"{product()}-helper: NETWORK_CONFLICT")
            system().check("touch", BUSY_RELEASE)
            self.assertEqual(busy.wait(timeout=120), 0)
        finally:
            if busy.poll() is None:
                busy.kill()
        system().check("dpkg", "--purge", "kn-busy", timeout=120)
        self.assert_current_serving(before)

    @shows_journal
    def test_10_an_update_waits_for_dpkg_then_installs_the_next_version(self):
        old_main = int(system().unit_property(unit(), "MainPID"))
        since = system().journal_cursor()
        system().check("rm", "-f", f"{state_dir()}/last-update.json")
        busy = system().popen("dpkg", "--install", busy_package(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        worker = f"{product()}-update-worker.service"
        try:
            wait_for("dpkg busy", lambda: system().exists(BUSY_HELD))
            staged = stage(self.next["path"], self.next["version"], self.current["buildId"])
            self.assertEqual(staged, "stage ok", staged)
            wait_for("the worker", lambda: system().unit_property(worker, "ActiveState")
                     == "active")
            # While dpkg is busy the worker leaves the service alone.
            self.assertEqual(int(system().unit_property(unit(), "MainPID")), old_main)
            self.assertIsNone(last_update())
            system().check("touch", BUSY_RELEASE)
            self.assertEqual(busy.wait(timeout=120), 0)
        finally:
            if busy.poll() is None:
                busy.kill()
        outcome = wait_for("the update's outcome", last_update, limit=300)
        self.assertEqual(outcome, {"status": "installed", "version": self.next["version"]})
        # The worker stopped the service it then replaced: the installer brought the new one up.
        system().wait_state(unit(), "active")
        wait_for("the new helper serving", lambda: serving(self.next["buildId"]))
        self.assertIn(f" helper {self.next['version']} ", helper_version())
        self.assertNotEqual(int(system().unit_property(unit(), "MainPID")), old_main)
        self.assertFalse(recovery_journal()["pending"])
        # The worker ran as a unit of its own to its clean end, after the service it stopped;
        # its unit is collected.
        service_log = system().journal(unit(), since, "cat")
        self.assertIn(f"Stopped {unit()} - {booted.PACKAGES['displayName']} Service.",
                      service_log)
        worker_log = system().journal(worker, since, "cat")
        self.assertIn("Deactivated successfully.", worker_log)
        self.assertEqual(system().unit_property(worker, "LoadState"), "not-found")
        system().check("dpkg", "--purge", "kn-busy", timeout=120)
        self.assert_dpkg_view(self.next["version"])


if __name__ == "__main__":
    # The booted tests' own run: their arguments, the boot, the outside, the journal on failure;
    # unittest finds the cases of this file.
    sys.exit(booted.main())
