#!/usr/bin/env python3
"""Draws a dravex census table (out_census.tsv) as two pictures.

    plot_census.py out_census.tsv [--prefix PREFIX] [--format png|svg|pdf]
    plot_census.py out_structures.tsv [--prefix PREFIX] [--format png|svg|pdf]

PREFIX_transversals.FORMAT: the distribution of the number of diagonal
transversals of the database's diagonal Latin squares, one panel per
number of mates, each on its own scale so that the few squares with mates
show as plainly as the many without (a group of fewer than 20 squares also
marked square by square), in bins of a whole number of values (one bar a
value where they fit), as the axis says.  PREFIX_mates.FORMAT: the number of
squares with each number of mates.  PREFIX defaults to the table's path
without ".tsv", FORMAT to png.  Needs Python 3 and matplotlib (Debian:
python3-matplotlib; run it with /usr/bin/python3 where another Python comes
first on the path).

Given the structures of an orthogonality graph (dravex -cog, out_structures.tsv,
with out_graph_vertices.tsv and out_graph_edges.tsv beside it), it draws
PREFIX_types.FORMAT instead: the most frequent types of component, each as
a small picture of its example component with its count; a class with a
loop (a mate in its own class) is drawn in red.

A picture is written beside its name and renamed into place: a link at
the name is replaced, never written through.  A table that cannot be read
is named with its row and column in one line, exit code 1.
"""

import argparse
import collections
import csv
import os
import sys
import tempfile

# The most series the transversal picture stacks, and the most bars the
# mate picture draws: beyond them the rarest counts are grouped, so that
# the legend stays beside the plot and the picture is drawn in seconds.
MOST_SERIES = 8
MOST_BARS = 40
# A group of fewer squares than this is marked square by square as well.
MOST_MARKED = 20
# Counts are at most this large (the journal's 32-bit fields).
LARGEST = 2**32 - 1


class TableError(Exception):
    """A table that cannot be read: the message names the place."""


def plural(n, word, words=None):
    return f"{n} {word}" if n == 1 else f"{n} {words or word + 's'}"


