#!/usr/bin/env bash
# Sets up, builds the optimised tree and runs every benchmark (arguments go to
# Google Benchmark, e.g. --benchmark_filter=Tray).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$root/build/release-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVIX_TESTS=OFF -DHALVIX_BENCH=ON >/dev/null
cmake --build "$build" --target halvix_bench
exec "$build/bench/halvix_bench" "$@"
