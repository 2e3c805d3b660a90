#!/usr/bin/env bash
# Runs two or more builds of one Google Benchmark program in turn, pinned to
# processor 1 (taskset -c 1, off processor 0, which takes most of the
# system's interrupts), and prints the median items per second of each
# benchmark in each build.  Turns are interleaved so that a slow phase of the machine
# falls on every build alike.
#
#   bench/compare.sh runs filter old/bench_engine new/bench_engine ...
set -euo pipefail
runs=$1
filter=$2
shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

for _ in $(seq "$runs"); do
  for bin in "$@"; do
    taskset -c 1 "$bin" --benchmark_filter="$filter" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
      awk -F, -v bin="$bin" 'NR == 1 {for (i = 1; i <= NF; i++) if ($i == "items_per_second") col = i; next}
        {gsub(/"/, "", $1); print bin, $1, $col}' >> "$out"
  done
done
awk '{print $1, $2}' "$out" | sort -u | while read -r bin name; do
  awk -v b="$bin" -v n="$name" '$1 == b && $2 == n {print $3}' "$out" | sort -g |
    awk -v t="$bin $name" '{v[NR] = $1} END {printf "%s median %.0f/s (min %.0f, max %.0f)\n", t, v[int((NR + 1) / 2)], v[1], v[NR]}'
done
