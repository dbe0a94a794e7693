#!/usr/bin/env bash
# Configures one of the project's build trees, and does nothing when the tree was already
# configured with exactly these options (a build re-runs CMake by itself when a
# CMakeLists.txt changes):
#   configure.sh release   build/release: the optimised application tree as shipped (static
#                          C++ runtime, SQLite, OpenSSL and libsodium), warnings as errors,
#                          no tests; scripts/run-app.sh starts it and scripts/test.sh builds it
#   configure.sh asan      build/asan: the tests' tree, with AddressSanitizer and
#                          UndefinedBehaviorSanitizer, warnings as errors, tests and benchmarks
# Prints the build tree's folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  release)
    build="$root/build/release"
    options=(-DCMAKE_BUILD_TYPE=Release -DHALVIX_WERROR=ON -DHALVIX_TESTS=OFF -DHALVIX_BENCH=OFF) ;;
  asan)
    build="$root/build/asan"
    options=(-DCMAKE_BUILD_TYPE=Debug -DHALVIX_SANITIZE=ON -DHALVIX_WERROR=ON -DHALVIX_BENCH=ON) ;;
  *) echo "usage: $0 release|asan" >&2; exit 2 ;;
esac
stamp="$build/halvix-configure-options.txt"
# Configuring stages the application tree only when the sidecar's packages are there
# (scripts/setup.sh installs them), so their presence is part of what a tree was made with.
modules="sidecar packages missing"
if [ -f "$root/sidecar/node_modules/.package-lock.json" ]; then modules="sidecar packages present"; fi
want="$(printf '%s\n' -G Ninja "${options[@]}" "$modules")"
if ! [ -f "$build/CMakeCache.txt" ] || ! [ -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  rm -f "$stamp"
  cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >/dev/null
  echo "$want" > "$stamp"
fi
echo "$build"
