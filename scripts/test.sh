#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test (each case
# alone, then each test program whole: scripts/whole_programs.py); then builds the tests labelled
# `numeric` in the optimised release configuration and runs them there.
#   scripts/test.sh [ctest arguments]     e.g. scripts/test.sh -L unit (the arguments pick the
#                                         sanitizer run's tests)
#   KELVANA_RELEASE_TESTS=0 skips the release run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KELVANA_JOBS:-$(nproc)}
"$here/scripts/setup.sh" sanitize
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
# Twice as many tests as cores: about a quarter of a test's time is spent waiting (on its worker
# processes, sockets, simulated sensors), which the other tests fill.
(cd "$here/build/sanitize" && ctest --output-on-failure -j $((2 * jobs)) --timeout 300 "$@") || status=$?
# The whole suite also runs each test program whole, all its cases in one process as a developer
# runs it: a fault that one case leaves for a later one shows only there.
if [ $# = 0 ]; then
  "$here/scripts/whole_programs.py" "$here/build/sanitize" -j $((2 * jobs)) || status=1
fi

# The sanitizer build is -O0; GCC 12 has compiled a float32 rounding right there and wrong at -O2.
# The `numeric` tests check numbers written byte for byte (rounding, encoded samples and records,
# checksums, CSV text), so they run in the release build too; only their executables are built.
if [ "${KELVANA_RELEASE_TESTS:-1}" != 0 ]; then
  start=$SECONDS
  "$here/scripts/setup.sh" release kelvana_numeric_tests
  (cd "$here/build/release" && ctest --output-on-failure -j "$jobs" --timeout 300 -L numeric) || status=$?
  echo "test.sh: release build and numeric tests took $((SECONDS - start))s"
fi
exit $status
