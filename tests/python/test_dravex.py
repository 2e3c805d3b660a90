"""The Python module against the dravex program's own files and independent checks."""

import _thread
import ast
import os
import sqlite3
import subprocess
import threading
import time

import numpy as np
import pytest

import dravex

DATA = os.environ["DRAVEX_TEST_DATA"]
DRAVEX_BIN = os.environ["DRAVEX_BIN"]


def data(name):
    return os.path.join(DATA, name)


def text_blocks(squares):
    """The program's text blocks of squares, composed here."""
    out = []
    for s in squares:
        rows = np.asarray(s).reshape(10, 10)
        out.append("".join(" ".join(str(x) for x in row) + "\r\n" for row in rows) + "\r\n")
    return "".join(out)


def digits(s):
    return "".join(str(x) for x in np.asarray(s).reshape(100))


@pytest.fixture(scope="module")
def fixture_run(tmp_path_factory):
    """dravex -co on the fixture: its folder and its squares in file order."""
    folder = tmp_path_factory.mktemp("census")
    squares = dravex.read_database(data("odls_fixture.txt"))
    dravex.write_database(str(folder / "db.txt"), squares)
    subprocess.run([DRAVEX_BIN, "-co", "db.txt"], cwd=folder, check=True, capture_output=True)
    return folder, squares


def test_read_and_write_database_keep_file_order_and_the_programs_blocks(tmp_path):
    with open(data("oeis_examples.txt")) as f:
        lines = f.read().split()
    text = lines[1] + "\n" + lines[0] + "\n" + lines[1] + "\n"
    (tmp_path / "db.txt").write_text(text)
    squares = dravex.read_database(str(tmp_path / "db.txt"))
    assert squares.shape == (3, 10, 10) and squares.dtype == np.uint8
    assert [digits(s) for s in squares] == [lines[1], lines[0], lines[1]]
    dravex.write_database(str(tmp_path / "out.txt"), squares)
    assert (tmp_path / "out.txt").read_bytes() == text_blocks(squares).encode()
    with pytest.raises(OSError):
        dravex.read_database(str(tmp_path / "missing.txt"))
    with pytest.raises(OSError):
        dravex.write_database(str(tmp_path / "no" / "such" / "folder.txt"), squares)


def test_mates_forms_and_transversals_are_those_of_the_programs_files(fixture_run):
    folder, squares = fixture_run
    ordered = sorted({digits(s): s for s in squares}.items())
    ortogon, forms = [], set()
    for _, s in ordered:
        mates = dravex.mates(s)
        ortogon.append("DLK(%d):\r\n" % len(mates) + text_blocks([s]))
        for k, m in enumerate(mates):
            ortogon.append("mate#%d\r\n" % (k + 1) + text_blocks([m]))
            forms.add(digits(dravex.main_class_form(m)))
    assert "".join(ortogon).encode() == (folder / "out_ortogon.txt").read_bytes()
    assert (folder / "out_ortogon.txt").read_bytes() == open(data("odls_fixture.out_ortogon.txt"), "rb").read()
    assert text_blocks([np.array([int(c) for c in f]) for f in sorted(forms)]).encode() == (
        folder / "out_kf_mates.txt").read_bytes()
    # Transversals: as many as the table says, each a diagonal transversal.
    table = (folder / "out_census.tsv").read_text().splitlines()[1:]
    for row, (_, s) in zip(table, ordered):
        found = dravex.transversals(s)
        assert found.shape == (int(row.split("\t")[3]), 10)
        grid = np.asarray(s).reshape(10, 10)
        for t in found[:20]:
            assert sorted(t) == list(range(10))
            assert sorted(grid[range(10), t]) == list(range(10))
            assert sum(t[r] == r for r in range(10)) == 1 and sum(t[r] == 9 - r for r in range(10)) == 1


