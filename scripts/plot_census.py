#!/usr/bin/env python3
"""Draws a dravex census table (out_census.tsv) as two PNG pictures.

    plot_census.py out_census.tsv [--prefix PREFIX]

PREFIX_transversals.png: the distribution of the number of diagonal
transversals of the database's diagonal Latin squares, one stacked series
per number of mates.  PREFIX_mates.png: the number of squares with each
number of mates.  PREFIX defaults to the table's path without ".tsv".
Needs Python 3 and matplotlib (Debian: python3-matplotlib).
"""

import argparse
import collections
import csv
import sys

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402


def read_census(path):
    """The (transversals, mates) of every DLS row of the table."""
    with open(path, newline="") as f:
        rows = csv.DictReader(f, delimiter="\t")
        return [(int(r["transversals"]), int(r["mates"])) for r in rows if r["dls"] == "1"]


def plot_transversals(squares, path):
    by_mates = collections.defaultdict(list)
    for transversals, mates in squares:
        by_mates[mates].append(transversals)
    counts = sorted(by_mates)
    low = min(t for t, _ in squares)
    high = max(t for t, _ in squares)
    bins = min(60, max(1, high - low + 1))
    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.hist([by_mates[m] for m in counts], bins=bins, range=(low, high + 1), stacked=True,
            label=[f"{m} mates ({len(by_mates[m])} squares)" for m in counts])
    ax.set_xlabel("diagonal transversals")
    ax.set_ylabel("squares")
    ax.set_title(f"Diagonal transversals of {len(squares)} DLS, by number of mates")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def plot_mates(squares, path):
    per_count = collections.Counter(mates for _, mates in squares)
    counts = sorted(per_count)
    fig, ax = plt.subplots(figsize=(6, 4))
    bars = ax.bar([str(m) for m in counts], [per_count[m] for m in counts])
    ax.bar_label(bars)
    ax.set_yscale("log")
    ax.set_xlabel("orthogonal diagonal mates")
    ax.set_ylabel("squares")
    ax.set_title(f"Squares by number of mates ({len(squares)} DLS)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("table", help="out_census.tsv written by dravex -co")
    parser.add_argument("--prefix", help="where to write the pictures (default: the table without .tsv)")
    args = parser.parse_args(argv)
    prefix = args.prefix or (args.table[:-4] if args.table.endswith(".tsv") else args.table)
    squares = read_census(args.table)
    if not squares:
        print(f"{args.table}: no diagonal Latin square to draw", file=sys.stderr)
        return 1
    for name, plot in (("transversals", plot_transversals), ("mates", plot_mates)):
        path = f"{prefix}_{name}.png"
        plot(squares, path)
        print(f"Written file: {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
