#!/bin/sh
# The library as a program's author uses it: cmake --install, then the
# example in examples/library built against the install with
# find_package(dravex), run on a database: it must count the forms of the
# mates as dravex -c does.  Arguments: the source tree, the build tree,
# dravex, a database.
set -eu
source=$1 build=$2 dravex=$3 database=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/examples/library" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example" >/dev/null
got=$("$work/example/census_forms" "$database")
expected=$("$dravex" -c "$database" | grep '^Found CF co-squares: ')
if [ "$got" != "$expected" ]; then
  echo "the example says '$got', dravex '$expected'"
  exit 1
fi
echo "$got"
