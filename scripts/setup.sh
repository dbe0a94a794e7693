#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Does nothing when all of them are present. Also installs the npm packages of the page's tests.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev libsodium-dev
  nlohmann-json3-dev libplist-dev libfmt-dev libsecret-1-dev libidn2-dev
  libarchive-dev libbrotli-dev libglib2.0-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates
  dbus dbus-x11 gnome-keyring
  nodejs chromium fonts-noto-cjk
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-1 libayatana-appindicator3-dev
  xvfb xauth libxtst-dev
)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The panel page's tests: their npm packages, exactly as the committed lock file names them.
install_page_test_packages() {
  local dir="$root/tests/ui"
  if ! command -v npm >/dev/null 2>&1; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
  fi
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json" 2>/dev/null; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"
  fi
}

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
install_page_test_packages

# The MCP gateway child runs on Node.js 20 or later (the machine's node, which the
# application tree links as halvix-node) with the packages pinned in
# sidecar/package-lock.json. npm ci runs again only when the lock file changed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js 20 or later with npm is needed for the MCP gateway child" >&2
  exit 1
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "Node.js 20 or later is needed for the MCP gateway child (found $(node --version))" >&2
  exit 1
fi
stamp="$root/sidecar/node_modules/.halvix-lock.sha256"
want="$(sha256sum "$root/sidecar/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  (cd "$root/sidecar" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
fi
