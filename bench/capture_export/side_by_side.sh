#!/usr/bin/env bash
# Two builds' conversion costs side by side in one run: capture_formats_bench of each (OLD, NEW),
# run in turn, one conversion at a time (`SECONDS decode|samples|bdf RUNS`), ROUNDS times, so
# that both see the same load. Each round gives each build's CPU per sample and its ratio to
# its own decoding in that round; printed are the medians over the rounds, and NEW's cost
# over OLD's.
#   bench/capture_export/side_by_side.sh OLD_BENCH NEW_BENCH [ROUNDS] [SECONDS] [RUNS]
# e.g. an OLD_BENCH built from main in a copy of the tree, NEW_BENCH build/release/bench/...
set -euo pipefail
old=$1; new=$2; rounds=${3:-7}; seconds=${4:-120}; runs=${5:-10}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((r = 0; r < rounds; ++r)); do
  for what in decode samples bdf; do
    for build in old new; do
      bench=$old; [ $build = new ] && bench=$new
      ns=$("$bench" "$seconds" "$what" "$runs" | sed -n 's/.*: \([0-9.]*\) ns\/sample.*/\1/p')
      echo "$r $build $what $ns" >> "$results"
    done
  done
done
awk '
  { ns[$1, $2, $3] = $4; rounds[$1] = 1 }
  function median(list, n,   i, j, t) {
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  END {
    printf "%-8s %12s %12s %14s %14s %9s\n", "", "old ns/smp", "new ns/smp", "old x decode", "new x decode", "new/old"
    split("decode samples bdf", whats, " ")
    for (w = 1; w <= 3; ++w) {
      n = 0
      for (r in rounds) {
        ++n
        o[n] = ns[r, "old", whats[w]]; v[n] = ns[r, "new", whats[w]]
        ox[n] = o[n] / ns[r, "old", "decode"]; nx[n] = v[n] / ns[r, "new", "decode"]; q[n] = v[n] / o[n]
      }
      printf "%-8s %12.1f %12.1f %14.2f %14.2f %9.2f\n", whats[w], median(o, n), median(v, n), median(ox, n), median(nx, n), median(q, n)
    }
  }' "$results"
