#!/bin/sh
# The installs a user makes: pip install . into a virtual environment that
# sees Debian's packages (offline, no build isolation), and cmake --install
# into a prefix.  Each must leave a module that its Python imports, with
# its type stubs, and cmake --install the programs and manual pages too.
# Arguments: the source tree, the build tree, the Python, the module's
# folder below the prefix, the version.
set -eu
source=$1 build=$2 python=$3 module_dir=$4 version=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv --system-site-packages "$work/venv"
# pip builds in the tree it is given: a copy keeps the source clean.
mkdir "$work/source"
tar -C "$source" --exclude='./build*' --exclude=./.git --exclude='*.egg-info' -cf - . | tar -C "$work/source" -xf -
# The module is built in the tests' own tree, for the same Python, not a
# second time.
DRAVEX_BUILD_TREE=$build "$work/venv/bin/python" -m pip install -q --no-build-isolation --no-index "$work/source"
cd "$work"
"$work/venv/bin/python" - "$version" <<'PY'
import os, sys
import dravex
assert dravex.__version__ == sys.argv[1], dravex.__version__
assert dravex.__file__.startswith(sys.prefix), dravex.__file__
assert os.path.exists(os.path.join(os.path.dirname(dravex.__file__), "dravex.pyi"))
cyclic = [[(r + c) % 10 for c in range(10)] for r in range(10)]
assert dravex.is_latin(cyclic) and not dravex.is_dls(cyclic)
PY

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/dravex bin/dravex-gen bin/dravex-merge share/man/man1/dravex.1 share/man/man1/dravex-gen.1 \
         share/man/man1/dravex-merge.1 \
         "$module_dir/dravex.pyi"; do
  test -e "$work/prefix/$f" || { echo "cmake --install left out $f"; exit 1; }
done
PYTHONPATH="$work/prefix/$module_dir" "$python" -c "import dravex; assert dravex.__file__.startswith('$work/prefix')"
# The plotting script runs with the module's Python, not whichever python3
# comes first on the PATH.
plot="$work/prefix/bin/dravex-plot-census"
test -x "$plot" || { echo "cmake --install left out bin/dravex-plot-census"; exit 1; }
test "$(head -n 1 "$plot")" = "#!$python" || { echo "dravex-plot-census starts with $(head -n 1 "$plot")"; exit 1; }
echo "installs ok"
