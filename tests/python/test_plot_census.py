"""scripts/plot_census.py through the numbers it draws: bins of a whole
number of integer values, every group of squares in a panel of its own."""

import collections
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import plot_census  # noqa: E402

DATA = os.environ["DRAVEX_TEST_DATA"]


@pytest.mark.parametrize("low,high,most", [(59, 136, 60), (0, 10, 60), (84, 84, 60), (64, 722, 60), (0, 1000, 40)])
def test_bins_hold_a_whole_number_of_integer_values_each(low, high, most):
    edges, width = plot_census.integer_bins(low, high, most)
    assert len(edges) - 1 <= most
    held = collections.Counter()
    for value in range(low, high + 1):
        bins = [k for k in range(len(edges) - 1) if edges[k] < value < edges[k + 1]]
        assert len(bins) == 1, value  # no value on an edge, none outside
        held[bins[0]] += 1
    # Every bin but the last holds width values; the last no more.
    assert all(held[k] == width for k in range(len(edges) - 2))
    assert 1 <= held[len(edges) - 2] <= width
    assert all(e % 1 == 0.5 for e in edges)


def test_every_group_has_a_panel_and_every_square_is_drawn(tmp_path):
    # The fixture's census: 80 squares with 0 mates, 51 with 2, 14 with 4,
    # 1 with 6; the one with 6 is a group of its own, not a sliver.
    subprocess.run(
        [os.environ["DRAVEX_BIN"], "-co", "--no-store", os.path.join(DATA, "odls_fixture.txt")],
        cwd=tmp_path,
        check=True,
        capture_output=True,
    )
    squares = plot_census.read_census(str(tmp_path / "out_census.tsv"))
    panels = plot_census.transversal_panels(squares)
    assert [label for label, _ in panels] == [
        "0 mates (80 squares)",
        "2 mates (51 squares)",
        "4 mates (14 squares)",
        "6 mates (1 square)",
    ]
    assert sorted(t for _, values in panels for t in values) == sorted(t for t, _ in squares)
    pytest.importorskip("matplotlib")
    result = subprocess.run(
        [sys.executable, plot_census.__file__, str(tmp_path / "out_census.tsv")], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out_census_transversals.png").stat().st_size > 1000