def test_census_gives_the_programs_table(fixture_run):
    folder, squares = fixture_run
    result = dravex.census(squares, threads=2)
    assert result["forms"].shape[1:] == (10, 10)
    assert text_blocks(result["forms"]).encode() == (folder / "out_kf_mates.txt").read_bytes()
    rows = {r.split("\t")[1]: r.split("\t") for r in (folder / "out_census.tsv").read_text().splitlines()[1:]}
    for i, s in enumerate(squares):
        row = rows[digits(s)]
        assert result["dls"][i] == (row[2] == "1")
        assert result["transversals"][i] == int(row[3])
        assert result["mates"][i] == int(row[4])
        assert result["best_mate_pair"][i] == (int(row[5]) if row[5] else -1)
        assert [int(x) + 1 for x in result["mate_forms"][i]] == ([int(x) for x in row[6].split(",")] if row[6] else [])
    # Not a DLS: counted as such.
    cyclic = np.array([[(r + c) % 10 for c in range(10)] for r in range(10)])
    lone = dravex.census(np.array([cyclic]))
    assert not lone["dls"][0] and lone["transversals"][0] == -1 and lone["best_mate_pair"][0] == -1


def test_dls_form_is_the_form_dravex_f_writes(tmp_path):
    squares = dravex.read_database(data("random_dls_2k.txt"))[:30]
    dravex.write_database(str(tmp_path / "db.txt"), squares)
    subprocess.run([DRAVEX_BIN, "-fw", "db.txt"], cwd=tmp_path, check=True, capture_output=True)
    forms = sorted({digits(dravex.dls_form(s)) for s in squares})
    assert [digits(s) for s in dravex.read_database(str(tmp_path / "db.txt"))] == forms


def test_every_kind_of_bad_square_is_a_value_error():
    good = dravex.read_database(data("oeis_examples.txt"))[0]
    cyclic = [[(r + c) % 10 for c in range(10)] for r in range(10)]
    not_latin = good.copy()
    not_latin[0, 0], not_latin[0, 1] = not_latin[0, 1], not_latin[0, 1]
    out_of_range = good.copy().astype(int)
    out_of_range[3, 4] = 10
    cases = [
        ("123", "100 digits"),
        (list(range(99)), "shape"),
        (np.zeros((9, 10)), "shape"),
        ("x" * 100, "not a digit"),
        (out_of_range, "symbol 10 at row 3, column 4 is out of range"),
        (not_latin, "not a Latin square"),
    ]
    for bad, words in cases:
        for f in (dravex.mates, dravex.transversals, dravex.dls_form, dravex.main_class_form):
            with pytest.raises(ValueError, match=words):
                f(bad)
    # A Latin square that is not diagonal: fine where Latin is enough.
    for f in (dravex.mates, dravex.transversals, dravex.dls_form):
        with pytest.raises(ValueError, match="not a diagonal Latin square"):
            f(cyclic)
    assert dravex.main_class_form(cyclic).shape == (10, 10)
    assert dravex.is_latin(cyclic) and not dravex.is_dls(cyclic)
    # Every form a square may take.
    as_text = digits(good)
    for form in (as_text, list(good.reshape(100)), good.tolist(), good, good.reshape(100)):
        assert dravex.is_dls(form)
        assert (dravex.dls_form(form) == dravex.dls_form(as_text)).all()


class Interrupt:
    """Ctrl-C on the main thread after delay seconds, remembering when it came:
    the time a stop takes is measured from the signal, not from the start,
    so that a loaded machine that fires the timer late does not fail it."""

    def __init__(self, delay):
        self.at = None
        self.timer = threading.Timer(delay, self.fire)
        self.timer.start()

    def fire(self):
        self.at = time.monotonic()
        _thread.interrupt_main()

    def taken(self):
        """Seconds from the signal to now."""
        self.timer.join()
        return time.monotonic() - self.at