def read_census(path):
    """The (transversals, mates) of every DLS row of the table."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise TableError(f"{path}: {e.strerror}") from None
    try:
        lines = raw.decode("utf-8").splitlines()
    except UnicodeDecodeError as e:
        start = raw.rfind(b"\n", 0, e.start) + 1
        row = raw.count(b"\n", 0, e.start) + 1
        column = raw.count(b"\t", start, e.start) + 1
        raise TableError(f"{path}, row {row}, column {column}: not UTF-8 text") from None
    rows = csv.reader(lines, delimiter="\t")
    header = next(rows, None)
    needed = ("dls", "transversals", "mates")
    if header is None:
        raise TableError(f"{path}: empty, no header row")
    for name in needed:
        if name not in header:
            raise TableError(f"{path}, row 1: no column {name}")
    at = {name: header.index(name) for name in needed}
    squares = []
    for number, row in enumerate(rows, start=2):
        def cell(name):
            if at[name] >= len(row):
                raise TableError(f"{path}, row {number}: no column {name}")
            return row[at[name]]

        def count(name):
            text = cell(name)
            if not text.isdigit() or not text.isascii():
                what = "empty" if text == "" else f"not a count: {text[:20]!r}"
                raise TableError(f"{path}, row {number}, column {name}: {what}")
            value = int(text)
            if value > LARGEST:
                raise TableError(f"{path}, row {number}, column {name}: {text[:20]} is too large")
            return value

        dls = cell("dls")
        if dls not in ("0", "1"):
            raise TableError(f"{path}, row {number}, column dls: not 0 or 1: {dls[:20]!r}")
        if dls == "1":
            squares.append((count("transversals"), count("mates")))
    return squares


def grouped(per_count, most):
    """The counts to show one by one (the most common), and the others."""
    if len(per_count) <= most:
        return sorted(per_count), []
    common = sorted(sorted(per_count, key=lambda m: (-per_count[m], m))[: most - 1])
    return common, sorted(set(per_count) - set(common))


def integer_bins(low, high, most=60):
    """Bin edges for the integers low..high: each bin a whole number of
    values (the fewest that keep to most bins), its edges halfway between
    integers, so that no bin holds one value more than its neighbours.
    Returns the edges and the values a bin holds."""
    width = max(1, -(-(high - low + 1) // most))
    edges = [low - 0.5 + width * k for k in range(-(-(high - low + 1) // width) + 1)]
    return edges, width


def transversal_panels(squares):
    """The groups of the transversal picture, one panel each: (label, the
    transversal counts of its squares), the most common numbers of mates one
    by one and the rest together."""
    by_mates = collections.defaultdict(list)
    for transversals, mates in squares:
        by_mates[mates].append(transversals)
    shown, others = grouped({m: len(v) for m, v in by_mates.items()}, MOST_SERIES)
    panels = [(f"{plural(m, 'mate')} ({plural(len(by_mates[m]), 'square')})", by_mates[m]) for m in shown]
    if others:
        rest = [t for m in others for t in by_mates[m]]
        panels.append((f"{others[0]} to {others[-1]} mates, {len(others)} counts ({plural(len(rest), 'square')})", rest))
    return panels


def plot_transversals(plt, squares, path):
    panels = transversal_panels(squares)
    low = min(t for t, _ in squares)
    high = max(t for t, _ in squares)
    edges, width = integer_bins(low, high)
    # One panel a group, each on its own scale, so that a group of a few
    # squares shows as plainly as one of thousands; a group of fewer than
    # MOST_MARKED squares is marked, each square a tick below its bars.
    fig, axes = plt.subplots(len(panels), 1, sharex=True, squeeze=False, figsize=(8, 1.2 + 1.6 * len(panels)))
    for ax, (label, values) in zip(axes[:, 0], panels):
        ax.hist(values, bins=edges)
        if len(values) < MOST_MARKED:
            ax.plot(values, [0] * len(values), "|", color="black", markersize=12, clip_on=False)
        ax.set_ylabel("squares")
        ax.yaxis.get_major_locator().set_params(integer=True)
        ax.set_title(label, fontsize="small", loc="left")
    axes[-1, 0].set_xlabel(
        "diagonal transversals (" + ("one bar a value" if width == 1 else f"bins of {width} values") + ")"
    )
    fig.suptitle(f"Diagonal transversals of {plural(len(squares), 'DLS', 'DLS')}, by number of mates")
    fig.tight_layout()
    save(fig, path)
    plt.close(fig)


def plot_mates(plt, squares, path):
    per_count = collections.Counter(mates for _, mates in squares)
    counts = sorted(per_count)
    fig, ax = plt.subplots(figsize=(6, 4))
    if len(counts) <= MOST_BARS:
        bars = ax.bar([str(m) for m in counts], [per_count[m] for m in counts])
        ax.bar_label(bars)
    else:
        # Too many counts for a bar each: a histogram of them, in bins of a
        # whole number of counts.
        edges, width = integer_bins(counts[0], counts[-1], MOST_BARS)
        ax.hist(list(per_count.elements()), bins=edges)
        ax.set_xlabel(f"orthogonal diagonal mates (bins of {width} counts)")
    ax.set_yscale("log")
    if len(counts) <= MOST_BARS:
        ax.set_xlabel("orthogonal diagonal mates")
    ax.set_ylabel("squares")
    ax.set_title(f"Squares by number of mates ({plural(len(squares), 'DLS', 'DLS')})")
    fig.tight_layout()
    save(fig, path)
    plt.close(fig)


def save(fig, path):
    """Writes the picture beside path and renames it into place."""
    folder = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix=os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            fig.savefig(f, dpi=100, format=os.path.splitext(path)[1][1:])
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o666 & ~current_umask())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# The most types of component the structures picture draws.
MOST_TYPES = 12
STRUCTURES_HEADER = ["vertices", "edges", "loops", "degrees", "count", "example"]


def read_tsv(path):
    """The rows of a tab-separated file of the graph, its header first."""
    try:
        with open(path, encoding="utf-8") as f:
            return list(csv.reader(f, delimiter="\t"))
    except (OSError, UnicodeDecodeError) as e:
        raise TableError(f"{path}: {getattr(e, 'strerror', None) or 'not UTF-8 text'}") from None


def read_structures(path):
    """The most frequent types of out_structures.tsv, each with its count and
    the classes, edges and loops of its example component (from the graph
    files beside it)."""
    rows = read_tsv(path)
    if not rows or rows[0] != STRUCTURES_HEADER:
        raise TableError(f"{path}, row 1: not the header of out_structures.tsv")
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != 6 or not row[4].isdigit():
            raise TableError(f"{path}, row {number}: not a row of out_structures.tsv")
    types = sorted(rows[1:], key=lambda r: -int(r[4]))[:MOST_TYPES]
    folder = os.path.dirname(path) or "."
    component = {}
    for number, row in enumerate(read_tsv(os.path.join(folder, "out_graph_vertices.tsv"))[1:], start=2):
        if len(row) != 5:
            raise TableError(f"{folder}/out_graph_vertices.tsv, row {number}: not a row of the graph's classes")
        component[row[0]] = row[4]
    members, edges, loops = collections.defaultdict(list), collections.defaultdict(set), set()
    for name, c in component.items():
        members[c].append(name)
    for number, row in enumerate(read_tsv(os.path.join(folder, "out_graph_edges.tsv"))[1:], start=2):
        if len(row) != 3 or row[0] not in component or row[1] not in component:
            raise TableError(f"{folder}/out_graph_edges.tsv, row {number}: not an edge between its classes")
        if row[0] == row[1]:
            loops.add(row[0])
        else:
            edges[component[row[0]]].add(tuple(sorted(row[:2])))
    drawn = []
    for row in types:
        if row[5] not in component:
            raise TableError(f"{path}: the example {row[5][:20]}... is not a class of out_graph_vertices.tsv")
        c = component[row[5]]
        drawn.append((int(row[4]), members[c], sorted(edges[c]), loops))
    return drawn


def plot_types(plt, types, path):
    """Each type's example component on a circle (a class joined to all the
    others in the middle), its count above it."""
    import math

    columns = min(4, len(types))
    rows = (len(types) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(2.2 * columns, 2.4 * rows), squeeze=False)
    for ax in axes.flat:
        ax.axis("off")
    for ax, (count, classes, edges, loops) in zip(axes.flat, types):
        degree = collections.Counter(v for e in edges for v in e)
        centre = max(classes, key=lambda v: degree[v]) if len(classes) > 2 else None
        if centre is not None and degree[centre] != len(classes) - 1:
            centre = None
        ring = [v for v in classes if v != centre]
        at = {v: (math.cos(2 * math.pi * k / len(ring)), math.sin(2 * math.pi * k / len(ring))) for k, v in enumerate(ring)}
        if centre is not None:
            at[centre] = (0.0, 0.0)
        if len(classes) == 1:
            at = {classes[0]: (0.0, 0.0)}
        for a, b in edges:
            ax.plot([at[a][0], at[b][0]], [at[a][1], at[b][1]], color="0.4", linewidth=1, zorder=1)
        for v in classes:
            ax.scatter(*at[v], s=60, color="tab:red" if v in loops else "tab:blue", zorder=2)
        ax.set_xlim(-1.4, 1.4)
        ax.set_ylim(-1.4, 1.4)
        ax.set_aspect("equal")
        ax.set_title(f"{count:,} \u00d7 {plural(len(classes), 'class', 'classes')}", fontsize=9)
    fig.suptitle("The most frequent components of the orthogonality graph", fontsize=10)
    fig.tight_layout()
    save(fig, path)
    plt.close(fig)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("table", help="out_census.tsv written by dravex -co, or out_structures.tsv by -cog")
    parser.add_argument("--prefix", help="where to write the pictures (default: the table without .tsv)")
    parser.add_argument("--format", choices=("png", "svg", "pdf"), default="png", help="the pictures' format")
    args = parser.parse_args(argv)
    prefix = args.prefix or (args.table[:-4] if args.table.endswith(".tsv") else args.table)
    structures = os.path.basename(args.table) == "out_structures.tsv"
    try:
        data = read_structures(args.table) if structures else read_census(args.table)
    except TableError as e:
        print(e, file=sys.stderr)
        return 1
    if not data:
        print(f"{args.table}: no {'component' if structures else 'diagonal Latin square'} to draw", file=sys.stderr)
        return 1
    try:
        import matplotlib
    except ImportError:
        print("plot_census.py needs matplotlib (Debian: python3-matplotlib; run it with /usr/bin/python3)",
              file=sys.stderr)
        return 1
    matplotlib.use("Agg")  # files only: no display needed
    import matplotlib.pyplot as plt

    pictures = (("types", plot_types),) if structures else (("transversals", plot_transversals), ("mates", plot_mates))
    for name, plot in pictures:
        path = f"{prefix}_{name}.{args.format}"
        try:
            plot(plt, data, path)
        except OSError as e:
            print(f"Cannot write {path}: {e.strerror}", file=sys.stderr)
            return 1
        print(f"Written file: {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
