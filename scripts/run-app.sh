#!/usr/bin/env bash
# Sets up what running needs, builds the optimised application tree and starts the application
# with the arguments given. Once the first run has installed and built everything, a run does
# only the checks that find nothing to do (the set-up's stamp, the tree's options, ninja's
# up-to-date check) before the application starts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" run
build="$("$root/scripts/configure.sh" release)"
cmake --build "$build" --target halvix_app
# The staged application tree (executable, halvix-node and the sidecar).
exec "$build/Halvix/Contents/MacOS/halvix" "$@"
