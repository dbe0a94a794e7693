#!/usr/bin/env bash
# Sets up, builds the optimised application tree with warnings as errors, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test (the credential tests
# twice: with a Secret Service and without one). Arguments go to the first ctest run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" test
# Each part says how long it took, counted from the start of the script.
took() { echo "== $1: done at ${SECONDS} s"; }
took "set-up"
# ccache (when present) keys its entries by paths relative to the checkout, so another clone
# on the same machine reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# Every suite runs even when one before it failed; the script fails if any did.
status=0
# The optimised application tree (the one scripts/run-app.sh starts) with warnings as errors:
# some warnings show only when the optimiser runs.
release="$("$root/scripts/configure.sh" release)"
cmake --build "$release" --target halvix_app || status=1
took "optimised build"
build="$("$root/scripts/configure.sh" asan)"
cmake --build "$build"
took "sanitizer build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
# Every test runs with a Secret Service of its own (a private session bus and keyring)...
"$root/tests/support/with-secret-service.sh" ctest --output-on-failure -j "$(nproc)" "$@" || status=1
# ...and the credential tests once more with no session bus at all, so that the
# private file store is what they get.
env -u HALVIX_EXPECT_SECRET_SERVICE DBUS_SESSION_BUS_ADDRESS="unix:path=$build/no-session-bus" \
    ctest --output-on-failure -j "$(nproc)" -R '^(Credential|SecureStore)' || status=1
took "C++ tests"
# The sidecar: its type check (TypeScript's compiler over the JSDoc types) and its
# own tests (node's test runner).
(cd "$root/sidecar" && npm run --silent check) || status=1
(cd "$root/sidecar" && node --test test/*.test.mjs) || status=1
took "sidecar tests"
# The panel page: its rules and logic under node's test runner, and the page itself in headless
# Chromium (screenshots of every screen go to build/ui-screenshots/).
(cd "$root/tests/ui" && node --test --test-concurrency=1) || status=1
took "page tests"
exit "$status"
