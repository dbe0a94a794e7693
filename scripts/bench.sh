#!/usr/bin/env bash
# Sets up, builds the optimised tree and runs every benchmark (arguments go to
# the benchmark runner, e.g. --benchmark_filter=Audit), then the gateway
# child's node benchmarks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DHALVIX_TESTS=OFF -DHALVIX_BENCH=ON >/dev/null
cmake --build "$build" --target halvix_bench
"$build/bench/halvix_bench" "$@"
for script in "$root"/bench/*.mjs; do
  echo "== ${script#"$root"/}"
  node "$script"
done
