#!/usr/bin/env bash
# Two builds' conversion costs side by side in one run: capture_formats_bench of each (OLD, NEW),
# run in turn, one conversion at a time (`SECONDS decode|samples|bdf RUNS`), ROUNDS times, so
# that both see the same load. Prints each build's CPU per sample (the best of the rounds) and
# its ratio to its own decoding, then NEW's cost over OLD's.
#   bench/capture_export/side_by_side.sh OLD_BENCH NEW_BENCH [ROUNDS] [SECONDS] [RUNS]
# e.g. an OLD_BENCH built from main in a copy of the tree, NEW_BENCH build/release/bench/...
set -euo pipefail
old=$1; new=$2; rounds=${3:-5}; seconds=${4:-60}; runs=${5:-5}
declare -A best
for ((r = 0; r < rounds; ++r)); do
  for what in decode samples bdf; do
    for build in old new; do
      bench=$old; [ $build = new ] && bench=$new
      ns=$("$bench" "$seconds" "$what" "$runs" | sed -n 's/.*: \([0-9.]*\) ns\/sample.*/\1/p')
      key=$build.$what
      if [ -z "${best[$key]:-}" ] || awk -v a="$ns" -v b="${best[$key]}" 'BEGIN { exit !(a < b) }'; then best[$key]=$ns; fi
    done
  done
done
printf '%-8s %12s %12s %14s %14s\n' "" "old ns/smp" "new ns/smp" "old x decode" "new x decode"
for what in decode samples bdf; do
  awk -v w="$what" -v o="${best[old.$what]}" -v n="${best[new.$what]}" -v od="${best[old.decode]}" -v nd="${best[new.decode]}" \
    'BEGIN { printf "%-8s %12.1f %12.1f %14.2f %14.2f   new/old %.2f\n", w, o, n, o / od, n / nd, n / o }'
done
