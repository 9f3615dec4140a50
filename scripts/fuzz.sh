#!/usr/bin/env bash
# libFuzzer harnesses (fuzz/), built with clang.
#   scripts/fuzz.sh check               every harness over its corpus and the regression inputs,
#                                       then a few seconds of fuzzing each (CI); the harnesses
#                                       link from the sanitizer build (build/sanitize, -O0)
#   scripts/fuzz.sh run [SECONDS] [HARNESS...]   fuzzes longer (default 600 s each) from an
#                                       optimised build of its own (build/fuzz), new inputs kept
#                                       in build/fuzz/found/<harness>
#   scripts/fuzz.sh seeds               rewrites the seed corpora from the simulated sensors
# check and run fuzz KELVANA_JOBS harnesses at once (default: every core), one core each.
# Without clang and its libFuzzer runtime the script says so and does nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-check}
shift $(( $# > 0 ? 1 : 0 ))
harnesses=(fuzz_notification_stream fuzz_capture_file fuzz_replay_config fuzz_worker_frame fuzz_batch_wire
  fuzz_hci_host fuzz_session_messages fuzz_advertising)
check_seconds=${KELVANA_FUZZ_CHECK_SECONDS:-5}

if ! command -v clang++ >/dev/null || [ ! -f "$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]; then
  echo "fuzz: clang++ or its libFuzzer runtime not found, skipped"
  exit 0
fi
jobs=${KELVANA_JOBS:-$(nproc)}
if [ "$mode" = check ] && [ "${KELVANA_SANITIZE_CXX:-clang++}" = clang++ ]; then
  # The sanitizer build is clang's, its modules carry the fuzzer's coverage: CI builds the kit once.
  build="$here/build/sanitize"
  build_targets() { "$here/scripts/setup.sh" sanitize "$@"; }
else
  build="$here/build/fuzz"
  # Asio recognises C++20 coroutines under clang only when told; clang 14 cannot build
  # coroutines with the function-type check of -fsanitize=undefined, so that one check is off.
  sanitizers="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$sanitizers" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DKELVANA_FUZZ=ON -DKELVANA_BUILD_TESTS=OFF -DKELVANA_BUILD_BENCH=OFF >/dev/null
  build_targets() { cmake --build "$build" -j "$jobs" --target "$@"; }
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs harness $1 over its committed inputs once, then fuzzes it for $2 seconds; prints a short
# report; fails, saying where to look, on a crash, leak, timeout or any input left behind.
fuzz_one() {
  local h=$1 seconds=$2 name=${1#fuzz_} rc=0
  local inputs=("$here/fuzz/corpus/$name")
  [ -d "$here/fuzz/regressions/$name" ] && inputs+=("$here/fuzz/regressions/$name")
  local found="$build/found/$name"
  mkdir -p "$found"
  echo "== $h: $seconds s"
  # Every committed input once, then fuzzing; new inputs go to build/fuzz, never the corpus.
  local once
  once=$("$build/fuzz/$h" -runs=0 "${inputs[@]}" 2>&1) || { echo "$once"; echo "fuzz: $h failed on a committed input"; return 1; }
  echo "$once" | tail -1
  local log="$found/last-run.log"
  "$build/fuzz/$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$found/" "$found" "${inputs[@]}" >"$log" 2>&1 || rc=$?
  grep -E "^(stat::number_of_executed_units|==|SUMMARY)|ERROR" "$log" || true
  # A failing input is left behind as an artifact, and the fuzzer exits non-zero: either fails the run.
  local artifacts
  artifacts=$(find "$found" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -print)
  if [ "$rc" != 0 ] || [ -n "$artifacts" ]; then
    echo "fuzz: $h failed (exit $rc); inputs: ${artifacts:-none}; its output: $log"
    return 1
  fi
}

case "$mode" in
  seeds)
    build_targets fuzz_make_seeds
    "$build/fuzz/fuzz_make_seeds" "$here/fuzz"
    ;;
  check|run)
    seconds=$check_seconds
    [ "$mode" = run ] && seconds=${1:-600} && shift $(( $# > 0 ? 1 : 0 ))
    [ $# -gt 0 ] && harnesses=("$@")
    build_targets "${harnesses[@]}"
    # Each harness fuzzes on one core for its seconds: they run side by side, as many at once as
    # jobs, each one's report kept apart and printed in order once all have ended.
    reports=$(mktemp -d)
    trap 'rm -rf "$reports"' EXIT
    for h in "${harnesses[@]}"; do
      while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n || true; done
      { fuzz_one "$h" "$seconds" || touch "$reports/$h.failed"; } >"$reports/$h" 2>&1 &
    done
    wait
    failed=0
    for h in "${harnesses[@]}"; do
      cat "$reports/$h"
      [ ! -e "$reports/$h.failed" ] || failed=1
    done
    exit $failed
    ;;
  *) echo "usage: scripts/fuzz.sh [check|run [SECONDS] [HARNESS...]|seeds]" >&2; exit 2 ;;
esac
