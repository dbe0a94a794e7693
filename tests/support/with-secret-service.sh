#!/usr/bin/env bash
# Runs a command with a Secret Service of its own: a private D-Bus session bus and a
# gnome-keyring daemon whose login keyring is created and unlocked with a fixed test
# password (an empty password creates no login keyring, and the daemon would then
# wait for a prompt that cannot show). The keyring's files live in a temporary folder
# that is removed afterwards; the command keeps the caller's HOME and XDG folders.
#
# HALVIX_EXPECT_SECRET_SERVICE=1 tells the tests that a missing Secret Service is a
# failure here, not a reason to skip.
#
#   tests/support/with-secret-service.sh ctest --output-on-failure
set -euo pipefail

if [ "$#" -eq 0 ]; then
    echo "usage: $0 command [argument...]" >&2
    exit 2
fi

if [ "${HALVIX_SECRET_SERVICE_BUS:-}" != "private" ]; then
    # Run again inside a session bus of its own, which ends with this script.
    exec dbus-run-session -- env HALVIX_SECRET_SERVICE_BUS=private "$0" "$@"
fi
unset HALVIX_SECRET_SERVICE_BUS

keyring_home="$(mktemp -d "${TMPDIR:-/tmp}/halvix-keyring-XXXXXX")"
trap 'rm -rf "$keyring_home"' EXIT
mkdir -m 700 "$keyring_home/data" "$keyring_home/runtime"

# Only the daemon sees these folders. It forks into the background, serves
# org.freedesktop.secrets on the private bus and ends when the bus goes away.
printf '%s' 'halvix-test-keyring' |
    XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/runtime" \
        timeout 30 gnome-keyring-daemon --unlock --components=secrets >/dev/null

export HALVIX_EXPECT_SECRET_SERVICE=1
"$@"