def test_ctrl_c_stops_the_census_within_a_second():
    brown = dravex.read_database(data("brown_dls_2k.txt"))
    # Transposed and relabelled copies: some 20 seconds of census here.
    squares = np.concatenate([brown, brown.transpose(0, 2, 1)] + [(brown + k) % 10 for k in range(1, 10)])
    calls = []
    interrupt = Interrupt(0.5)
    with pytest.raises(KeyboardInterrupt):
        dravex.census(squares, threads=2, progress=lambda done, total: calls.append((done, total)))
    # The census looks for signals every 50 ms; its workers then finish the
    # squares they hold, milliseconds each.
    assert interrupt.taken() < 1.0
    assert all(total == len(squares) for _, total in calls)


def test_census_progress_counts_the_squares_given_and_ends_at_their_number():
    brown = dravex.read_database(data("brown_dls_2k.txt"))[:300]
    # Squares given twice count twice, as the result holds them.
    squares = np.concatenate([brown, brown[:100]])
    calls = []
    result = dravex.census(squares, threads=2, progress=lambda done, total: calls.append((done, total)))
    assert len(result["mates"]) == len(squares)
    assert calls[-1] == (len(squares), len(squares))
    assert all(total == len(squares) for _, total in calls)
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)


def test_a_census_stopped_with_a_journal_resumes_from_it(tmp_path):
    brown = dravex.read_database(data("brown_dls_2k.txt"))
    squares = np.concatenate([brown, brown.transpose(0, 2, 1), (brown + 1) % 10])
    journal = tmp_path / "census.journal"

    class Enough(Exception):
        pass

    def stop_at_first_progress(done, total):
        raise Enough()

    with pytest.raises(Enough):
        dravex.census(squares, threads=2, progress=stop_at_first_progress, journal=journal)
    assert journal.stat().st_size > 200, "the squares done are in the journal"
    calls = []
    resumed = dravex.census(squares, threads=2, journal=str(journal), progress=lambda d, t: calls.append(d))
    fresh = dravex.census(squares, threads=2)
    for column in ("dls", "transversals", "mates", "best_mate_pair", "forms"):
        assert (resumed[column] == fresh[column]).all(), column
    assert all((a == b).all() for a, b in zip(resumed["mate_forms"], fresh["mate_forms"]))
    assert not journal.exists(), "a complete census needs its journal no more"
    assert calls[0] > 0, "the squares from the journal count as done from the start"
    # A journal that cannot be kept is the OSError its cause raises in
    # Python: a missing folder is FileNotFoundError, not PermissionError.
    with pytest.raises(FileNotFoundError):
        dravex.census(squares[:10], journal=tmp_path / "no" / "such" / "folder" / "j")
    (tmp_path / "afile").write_text("notes")
    with pytest.raises(NotADirectoryError):
        dravex.census(squares[:10], journal=tmp_path / "afile" / "j")


