#!/usr/bin/env bash
# Times `dravex -c` over the random DLS and the transversal-rich sets of
# tests/data, and over both with the costly squares sorted first, with one
# worker (taskset -c 0) and with two (taskset -c 0,1), and prints squares
# per second (medians) and the speedup.
#
#   bench/census.sh [path/to/dravex] [runs]
source "$(dirname "$0")/common.sh"
dravex=$(realpath "${1:-$here/../build/dravex}")
runs=${2:-5}

# The costly squares first: the transversal-rich squares relabelled so
# that their first row reads 0 to 9 sort before the random ones relabelled
# so that their first symbol is 9.
first_row_in_order='{ for (c = 0; c < 10; c++) name[substr($0, c + 1, 1)] = c
  out = ""; for (i = 1; i <= 100; i++) out = out name[substr($0, i, 1)]; print out }'
first_symbol_nine='{ a = substr($0, 1, 1); out = ""
  for (i = 1; i <= 100; i++) { d = substr($0, i, 1); out = out (d == a ? 9 : d == 9 ? a : d) }; print out }'
awk "$first_row_in_order" "$here/../tests/data/brown_dls_2k.txt" > "$work/costly_first.txt"
awk "$first_symbol_nine" "$here/../tests/data/random_dls_2k.txt" >> "$work/costly_first.txt"

for set in random_dls_2k brown_dls_2k costly_first; do
  if [ "$set" = costly_first ]; then cp "$work/costly_first.txt" "$work/db.txt"
  else cp "$here/../tests/data/$set.txt" "$work/db.txt"; fi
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
