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

# The daemon may claim its name on the bus only after the command above has returned. A
# client asking before then would have the bus start a second daemon, one without the
# unlocked keyring: go on only once the name has its owner.
owned=""
for _ in $(seq 200); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
        owned=1
        break
    fi
    sleep 0.05
done
if [ -z "$owned" ]; then
    echo "$0: the keyring daemon did not take org.freedesktop.secrets within 10 s" >&2
    exit 1
fi

export HALVIX_EXPECT_SECRET_SERVICE=1
"$@"
