#!/bin/sh
# Runs the keyring tests of one scenario inside a private D-Bus session with a throw-away home,
# so the user's own keyring is never touched:
#   keyring  a fresh GNOME Keyring, its login keyring created and unlocked with a test password
#   bare     a bus on which nothing offers the Secret Service and nothing is started on demand
# Exits 77 (reported as skipped) only when the session or the keyring daemon cannot start.
set -u
scenario=$1
binary=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

command -v dbus-run-session >/dev/null 2>&1 || skip "dbus-run-session not found (package dbus-daemon)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/run" "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" \
  XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
# No display: an unlock prompt can never be answered, as on a locked-down session.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session --config-file="$here/bare_session.conf" -- true 2>/dev/null ||
  skip "a private D-Bus session bus cannot start here"

case "$scenario" in
keyring)
  command -v gnome-keyring-daemon >/dev/null 2>&1 ||
    skip "gnome-keyring-daemon not found (package gnome-keyring)"
  export KN_TEST_KEYRING_PASSWORD="kestrove-test-password"
  # The child of dbus-run-session starts the daemon on that bus; the daemon leaves when the bus
  # goes away at the end.
  dbus-run-session -- sh -c '
    if ! printf %s "$KN_TEST_KEYRING_PASSWORD" |
        gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>"$XDG_RUNTIME_DIR/gkd.log"; then
      echo "SKIPPED: gnome-keyring-daemon cannot start:" >&2
      cat "$XDG_RUNTIME_DIR/gkd.log" >&2
      exit 77
    fi
    exec "$@"' sh "$binary" --gtest_filter='Keyring*' "$@"
  ;;
bare)
  dbus-run-session --config-file="$here/bare_session.conf" -- \
    "$binary" --gtest_filter='NoSecretService*:HungSecretService*' "$@"
  ;;
*)
  echo "unknown scenario $scenario" >&2
  exit 2
  ;;
esac