def test_a_census_with_a_store_takes_what_it_holds_and_shares_it_with_dravex(tmp_path):
    fixture = dravex.read_database(data("odls_fixture.txt"))
    store = tmp_path / "s.sqlite"
    first = dravex.census(fixture[:100], store=store)
    found = dravex.lookup(store, fixture)
    assert found["known"][:100].all() and not found["known"][100:].any()
    assert (found["transversals"][:100] == first["transversals"]).all()
    assert (found["mates"][:100] == first["mates"]).all()
    for mates, square in zip(found["mate_squares"][:100], fixture[:100]):
        assert all(dravex.is_dls(m) and dravex.are_orthogonal(m, square) for m in mates)
    # The grown set: the first hundred come from the store, and the result
    # is a fresh census's.
    grown = dravex.census(fixture, store=str(store))
    fresh = dravex.census(fixture)
    for column in ("dls", "transversals", "mates", "best_mate_pair", "forms"):
        assert (grown[column] == fresh[column]).all(), column
    # A count the store holds is taken as it is (only mates are checked):
    # one changed there shows in the census.
    with sqlite3.connect(store) as db:
        db.execute("update results set transversals = transversals + 1 where key = ?",
                   (bytes(int(a) * 16 + int(b) for a, b in zip(fixture[0].ravel()[::2], fixture[0].ravel()[1::2])),))
    assert dravex.census(fixture[:1], store=store)["transversals"][0] == fresh["transversals"][0] + 1
    with sqlite3.connect(store) as db:
        db.execute("update results set transversals = transversals - 1 where key = ?",
                   (bytes(int(a) * 16 + int(b) for a, b in zip(fixture[0].ravel()[::2], fixture[0].ravel()[1::2])),))
    # The program reads the same store: it takes every square from it.
    (tmp_path / "db.txt").write_text("".join("".join(map(str, s.ravel())) + "\n" for s in fixture))
    run = subprocess.run([DRAVEX_BIN, "-co", "-d", str(tmp_path / "out"), "--store", str(store),
                          str(tmp_path / "db.txt")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "146 from the store" in run.stderr
    # What is not a store is refused.
    (tmp_path / "notes.txt").write_text("notes")
    with pytest.raises(OSError):
        dravex.census(fixture[:3], store=tmp_path / "notes.txt")
    with pytest.raises(OSError):
        dravex.lookup(tmp_path / "notes.txt", fixture[:3])
    assert (tmp_path / "notes.txt").read_text() == "notes"


def test_functions_of_one_square_take_an_array_of_them_square_by_square():
    brown = dravex.read_database(data("brown_dls_2k.txt"))[:40]
    cyclic = np.array([[(r + c) % 10 for c in range(10)] for r in range(10)], dtype=np.uint8)
    latin = np.concatenate([brown, cyclic[None]])  # Latin, the last one not diagonal
    mixed = np.concatenate([latin, np.zeros((1, 10, 10), dtype=np.int64)])
    for name, squares in [("is_latin", mixed), ("is_dls", mixed), ("main_class_form", latin),
                          ("dls_form", brown), ("transversal_count", brown)]:
        f = getattr(dravex, name)
        many = f(squares)
        one_by_one = np.array([f(s) for s in squares])
        assert many.shape == one_by_one.shape, name
        assert (many == one_by_one).all(), name
    assert dravex.is_latin(mixed).tolist() == [True] * 41 + [False]
    assert dravex.is_dls(mixed).tolist() == [True] * 40 + [False, False]
    assert dravex.transversal_count(brown).tolist() == [len(dravex.transversals(s)) for s in brown]
    assert dravex.is_dls(np.zeros((0, 10, 10), dtype=np.uint8)).shape == (0,)
    # A square the function refuses is named by its index.
    with pytest.raises(ValueError, match=r"^square 40: "):
        dravex.dls_form(latin)
    with pytest.raises(ValueError, match=r"^square 41: "):
        dravex.main_class_form(mixed)


def test_the_type_stubs_name_every_function_with_its_parameters():
    stubs = ast.parse(open(os.path.join(os.path.dirname(__file__), "..", "..", "python", "dravex.pyi")).read())
    declared = {f.name: [a.arg for a in f.args.args] for f in stubs.body if isinstance(f, ast.FunctionDef)}
    public = sorted(name for name in dir(dravex) if not name.startswith("_"))
    assert sorted(declared) == public
    for name in public:
        # pybind11's signature line: name(a: type, b: type = ...) -> type
        signature = getattr(dravex, name).__doc__.split("\n")[0]
        inside = signature[signature.index("(") + 1 : signature.rindex(")")]
        parameters = [p.split(":")[0].strip() for p in inside.split(",") if p.strip()]
        assert declared[name] == parameters, name


def test_every_function_describes_each_of_its_parameters():
    # pybind11 puts the signature on the first line; the description below
    # it must say what each parameter is.
    functions = [name for name in dir(dravex) if not name.startswith("_")]
    assert {"census", "mates", "transversals", "main_class_form", "dls_form", "read_database"} <= set(functions)
    for name in functions:
        signature, _, description = getattr(dravex, name).__doc__.partition("\n")
        parameters = [p.split(":")[0].strip() for p in signature[signature.index("(") + 1 : signature.index(")")].split(",")]
        body = description.split("\n\n", 2)[-1]
        assert len(body.split()) >= 8, name
        for parameter in filter(None, parameters):
            assert parameter in body, (name, parameter)
        # The signature once: pybind11's, not a second one written by hand.
        assert getattr(dravex, name).__doc__.count(name + "(") == 1, name


def test_version_is_the_programs():
    out = subprocess.run([DRAVEX_BIN, "--version"], check=True, capture_output=True, text=True).stdout
    assert out == "dravex " + dravex.__version__ + "\n"


def test_only_integer_symbols_are_squares():
    good = dravex.read_database(data("oeis_examples.txt"))[0]
    as_list = good.tolist()
    with_float = [row[:] for row in as_list]
    with_float[2][3] = 4.0
    with_bool = [row[:] for row in as_list]
    with_bool[0][0] = bool(with_bool[0][0])
    for bad in (
        good + 0.7,
        good.astype(float),
        good.astype(complex),
        good.astype(bool),
        np.ma.masked_array(good, mask=np.zeros_like(good)),
        with_float,
        with_bool,
    ):
        for f in (dravex.is_dls, dravex.is_latin, dravex.mates, dravex.dls_form):
            with pytest.raises(TypeError):
                f(bad)
    with pytest.raises(TypeError):
        dravex.census(np.stack([good, good]).astype(float))
    # An unsigned symbol out of range is told as it is.
    huge = good.astype(np.uint64)
    huge[3, 4] = np.iinfo(np.uint64).max
    with pytest.raises(ValueError, match="symbol 18446744073709551615 at row 3, column 4 is out of range"):
        dravex.is_dls(huge)
    with pytest.raises(ValueError, match="symbol 18446744073709551615 at row 3, column 4"):
        dravex.census(np.stack([good.astype(np.uint64), huge]))
    # Integers of every width, Python's and numpy's, are squares.
    for fine in (good.astype(np.int16), good.astype(np.uint64), [np.int8(x) for x in good.reshape(100)], as_list):
        assert dravex.is_dls(fine)


def test_threads_are_taken_as_dravex_j_takes_them():
    squares = dravex.read_database(data("oeis_examples.txt"))
    for bad, error in ((2**32, ValueError), (0, ValueError), (-1, ValueError), (4097, ValueError),
                       ("2", TypeError), (2.0, TypeError), (True, TypeError)):
        with pytest.raises(error, match="threads"):
            dravex.census(squares, threads=bad)
    assert dravex.census(squares, threads=4096)["dls"].all()


def test_write_database_keeps_permissions_links_and_owner(tmp_path):
    squares = dravex.read_database(data("oeis_examples.txt"))
    target = tmp_path / "target.txt"
    target.write_text("old\n")
    os.chmod(target, 0o600)
    link = tmp_path / "link.txt"
    link.symlink_to("target.txt")
    dravex.write_database(str(link), squares)
    assert link.is_symlink() and os.readlink(link) == "target.txt"
    assert target.read_bytes() == text_blocks(squares).encode()
    assert os.stat(target).st_mode & 0o7777 == 0o600
    if os.geteuid() == 0:
        os.chown(target, 65534, 65534)
        dravex.write_database(str(target), squares[:1])
        assert (os.stat(target).st_uid, os.stat(target).st_gid) == (65534, 65534)
    (tmp_path / "dangling.txt").symlink_to("nowhere/at/all.txt")
    for bad in ("dangling.txt", "."):
        with pytest.raises(OSError):
            dravex.write_database(str(tmp_path / bad), squares)
    assert sorted(os.listdir(tmp_path)) == ["dangling.txt", "link.txt", "target.txt"]


def test_ctrl_c_stops_reading_an_endless_file_and_converting_many_squares():
    interrupt = Interrupt(0.3)
    with pytest.raises(KeyboardInterrupt):
        dravex.read_database("/dev/zero")
    assert interrupt.taken() < 1.0
    # A long list of squares, each its own array: its conversion alone
    # takes seconds.
    brown = dravex.read_database(data("brown_dls_2k.txt"))
    many = [brown[i % len(brown)] for i in range(1000000)]
    interrupt = Interrupt(0.3)
    with pytest.raises(KeyboardInterrupt):
        dravex.census(many, threads=1)
    assert interrupt.taken() < 1.0


def test_paths_arrays_and_orthogonality_as_numpy_users_expect(tmp_path, fixture_run):
    folder, squares = fixture_run
    # pathlib paths wherever a path is taken, and bytes as os.fsencode gives
    # them (a file named as decoded, not "b'...'").
    path = tmp_path / "copy.txt"
    dravex.write_database(path, squares[:5])
    assert (dravex.read_database(path) == squares[:5]).all()
    dravex.write_database(os.fsencode(tmp_path / "bytes.txt"), squares[:3])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bytes.txt", "copy.txt"]
    assert (dravex.read_database(os.fsencode(tmp_path / "bytes.txt")) == squares[:3]).all()
    with pytest.raises(TypeError):
        dravex.write_database(7, squares[:3])
    # A census of (N, 100) rows is that of the (N, 10, 10) squares.
    flat = dravex.census(squares[:12].reshape(12, 100), threads=1)
    whole = dravex.census(squares[:12], threads=1)
    assert (flat["transversals"] == whole["transversals"]).all()
    assert (flat["forms"] == whole["forms"]).all()
    with pytest.raises(ValueError):
        dravex.census(squares[:12].reshape(12, 50, 2))
    # Orthogonal exactly when the 100 pairs, counted here, are distinct.
    for s in squares[:20]:
        for m in dravex.mates(s):
            assert dravex.are_orthogonal(s, m)
            assert len(set(zip(s.reshape(100), m.reshape(100)))) == 100
        assert not dravex.are_orthogonal(s, s)
        assert dravex.are_orthogonal(s.reshape(100), s.T) == (len(set(zip(s.reshape(100), s.T.reshape(100)))) == 100)


def test_the_mates_classes_and_the_graph_are_those_of_dravex_g(tmp_path):
    # The fixture's squares with mates: census's mate_classes are the
    # mates' DLS forms; the graph, closed or not, is the one dravex writes
    # into its graph files, and the closed one is symmetric.
    squares = dravex.read_database(data("odls_fixture.txt"))
    result = dravex.census(squares, threads=2)
    for i in range(len(squares)):
        mates = dravex.mates(squares[i])
        if len(mates):
            assert [digits(result["classes"][k]) for k in result["mate_classes"][i]] == [
                digits(f) for f in dravex.dls_form(mates)
            ]
    with_mates = squares[result["mates"] > 0]
    dravex.write_database(str(tmp_path / "db.txt"), with_mates)
    for closure, options in ((False, ["-cog"]), (True, ["-c", "--closure", "-o"])):
        out = tmp_path / ("closed" if closure else "open")
        subprocess.run([DRAVEX_BIN, *options, "-d", str(out), "db.txt"], cwd=tmp_path, check=True, capture_output=True)
        g = dravex.orthogonality_graph(with_mates, closure=closure, threads=2)
        names = [digits(c) for c in g["classes"]]
        vertices = ["class\tin_database\ttransversals\tmates\tcomponent"]
        for k, name in enumerate(names):
            t, m = g["transversals"][k], g["mates"][k]
            vertices.append(
                f"{name}\t{int(g['in_database'][k])}\t{'' if t < 0 else t}\t{'' if m < 0 else m}\t{g['component'][k]}"
            )
        assert "\n".join(vertices) + "\n" == (out / "out_graph_vertices.tsv").read_text()
        classes = ["class\tautomorphisms\tclass_size\tself_orthogonal\textended_self_orthogonal\tall_transversals"]
        for k, name in enumerate(names):
            e = g["extended_self_orthogonal"][k]
            classes.append(
                f"{name}\t{g['automorphisms'][k]}\t{g['class_size'][k]}\t{int(g['self_orthogonal'][k])}"
                f"\t{'' if e < 0 else e}\t{g['all_transversals'][k]}"
            )
        assert "\n".join(classes) + "\n" == (out / "out_classes.tsv").read_text()
        triples = ["class\tmate_a\tmate_b\tpairs"]
        for k, (a, b), p in zip(g["triples"], g["triple_mates"], g["triple_pairs"]):
            triples.append(f"{names[k]}\t{digits(a)}\t{digits(b)}\t{p}")
        assert len(triples) > 1
        assert "\n".join(triples) + "\n" == (out / "out_triples.tsv").read_text()
        edges = ["class_a\tclass_b\tmates"]
        edges += [f"{names[a]}\t{names[b]}\t{m}" for (a, b), m in zip(g["edges"], g["edge_mates"])]
        assert "\n".join(edges) + "\n" == (out / "out_graph_edges.tsv").read_text()
        assert g["rounds"] == (2 if closure else 1)
        if closure:
            pairs = {(int(a), int(b)) for a, b in g["edges"]}
            assert all((b, a) in pairs for a, b in pairs)


def test_class_info_gives_every_square_the_row_of_its_class():
    # The fixture and the OEIS examples, transformed: each square's facts
    # are its class's row of out_classes.tsv (as the closed graph of the
    # squares gives them), whichever square of the class is given.
    squares = np.concatenate(
        [dravex.read_database(data("odls_fixture.txt"))[::7], dravex.read_database(data("oeis_examples.txt"))]
    )
    images = np.ascontiguousarray(np.transpose(squares, (0, 2, 1))[:, ::-1, :])  # still DLS, same classes
    info = dravex.class_info(images, threads=2)
    assert info["classes"].shape == squares.shape
    assert [digits(f) for f in info["classes"]] == [digits(f) for f in dravex.dls_form(squares)]
    g = dravex.orthogonality_graph(squares, threads=2)
    row = {digits(c): k for k, c in enumerate(g["classes"])}
    for i in range(len(squares)):
        k = row[digits(info["classes"][i])]
        assert info["automorphisms"][i] == g["automorphisms"][k]
        assert info["class_size"][i] * info["automorphisms"][i] == 15360
        assert info["self_orthogonal"][i] == g["self_orthogonal"][k]
        assert int(info["extended_self_orthogonal"][i]) == g["extended_self_orthogonal"][k]
        assert info["all_transversals"][i] == g["all_transversals"][k]
    # The first OEIS example is orthogonal to its own transpose.
    assert info["self_orthogonal"][-2] and info["extended_self_orthogonal"][-2]
    with pytest.raises(ValueError, match="square 1"):
        dravex.class_info(np.stack([squares[0], np.zeros((10, 10), np.uint8)]))


def test_a_closure_with_switches_is_the_one_dravex_switch_writes(tmp_path):
    squares = dravex.read_database(data("odls_fixture.txt"))
    with_mates = squares[dravex.census(squares, threads=2)["mates"] > 0][:12]
    dravex.write_database(str(tmp_path / "db.txt"), with_mates)
    out = tmp_path / "out"
    subprocess.run(
        [DRAVEX_BIN, "-c", "--closure=2", "--switch=row,symbol", "-o", "--no-store", "-d", str(out), "db.txt"],
        cwd=tmp_path,
        check=True,
        capture_output=True,
    )
    g = dravex.orthogonality_graph(with_mates, closure=True, rounds=2, switch="row,symbol", threads=2)
    names = [digits(c) for c in g["classes"]]
    rows = (out / "out_graph_vertices.tsv").read_text().splitlines()
    assert rows[0].endswith("\treached_by")
    assert [r.split("\t")[-1] for r in rows[1:]] == g["reached_by"]
    assert "switch" in g["reached_by"]
    switches = ["class_a\tclass_b\tswitches"]
    switches += [f"{names[a]}\t{names[b]}\t{n}" for (a, b), n in zip(g["switches"], g["switch_counts"])]
    assert "\n".join(switches) + "\n" == (out / "out_graph_switches.tsv").read_text()
    with pytest.raises(ValueError, match="row,column,symbol"):
        dravex.orthogonality_graph(with_mates, closure=True, switch="rows")


def test_functions_of_one_square_take_lists_and_broadcast_as_numpy_does():
    # Each function of one square on a list of squares, in every form a
    # square may take, gives what a loop of single calls gives.
    squares = dravex.read_database(data("odls_fixture.txt"))[:6]
    as_lists = [s.tolist() for s in squares]  # ten rows each
    as_text = ["".join(str(x) for x in s.ravel()) for s in squares]
    for f in (dravex.is_latin, dravex.is_dls, dravex.transversal_count, dravex.dls_form, dravex.main_class_form):
        singles = [f(s) for s in squares]
        for many in (squares, as_lists, as_text, list(squares), squares.reshape(6, 100)):
            got = f(many)
            assert len(got) == 6
            for g, s in zip(got, singles):
                assert np.array_equal(g, s), f.__name__
        # One square as ten rows stays one square.
        assert np.array_equal(f(as_lists[0]), singles[0])
    assert len(dravex.is_dls([])) == 0
    # are_orthogonal: one with many, many with as many; never N with M.
    mates = dravex.mates(squares[np.argmax(dravex.census(squares)["mates"])])
    s = squares[np.argmax(dravex.census(squares)["mates"])]
    stack = np.concatenate([mates, squares])
    expected = [dravex.are_orthogonal(s, t) for t in stack]
    assert list(dravex.are_orthogonal(s, stack)) == expected
    assert list(dravex.are_orthogonal(stack, s)) == expected
    assert list(dravex.are_orthogonal(list(stack), [s] * len(stack))) == expected
    assert any(expected) and not all(expected)
    with pytest.raises(ValueError, match="one square against many"):
        dravex.are_orthogonal(stack, stack[:2])


def test_integer_arguments_take_any_integer_type():
    squares = dravex.read_database(data("odls_fixture.txt"))[:4]
    expected = dravex.census(squares, threads=2)["mates"]
    for threads in (np.int64(2), np.uint8(2), np.intc(2)):
        assert list(dravex.census(squares, threads=threads)["mates"]) == list(expected)
    for wrong in (True, np.bool_(True), 2.0, "2"):
        with pytest.raises(TypeError, match="threads is an int"):
            dravex.census(squares, threads=wrong)
    g = dravex.orthogonality_graph(squares, closure=True, rounds=np.int32(1), threads=np.int64(1))
    assert g["rounds"] == 1


def test_the_readmes_networkx_recipe_gives_the_graphml_graph(tmp_path):
    nx = pytest.importorskip("networkx")
    squares = dravex.read_database(data("odls_fixture.txt"))
    dravex.write_database(str(tmp_path / "db.txt"), squares)
    subprocess.run([DRAVEX_BIN, "-cog", "--no-store", "db.txt"], cwd=tmp_path, check=True, capture_output=True)
    g = dravex.orthogonality_graph(squares, threads=2)
    G = nx.DiGraph()
    G.add_nodes_from(g["names"])
    G.add_edges_from(
        (g["names"][a], g["names"][b], {"mates": m}) for (a, b), m in zip(g["edges"].tolist(), g["edge_mates"].tolist())
    )
    H = nx.read_graphml(str(tmp_path / "out_graph.graphml"))
    assert sorted(G.nodes) == sorted(H.nodes)
    assert sorted(G.edges(data="mates")) == sorted(H.edges(data="mates"))
    assert nx.number_weakly_connected_components(G) == nx.number_weakly_connected_components(H)
    assert g["names"] == [digits(c) for c in g["classes"]]
