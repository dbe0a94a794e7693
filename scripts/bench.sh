#!/usr/bin/env bash
# Builds the optimised tree (as shipped: static C++ runtime, SQLite, OpenSSL and
# libsodium; no tests) and runs every benchmark in bench/. Each prints its
# baseline beside the subject and the ratio. Extra arguments go to every one
# (for example --iterations 100 for a quicker start-up run is understood by the
# start-up benchmark only; the others ignore what they do not know).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# A tree of its own: the optimised build of scripts/run-app.sh with the benchmarks added, so
# that neither reconfigures the other's.
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVIX_WERROR=ON \
      -DHALVIX_TESTS=OFF -DHALVIX_BENCH=ON >/dev/null
cmake --build "$build"
status=0
for bench in "$build"/bench/halvix_*_bench; do
  echo "== $(basename "$bench")"
  "$bench" "$@" || status=1
  echo
done
# The sidecar's benchmarks (node).
for script in "$root"/bench/*.mjs; do
  [ -e "$script" ] || continue
  echo "== ${script#"$root"/}"
  node "$script" || status=1
done
exit $status
