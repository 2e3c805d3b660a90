#!/usr/bin/env bash
# Times `dravex -w` on a database of 1,000,000 random squares (one line of
# 100 digits each) against `LC_ALL=C sort -u` on the same lines, and prints
# the medians, their ratio and the peak memory of each.
#
#   bench/writeback.sh [path/to/dravex] [runs]
source "$(dirname "$0")/common.sh"
dravex=$(realpath "${1:-$here/../build/dravex}")
runs=${2:-5}
squares=1000000

# Random digits, 100 to a line: every byte of /dev/urandom mapped to a digit.
digits=$(printf '0123456789%.0s' $(seq 26) | head -c 256)
head -c $((squares * 100)) /dev/urandom | tr '\000-\377' "$digits" | fold -w 100 > "$work/base.txt"

measure() {  # prints "seconds peak_kb" of one run of the command line
  sync  # no earlier writes still on their way to the disk
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null 2>&1
  cat "$work/time"
}

: > "$work/dravex.times"
: > "$work/sort.times"
for _ in $(seq "$runs"); do
  cp "$work/base.txt" "$work/db.txt"
  measure "$dravex" -w "$work/db.txt" >> "$work/dravex.times"
  measure env LC_ALL=C sort -u "$work/base.txt" -o "$work/sorted.txt" >> "$work/sort.times"
done

d=$(cut -d' ' -f1 "$work/dravex.times" | median)
s=$(cut -d' ' -f1 "$work/sort.times" | median)
dm=$(cut -d' ' -f2 "$work/dravex.times" | sort -n | tail -1)
sm=$(cut -d' ' -f2 "$work/sort.times" | sort -n | tail -1)
echo "squares: $squares, runs: $runs"
echo "dravex -w:  median ${d} s, peak ${dm} KB ($(( dm * 1024 / squares )) bytes a square)"
echo "sort -u:    median ${s} s, peak ${sm} KB"
awk -v d="$d" -v s="$s" 'BEGIN {printf "ratio sort -u / dravex -w: %.2f\n", s / d}'
