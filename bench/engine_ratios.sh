#!/usr/bin/env bash
# The census engine against the dancing-links reference, in one program on
# one processor: runs bench_engine's census, mates and trans benchmarks
# (or those matching a filter) several times through compare.sh, and prints
# for each path the median squares per second and its ratio to the
# reference's median on the same set.
#
#   bench/engine_ratios.sh [path/to/bench_engine] [runs] [filter]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=$(realpath "${1:-$here/../build/bench/bench_engine}")
runs=${2:-5}
filter=${3:-^census/}
"$here/compare.sh" "$runs" "$filter" "$bench" |
  awk '{sub(/\/min_time:[^ ]*/, "", $2); split($2, p, "/"); key = p[1] "/" p[2]; rate[$2] = $4 + 0; order[NR] = $2; set[$2] = key}
    END {
      for (i = 1; i <= NR; i++) {
        name = order[i]; base = rate[set[name] "/dlx"]
        if (base > 0) printf "%-24s %9.0f squares/s  %6.2fx the reference\n", name, rate[name], rate[name] / base
        else printf "%-24s %9.0f squares/s\n", name, rate[name]
      }
    }'
