#!/usr/bin/env bash
# Sets up, builds and starts the application with the arguments given.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DHALVIX_TESTS=OFF -DHALVIX_BENCH=OFF >/dev/null
cmake --build "$root/build/release" --target halvix_app
# The staged application tree (executable, halvix-node and the MCP gateway child).
exec "$root/build/release/Halvix/Contents/MacOS/halvix" "$@"
