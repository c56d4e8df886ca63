#!/usr/bin/env python3
"""Updates of the helper under the real service manager and dpkg, in the booted test system.

One boot (and the power cut's second boot) serves every case, in order: the current package
installed and its service running; a release of the next version whose package fails, staged by
the installed client through "stage-update", rolled back to the current version file for file with
the service running again; the next version's installation cut off by a power loss while dpkg
runs, and the recovery worker that the next boot's service start sets off restoring the current
version; then the next version installed for real, the worker outliving the stop of the service
it replaces, and the new helper serving. A failing case prints the system's journal.

Run as booted_test.py is (its main, its arguments); exits 77 (skipped) where this machine cannot
boot the system (booted_system.skip_reason).
"""
import base64
import datetime
import functools
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import booted_test as booted  # noqa: E402  (the driver's helpers, on the same globals)
from booted_test import app_dir, installed_helper, product, shows_journal, unit, wait_for  # noqa

UPDATE_KEY = os.path.join(HERE, "..", "fixtures", "keys", "update-key-1.pem")
RELEASE_LABEL = b"quillmere-release-v1"
# dpkg's hook after its run: the installation is done but the worker has not cleared its
# journal yet. It says so and holds dpkg there, for the power cut.
HOLD_HOOK = "/usr/local/sbin/kn-hold-dpkg"
HOLD_CONFIG = "/etc/dpkg/dpkg.cfg.d/kn-hold"
HELD = "/run/kn-dpkg-held"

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


class BootedUpdateTest(unittest.TestCase):
    """The cases run in the order of their names, each on what the ones before left."""

    @classmethod
    def setUpClass(cls):
        cls.current = booted.PACKAGES["current"]
        cls.next = booted.PACKAGES["next"]
        cls.failing = booted.PACKAGES["failing"]

    @shows_journal
    def test_1_current_version_installed_and_serving(self):
        system().copy_in(self.current["path"], "/root/current.deb")
        system().check("dpkg", "--install", "/root/current.deb", timeout=300)
        system().check(f"{app_dir()}/resources/native/linux-x64/helper", "install", "--app",
                       app_dir(), timeout=120)
        system().wait_state(unit(), "active")
        wait_for("a status answer", lambda: serving(self.current["buildId"]))
        self.assertIn(f" helper {self.current['version']} ", helper_version())

    @shows_journal
    def test_2_failing_package_is_rolled_back_exactly_and_the_service_runs(self):
        before = installation_files()
        staged = stage(self.failing["path"], self.failing["version"], self.current["buildId"])
        self.assertEqual(staged, "stage ok", staged)
        outcome = wait_for("the update's outcome", last_update, limit=300)
        self.assertEqual(outcome, {"status": "failed", "version": self.failing["version"],
                                   "code": "UPDATE_VERIFY_FAILED"})
        self.assertEqual(installation_files(), before)
        system().wait_state(unit(), "active")
        wait_for("a status answer", lambda: serving(self.current["buildId"]))
        self.assertIn(f" helper {self.current['version']} ", helper_version())
        self.assertFalse(recovery_journal()["pending"])

    @shows_journal
    def test_3_power_cut_during_the_install_is_recovered_at_the_next_boot(self):
        before = installation_files()
        system().write(HOLD_HOOK, f"#!/bin/sh\ntouch {HELD}\nexec sleep 3600\n", mode=0o755)
        system().write(HOLD_CONFIG, f"post-invoke={HOLD_HOOK}\n")
        system().check("rm", "-f", f"{state_dir()}/last-update.json")
        staged = stage(self.next["path"], self.next["version"], self.current["buildId"])
        self.assertEqual(staged, "stage ok", staged)
        wait_for("dpkg held after the installation", lambda: system().exists(HELD), limit=300)
        journal = recovery_journal()
        self.assertTrue(journal["pending"])
        self.assertNotEqual(installation_files(), before)
        system().kill()
        system().boot()
        # The service's start finds the pending journal of a worker that is gone, starts the
        # recovery worker, and that one restores the backup and starts the service again.
        wait_for("the recovery", lambda: recovery_journal()["pending"] is False, limit=120)
        system().wait_state(unit(), "active")
        wait_for("a status answer", lambda: serving(self.current["buildId"]))
        self.assertEqual(installation_files(), before)
        self.assertIn(f" helper {self.current['version']} ", helper_version())
        self.assertIsNone(last_update())
        system().check("rm", "-f", HOLD_CONFIG, HOLD_HOOK)

    @shows_journal
    def test_4_update_installs_the_next_version_while_its_worker_outlives_the_service(self):
        old_main = int(system().unit_property(unit(), "MainPID"))
        since = system().journal_cursor()
        staged = stage(self.next["path"], self.next["version"], self.current["buildId"])
        self.assertEqual(staged, "stage ok", staged)
        outcome = wait_for("the update's outcome", last_update, limit=300)
        self.assertEqual(outcome, {"status": "installed", "version": self.next["version"]})
        # The worker stopped the service it then replaced: the installer brought the new one up.
        system().wait_state(unit(), "active")
        wait_for("the new helper serving", lambda: serving(self.next["buildId"]))
        self.assertIn(f" helper {self.next['version']} ", helper_version())
        self.assertNotEqual(int(system().unit_property(unit(), "MainPID")), old_main)
        self.assertIn(f"{self.next['version']}", system().check(
            "dpkg-query", "--showformat=${Version} ${db:Status-Status}", "--show", product()))
        self.assertFalse(recovery_journal()["pending"])
        # The worker ran as a unit of its own to its clean end, after the service it stopped;
        # its unit is collected.
        worker = f"{product()}-update-worker.service"
        service_log = system().journal(unit(), since, "cat")
        self.assertIn(f"Stopped {unit()} - {booted.PACKAGES['displayName']} Service.",
                      service_log)
        worker_log = system().journal(worker, since, "cat")
        self.assertIn("Deactivated successfully.", worker_log)
        self.assertEqual(system().unit_property(worker, "LoadState"), "not-found")


if __name__ == "__main__":
    # The booted tests' own run: their arguments, the boot, the outside, the journal on failure;
    # unittest finds the cases of this file.
    sys.exit(booted.main())
