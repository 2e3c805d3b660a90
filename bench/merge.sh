#!/usr/bin/env bash
# dravex-merge of the shards of a census in parts: the median wall time of
# a merge on one processor and on all, in interleaved turns, and, with an
# earlier build, its merge of the same shards without their index (as that
# build's shards are).  Every merge's files are compared with those of one
# census of the whole database.
#
#   bench/merge.sh [build] [squares] [parts] [turns] [earlier build]
#   bench/merge.sh build 1000000 4 5 /tmp/old/build
source "$(dirname "$0")/common.sh"
build=$(realpath "${1:-$here/../build}")
squares=${2:-100000}
parts=${3:-4}
turns=${4:-3}
earlier=${5:-}

"$build/dravex-gen" -n "$squares" --seed 21 > "$work/db.txt" 2> /dev/null
cd "$work"
"$build/dravex" -w db.txt > /dev/null 2>&1
"$build/dravex" -co -d whole db.txt > /dev/null 2>&1
for k in $(seq "$parts"); do "$build/dravex" -co --part "$k/$parts" -d parts db.txt > /dev/null 2>&1; done
# The same shards as a build without the index writes them: no index, and
# the database named by one FNV-1a of its sorted squares in order.
cp -r parts plain
in_order=$(/usr/bin/python3 -c '
import sys
h = 0xcbf29ce484222325
for line in open(sys.argv[1]):
    for ch in line:
        if ch.isdigit():
            h = ((h ^ (ord(ch) - 48)) * 0x100000001b3) % (1 << 64)
print(h)' db.txt)
for shard in plain/part-*; do
  rm "$shard/dravex-shard-index.txt"
  sed -i -e 's/^dravex-shard [23]$/dravex-shard 1/' -e '/^file dravex-shard-index.txt /d' \
    -e "s/^database .*/database $in_order/" "$shard/dravex-shard.txt"
done

# Records the wall time of a merge (the command, then the shards) and
# checks its files.
merge() {
  local label=$1 shards=${*: -1}
  set -- "${@:2:$#-2}"
  rm -rf out
  local t0 t1
  t0=$(date +%s.%N)
  "$@" -d out "$shards" > /dev/null 2>&1 || echo "$label: the merge failed" >&2
  t1=$(date +%s.%N)
  for f in whole/*; do cmp -s "$f" "out/${f##*/}" || echo "$label: ${f##*/} differs" >&2; done
  echo "$label $(echo "$t1 - $t0" | bc)" >> times
}
for _ in $(seq "$turns"); do
  merge "one-processor" taskset -c 0 "$build/dravex-merge" parts
  merge "all-processors" "$build/dravex-merge" parts
  merge "no-index" "$build/dravex-merge" plain
  if [ -n "$earlier" ]; then merge "earlier-build" "$earlier/dravex-merge" plain; fi
done
for label in one-processor all-processors no-index earlier-build; do
  grep -q "^$label " times || continue
  echo "$label: median $(grep "^$label " times | awk '{print $2}' | median) s over $turns turns"
done
