#!/usr/bin/env bash
# The cost of MPI on one machine: `mpirun -np 2` of dravex-mpi with one
# worker a rank (each rank bound to a core of its own) against dravex with
# two workers, on random DLS and on transversal-rich ones, in interleaved
# turns.  Prints the medians of the census's own rate (its closing line:
# squares done over the census's time) and of the wall time, which adds
# loading and, for the job, starting MPI.
#
#   bench/mpi.sh [build folder] [runs]
source "$(dirname "$0")/common.sh"
build=$(realpath "${1:-$here/../build}")
runs=${2:-5}

# Sets of a few seconds' census, so that starting and ending weigh little
# beside the steady state of a long run: twenty relabellings of the random
# set (40,000 squares), and the transversal-rich set with its transpose and
# another conjugate, each in three relabellings (18,000 squares).
relabel() {  # relabel K FILE: symbol x becomes x + K mod 10 for K < 10, K - x mod 10 for larger K
  awk -v k="$1" '{ out = ""; for (i = 1; i <= 100; i++) { x = substr($0, i, 1)
    out = out (k < 10 ? (x + k) % 10 : (k - x + 100) % 10) }; print out }' "$2"
}
for k in $(seq 0 19); do relabel "$k" "$here/../tests/data/random_dls_2k.txt"; done > "$work/random.txt"
awk '{ t = ""; u = ""
  for (r = 0; r < 10; r++) for (c = 0; c < 10; c++) {
    t = t substr($0, 10 * c + r + 1, 1)
  }
  for (r = 0; r < 10; r++) { row[r] = substr($0, 10 * r + 1, 10) }
  for (s = 0; s < 10; s++) for (c = 0; c < 10; c++) for (r = 0; r < 10; r++)
    if (substr(row[r], c + 1, 1) == s) u = u r
  print; print t; print u }' "$here/../tests/data/brown_dls_2k.txt" > "$work/brown1.txt"
for k in 0 1 2; do relabel "$k" "$work/brown1.txt"; done > "$work/brown.txt"

mpirun=(mpirun --allow-run-as-root --bind-to core -np 2 "$build/dravex-mpi")
for set in random brown; do
  cp "$work/$set.txt" "$work/db.txt"
  : > "$work/rates.one"; : > "$work/rates.mpi"; : > "$work/walls.one"; : > "$work/walls.mpi"
  for _ in $(seq "$runs"); do
    for how in one mpi; do
      if [ "$how" = one ]; then cmd=(taskset -c 0,1 "$build/dravex"); else cmd=("${mpirun[@]}"); fi
      (cd "$work" && /usr/bin/time -f '%e' -o time "${cmd[@]}" -c db.txt > /dev/null 2> err)
      grep -q ' squares on 2 workers' "$work/err" || { echo "not 2 workers: $(cat "$work/err")" >&2; exit 1; }
      sed -n 's/^Census done: .*, \([0-9]*\) squares\/s$/\1/p' "$work/err" >> "$work/rates.$how"
      cat "$work/time" >> "$work/walls.$how"
    done
  done
  one=$(median < "$work/rates.one"); mpi=$(median < "$work/rates.mpi")
  awk -v set="$set" -v n="$(grep -c . "$work/db.txt")" -v a="$one" -v b="$mpi" \
      -v wa="$(median < "$work/walls.one")" -v wb="$(median < "$work/walls.mpi")" 'BEGIN {
    printf "%-6s %6d squares  dravex, 2 workers: %6.0f squares/s (%.2f s wall)   mpirun -np 2: %6.0f squares/s (%.2f s wall)   census overhead %+.1f%%\n",
           set, n, a, wa, b, wb, (a / b - 1) * 100 }'
done
