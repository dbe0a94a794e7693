#!/usr/bin/env bash
# Installs what the project needs on Debian 12:
#   setup.sh run    what building and running the application needs: the build's Debian
#                   packages, Node.js and the sidecar's npm packages;
#   setup.sh [test] that and what the tests and benchmarks need as well: GoogleTest,
#                   Google Benchmark, Chromium, Xvfb, a session bus with a keyring, Python 3
#                   (an upstream of the sidecar's tests is a Python program), and the page
#                   tests' npm packages.
# A set-up that completed leaves a stamp in build/ naming this script (and so its package
# lists) and the npm lock files; while that stamp matches, a set-up does nothing.
set -euo pipefail

what="${1:-test}"
case "$what" in
  run | test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# Building and running the application.
run_packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  nlohmann-json3-dev libplist-dev libfmt-dev libsecret-1-dev libidn2-dev
  libarchive-dev libbrotli-dev
  ca-certificates
  nodejs fonts-noto-cjk
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-1 libayatana-appindicator3-dev
)
# The tests and the benchmarks.
test_packages=(
  sqlite3 libglib2.0-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 gnome-keyring
  gdb
  python3 python3-yaml
  chromium
  xvfb xauth libxtst-dev
)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The npm lock files that this set-up installs from, and the folders they fill.
lock_files=("$root/sidecar/package-lock.json")
module_folders=("$root/sidecar/node_modules")
packages=("${run_packages[@]}")
if [ "$what" = test ]; then
  lock_files+=("$root/tests/ui/package-lock.json")
  module_folders+=("$root/tests/ui/node_modules")
  packages+=("${test_packages[@]}")
fi

stamp="$root/build/setup-$what.stamp"
want="$(sha256sum "${BASH_SOURCE[0]}" "${lock_files[@]}" | sed "s|$root/||")"
installed() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] || return 1
  local folder
  for folder in "${module_folders[@]}"; do
    [ -f "$folder/.halvix-lock.sha256" ] || return 1
  done
}
if installed; then exit 0; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with some builds of nodejs and is a package of its own in others.
if command -v node >/dev/null && ! command -v npm >/dev/null; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi
# The sidecar runs on Node.js 20 or later (the machine's node, which the
# application tree links as halvix-node).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js 20 or later with npm is needed for the sidecar" >&2
  exit 1
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "Node.js 20 or later is needed for the sidecar (found $(node --version))" >&2
  exit 1
fi

# npm ci into each folder, exactly as its committed lock file names the packages, the tools for
# development among them (the sidecar's type checker; the staged application tree leaves
# those out); again only when the lock file changed.
for lock in "${lock_files[@]}"; do
  dir="$(dirname "$lock")"
  lock_stamp="$dir/node_modules/.halvix-lock.sha256"
  lock_sum="$(sha256sum "$lock" | cut -d' ' -f1)"
  if [ ! -f "$lock_stamp" ] || [ "$(cat "$lock_stamp")" != "$lock_sum" ]; then
    (cd "$dir" && npm ci --include=dev --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" > "$lock_stamp"
  fi
done

mkdir -p "$root/build"
echo "$want" > "$stamp"
