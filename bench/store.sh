#!/usr/bin/env bash
# The census store's costs, in interleaved turns on one processor (taskset
# -c 0, one worker): a fresh census of SQUARES random DLS with the store
# against one with --no-store (CPU seconds, user + system), the census of
# the same database grown by GROWN squares with its census in the store
# against the fresh one, and the store's bytes a square.  Prints medians
# and ratios; every census's files are compared with the fresh one's.
#
#   bench/store.sh [path/to/build] [squares] [grown] [turns]
#   bench/store.sh build 1000000 1000 3
source "$(dirname "$0")/common.sh"
build=$(realpath "${1:-$here/../build}")
squares=${2:-200000}
grown=${3:-1000}
turns=${4:-3}
dravex="$build/dravex"

"$build/dravex-gen" -n "$squares" --seed 31 > "$work/db.txt" 2> /dev/null
"$build/dravex-gen" -n "$grown" --seed 32 > "$work/more.txt" 2> /dev/null
cat "$work/db.txt" "$work/more.txt" > "$work/grown.txt"
"$dravex" -w "$work/db.txt" > /dev/null 2>&1
"$dravex" -w "$work/grown.txt" > /dev/null 2>&1
cd "$work"

# CPU seconds of one census: census NAME FOLDER ARGS...
census() {
  local name=$1 folder=$2
  shift 2
  /usr/bin/time -f '%U %S' -o "$work/time" taskset -c 0 "$dravex" -j 1 "$@" -co -d "$folder" > /dev/null 2>&1
  awk -v name="$name" '{ print name, $1 + $2 }' "$work/time" >> "$work/times"
}

"$dravex" --no-store -co -d reference grown.txt > /dev/null 2>&1
for _ in $(seq "$turns"); do
  rm -rf plain stored
  census no_store plain --no-store db.txt
  census store stored db.txt
  cp -r stored regrown
  census grown regrown grown.txt
  for f in reference/out_*; do cmp -s "$f" "regrown/$(basename "$f")" || { echo "regrown/$f differs" >&2; exit 1; }; done
  rm -rf regrown
done
bytes=$(stat -c %s stored/dravex-store.sqlite)

for name in no_store store grown; do
  awk -v name="$name" '$1 == name { print $2 }' times | median > "median.$name"
done
awk -v a="$(cat median.no_store)" -v b="$(cat median.store)" -v c="$(cat median.grown)" \
    -v n="$squares" -v g="$grown" -v bytes="$bytes" 'BEGIN {
  printf "fresh census, --no-store: %.2f s CPU\n", a
  printf "fresh census, the store:  %.2f s CPU (%.1f %% more)\n", b, (b / a - 1) * 100
  printf "grown by %d, from the store: %.2f s CPU (%.1f %% of the fresh census)\n", g, c, c / a * 100
  printf "the store: %d bytes, %.0f a square\n", bytes, bytes / n }'
