#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Does nothing when all of them are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev libsodium-dev
  nlohmann-json3-dev libplist-dev libfmt-dev libsecret-1-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates
  dbus dbus-x11 gnome-keyring
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
