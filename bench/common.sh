# What the timing scripts share; sourced, not run.  Sets `here` (this
# folder) and `work` (a scratch folder, removed on exit), and defines
# `median`, which prints the middle of the numbers on standard input.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
