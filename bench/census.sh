#!/usr/bin/env bash
# Times `dravex -c` over the random DLS and the transversal-rich sets of
# tests/data with one worker (taskset -c 0) and with two (taskset -c 0,1),
# and prints squares per second (medians) and the speedup.
#
#   bench/census.sh [path/to/dravex] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dravex=$(realpath "${1:-$here/../build/dravex}")
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for set in random_dls_2k brown_dls_2k; do
  cp "$here/../tests/data/$set.txt" "$work/db.txt"
  squares=$(grep -c . "$work/db.txt")
  for cpus in 0 0,1; do
    for _ in $(seq "$runs"); do
      /usr/bin/time -f '%e' -o "$work/time" taskset -c "$cpus" "$dravex" -c "$work/db.txt" > /dev/null 2>&1
      cat "$work/time"
    done | median > "$work/median.$cpus"
  done
  one=$(cat "$work/median.0")
  two=$(cat "$work/median.0,1")
  awk -v set="$set" -v n="$squares" -v a="$one" -v b="$two" 'BEGIN {
    printf "%-14s 1 worker: %7.0f squares/s   2 workers: %7.0f squares/s   speedup %.2f\n",
           set, n / a, n / b, a / b }'
done
