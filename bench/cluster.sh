#!/usr/bin/env bash
# The census of a sorted database by dravex-mpi, every rank reading it in
# place, against dravex -co on the same file: for each number of ranks,
# the wall and CPU time of the whole job (all its processes), the time to
# the census's start line (loading, or the ranks' survey), the time from
# the census's end to the last result file (dravex: writing; dravex-mpi:
# the ranks' shards and rank 0's merge), rank 0's peak memory and the
# largest process's, and the bytes rank 0 read and wrote (/proc/PID/io)
# against those of the result files.  Every job's files are compared with
# dravex's.
#
#   bench/cluster.sh [build folder] [squares] [ranks...]
#   bench/cluster.sh build 1000000 2 4 8
source "$(dirname "$0")/common.sh"
build=$(realpath "${1:-$here/../build}")
squares=${2:-100000}
shift 2 || true
ranks=("${@:-3}")

"$build/dravex-gen" -n "$squares" --seed 21 > "$work/db.txt" 2> /dev/null
"$build/dravex" -w "$work/db.txt" > /dev/null 2>&1

# Runs a job in $work, its standard error read line by line as it comes.
measure() {
  local label=$1
  shift
  (cd "$work" && /usr/bin/python3 - "$label" "$@" <<'PY'
import os, re, subprocess, sys, time
label, cmd = sys.argv[1], sys.argv[2:]
t0 = time.time()
p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
start = done = written = None
peak = "?"
for line in p.stderr:
    t = time.time() - t0
    if " census of " in line and start is None:
        start = t
    if line.startswith("Census done"):
        done = t
        peak = re.search(r"peak memory (\d+) MB", line).group(1)
    if line.startswith("Written file"):
        written = t
_, status, usage = os.wait4(p.pid, 0)
print("%-22s wall %7.1f s  cpu %7.1f s  to start %5.2f s  files %5.2f s  rank 0 peak %5s MB  largest %5d MB%s"
      % (label, time.time() - t0, usage.ru_utime + usage.ru_stime, start, written - done, peak,
         usage.ru_maxrss // 1024, "" if status == 0 else "  FAILED"))
PY
  )
}

measure "dravex -co" "$build/dravex" -co -d whole db.txt
# Every rank runs under io_of.py, which keeps its /proc/PID/io: the bytes
# it read and wrote, rank 0's against those of the result files, the
# others' against the database's.
rank_io='exec /usr/bin/python3 "$0" "$IO_FILE.${OMPI_COMM_WORLD_RANK:-0}" "$@"'
for n in "${ranks[@]}"; do
  export IO_FILE="$work/io$n"
  measure "dravex-mpi, $n ranks" mpirun --allow-run-as-root --oversubscribe -np "$n" \
    bash -c "$rank_io" "$here/io_of.py" "$build/dravex-mpi" -co -d "ranks$n" db.txt
  # (dravex keeps a store and dravex-mpi none; their manifests say who ran when.)
  for f in "$work"/whole/out_*; do cmp -s "$f" "$work/ranks$n/${f##*/}" || echo "  $n ranks: ${f##*/} differs"; done
  files=$(cat "$work/ranks$n"/out_* | wc -c)
  awk -v files="$files" '$1 == "rchar:" {r = $2} $1 == "wchar:" {w = $2}
    END {printf "  rank 0 read %.0f MB and wrote %.0f MB; the result files are %.0f MB\n", r / 1e6, w / 1e6, files / 1e6}' \
    "$IO_FILE.0"
  others=("$IO_FILE".*)
  awk -v db="$(stat -c %s "$work/db.txt")" -v ranks=$((n - 1)) \
    'FILENAME !~ /\.0$/ && $1 == "rchar:" {r += $2} FILENAME !~ /\.0$/ && $1 == "wchar:" {w += $2}
    END {printf "  the other %d ranks read %.0f MB and wrote %.0f MB in all; the database is %.0f MB\n", ranks, r / 1e6, w / 1e6, db / 1e6}' \
    "${others[@]}"
done
