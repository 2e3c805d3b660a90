#!/usr/bin/env bash
# The README's worked example, the closure of 100,000 Brown squares (seed
# 1), taken by two or more builds of dravex in interleaved turns on
# processors 1 and 2 with two workers, as the README's command takes it
# (with its store, each turn into a fresh folder); prints the median
# seconds of each build.  The squares are generated once, into the work
# folder.
#
#   bench/closure.sh runs workdir old/dravex new/dravex ...
set -euo pipefail
runs=$1
work=$2
shift 2
mkdir -p "$work"
gen="$(dirname "$1")/dravex-gen"
[ -s "$work/brown.txt" ] || "$gen" --brown -n 100000 --seed 1 >"$work/brown.txt" 2>/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$runs"); do
  for bin in "$@"; do
    rm -rf "$work/out"
    /usr/bin/time -f "$bin %e" -a -o "$out" taskset -c 1,2 "$bin" -c --closure -o -j 2 -d "$work/out" \
      "$work/brown.txt" >/dev/null 2>&1
  done
done
for bin in "$@"; do
  awk -v b="$bin" '$1 == b {print $2}' "$out" | sort -g |
    awk -v t="$bin" '{v[NR] = $1} END {printf "%s median %.2f s (min %.2f, max %.2f)\n", t, v[int((NR + 1) / 2)], v[1], v[NR]}'
done
