// The Python module dravex: the library interface (include/dravex/api.h)
// for notebooks, squares in and out as numpy arrays.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "dravex/api.h"

namespace py = pybind11;

namespace {

using dravex::Square;

// Python's TypeError, which pybind11 raises from this exception.
[[noreturn]] void type_error(const std::string& what) { throw py::type_error(what); }

// A whole number from 1 to most, or 0 for None: TypeError for anything
// that is not an integer by Python's index protocol (an int, a numpy
// integer; a bool is not one), ValueError out of range.
uint64_t whole_number(const py::object& value, const char* name, long long most) {
  // None becomes 0, which Census_options and Graph_options read as "no bound" or "all cores". An
  // explicit 0 from the caller cannot be mistaken for it: it goes on to the range test below and
  // is refused there.
  if (value.is_none()) return 0;
  // Looked up once, at the first call that gets past None, and kept. PyBool_Check knows Python's
  // own bool alone, so numpy's separate bool type needs this second test.
  static const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
  // The bool tests come first because Python's bool is a subclass of int: True would pass
  // PyIndex_Check and be taken as 1 thread. A float such as 4.0 has no index protocol and falls to
  // the last test.
  if (PyBool_Check(value.ptr()) || py::isinstance(value, numpy_bool) || !PyIndex_Check(value.ptr()))
    type_error(std::string(name) + " is an int, not " +
               py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  // PyNumber_Index returns a new reference, so steal takes it over without counting it again. It
  // is null when the object's own __index__ raised, and that Python exception is then passed on as
  // it is.
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  // The call gives -1 both for the number -1 and for one too large for a long long; the second
  // case also sets OverflowError.
  const long long n = PyLong_AsLongLong(index.ptr());
  // The pending OverflowError is dropped because n, being -1, fails the range test just below. So
  // 2**70 ends as the same ValueError as -5, and no stale Python error stays set behind the one
  // thrown.
  if (n == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
  // The upper bound is told only where it is a real limit: threads = 5000 gives "threads is from 1
  // to 4096", while rounds = 0, whose bound is INT64_MAX, gives "rounds is from 1".
  if (n < 1 || n > most)
    throw py::value_error(std::string(name) + " is from 1" +
                          (most == INT64_MAX ? "" : " to " + std::to_string(most)));
  // n is at least 1 here, so the change to unsigned keeps its value.
  return static_cast<uint64_t>(n);
}

// Workers as dravex -j takes them: 1 to 4096; 0 (all usable cores) for None.
uint32_t workers_of(const py::object& threads) {
  // The bound of 4096 is what lets the 64-bit result fit 32 bits; a larger bound here must still
  // fit uint32_t.
  return static_cast<uint32_t>(whole_number(threads, "threads", 4096));
}

// A pending signal (Ctrl-C) stops a long call: asked on the calling thread
// with the interpreter's lock taken back.
std::function<bool()> stop_on_signal() {
  // The callback stops a call by throwing, not by its return value, which is false whenever it
  // returns. The library rethrows what a callback throws, so the handler's own exception
  // (KeyboardInterrupt for Ctrl-C) reaches Python, and the callers below need not look at the
  // stopped flag of their results.
  return [] {
    // The callers start the library inside a gil_scoped_release, so the lock must be held again
    // before the Python API is touched. It is given back when the lambda ends, by return or by
    // throw.
    py::gil_scoped_acquire acquire;
    // PyErr_CheckSignals runs the Python signal handlers and returns nonzero with the exception
    // set when one raised; error_already_set picks that exception up, which needs the lock still
    // held.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return false;
  };
}

// Numbers are symbols only as integers: a float, a complex number, a bool
// or a masked array would be truncated or taken for 0 and 1 without a word.
// (The mask is looked for on what the caller gave: a plain array made of a
// masked one has none.)
void require_integer_array(const py::handle& given, const py::array& a) {
  // MaskedArray is a subclass of numpy's ndarray, so the checks for an array let it through and
  // the values under its mask would be read as symbols.
  static const py::object masked = py::module_::import("numpy.ma").attr("MaskedArray");
  if (py::isinstance(given, masked))
    type_error("a masked array is not a square: fill it first (its filled())");
  // The kind is numpy's one-letter class of the type: 'i' signed and 'u' unsigned integers of
  // whatever width. Bools ('b'), floats ('f'), complex numbers ('c') and Python objects ('O') are
  // refused, whatever values they hold.
  const char kind = a.dtype().kind();
  if (kind != 'i' && kind != 'u')
    type_error("a square's symbols are integers; this array holds " + py::str(a.dtype()).cast<std::string>());
}

// The same for a sequence of numbers or of rows: every number a Python int
// or a numpy integer, never a bool.
void require_integers(const py::handle& obj, int depth) {
  // numpy's integer scalars are not subclasses of Python's int, so PyLong_Check alone would refuse
  // a list of them.
  static const py::object numpy_integer = py::module_::import("numpy").attr("integer");
  // This must stand before the integer test below: a bool is an int to PyLong_Check, and True
  // would pass as the symbol 1.
  if (PyBool_Check(obj.ptr())) type_error("a square's symbols are integers, not bool");
  if (PyLong_Check(obj.ptr()) || py::isinstance(obj, numpy_integer)) return;
  // Depth 0 is the object given, 1 a number or a row in it, 2 a number in a row. Nothing is opened
  // below depth 2, so a list nested deeper is a TypeError that names the inner type. A str is kept
  // out because it is itself a sequence of str.
  if (depth < 2 && py::isinstance<py::sequence>(obj) && !py::isinstance<py::str>(obj)) {
    // Only the kinds of the numbers are tested here, not how many there are: a list of 99 ints or
    // of uneven rows passes and is refused by the shape check in square_from.
    for (const py::handle& item : obj) require_integers(item, depth + 1);
    return;
  }
  // An object that is neither a number nor a sequence at the top is wrong in shape, hence
  // ValueError; deeper down the same object stands where a symbol should, hence the TypeError
  // below. A lone int also passes the test above and meets the shape check later.
  if (depth == 0) throw py::value_error("a square is a string of 100 digits, 100 numbers, or 10 rows of 10");
  type_error("a square's symbols are integers, not " +
             py::str(py::type::of(obj).attr("__name__")).cast<std::string>());
}

// The symbols of an integer array, as 64-bit numbers of its sign, so that
// an unsigned one is told as it is (2**64 - 1, not -1): f gets a pointer
// to them, in C order.
template <class F>
void with_symbols(const py::array& a, F&& f) {
  // f is called with either a uint64_t or an int64_t pointer, so it must be generic. The converted
  // array is a temporary that lives until the call of f ends, so f must not keep the pointer. The
  // C-order request makes a transposed or strided array contiguous row by row, which is what lets
  // callers read cell (r, c) at 10 r + c.
  if (a.dtype().kind() == 'u')
    f(py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(a).data());
  else
    f(py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a).data());
}

// The shape of an array as Python writes it.
std::string shape_of(const py::array& a) {
  // Python writes a one-element tuple with a comma, so shapes come out as "(99,)", "(9, 10)" or,
  // for an array without dimensions, "()".
  std::string shape = "(";
  for (py::ssize_t d = 0; d < a.ndim(); d++) shape += (d ? ", " : "") + std::to_string(a.shape(d));
  return shape + (a.ndim() == 1 ? ",)" : ")");
}

// Copies 100 symbols into s, each checked to be 0..9.
template <class Number>
void take_symbols(const Number* v, Square& s) {
  // Reads exactly 100 numbers from v with no bound of its own; the callers check the shape first.
  for (int i = 0; i < 100; i++) {
    // One comparison covers both ends, since a negative number turns into a huge unsigned one: -1
    // becomes 2**64 - 1, above 9. The message prints v[i] in its own type, so it still says -1.
    // The index gives the place: i = 37 is row 3, column 7.
    if (static_cast<uint64_t>(v[i]) > 9)  // a negative one too
      throw py::value_error("symbol " + std::to_string(v[i]) + " at row " + std::to_string(i / 10) +
                            ", column " + std::to_string(i % 10) + " is out of range 0..9");
    // Past the test the number is 0..9, so narrowing it to a byte loses nothing; narrowing before
    // the test would let 256 through as 0.
    s[static_cast<size_t>(i)] = static_cast<uint8_t>(v[i]);
  }
}

// A square from what a notebook holds: a string of 100 digits, a sequence
// of 100 integers, ten sequences of ten, or an integer numpy array of shape
// (10, 10) or (100,).  ValueError says what is wrong with its shape or
// symbols, TypeError with the kind of its numbers.
Square square_from(const py::handle& obj) {
  Square s{};
  if (py::isinstance<py::str>(obj)) {
    // The string comes as UTF-8 bytes, and the length and positions below count bytes. A digit
    // outside ASCII takes more than one byte, none of them '0'..'9', so it is refused by one of
    // the two tests.
    const std::string text = obj.cast<std::string>();
    if (text.size() != 100)
      throw py::value_error("a square is 100 digits; this string has " + std::to_string(text.size()));
    for (size_t i = 0; i < 100; i++) {
      if (text[i] < '0' || text[i] > '9')
        throw py::value_error("a square is 100 digits; character " + std::to_string(i) + " is not a digit");
      s[i] = static_cast<uint8_t>(text[i] - '0');
    }
    return s;
  }
  // Sequences are checked item by item before numpy sees them, because the conversion would hide a
  // bad one: numpy turns [True, 2] into the integers [1, 2]. For an array the type of its elements
  // already tells, and require_integer_array looks at it below.
  if (!py::isinstance<py::array>(obj)) require_integers(obj, 0);
  py::array a;
  // A conversion that fails may give a null array or throw; both end as a null array here, so the
  // caller gets one ValueError about the shape instead of numpy's own message.
  try {
    a = py::array::ensure(obj);
  } catch (const py::error_already_set&) {
    a = {};
  }
  if (!a) throw py::value_error("a square is a string of 100 digits, 100 numbers, or 10 rows of 10");
  // This has to precede take_symbols, which reads 100 elements unchecked. The number of dimensions
  // is tested before shape(0) and shape(1) are asked for, so an axis that does not exist is not
  // looked up.
  if (!((a.ndim() == 2 && a.shape(0) == 10 && a.shape(1) == 10) || (a.ndim() == 1 && a.shape(0) == 100)))
    throw py::value_error("a square has shape (10, 10) or (100,), not " + shape_of(a));
  // obj is passed beside a since the two can differ: the mask shows on the object given, the
  // element type on the converted array.
  require_integer_array(obj, a);
  with_symbols(a, [&](const auto* v) { take_symbols(v, s); });
  return s;
}
// Squares as an (N, 10, 10) uint8 array.
py::array_t<uint8_t> squares_array(const std::vector<Square>& squares) {
  // A Square is a plain array of 100 bytes and a vector keeps its elements in one run, so the
  // whole list is copied in one go. Both this and square_array rely on Square staying 100 bytes of
  // uint8_t.
  py::array_t<uint8_t> out({static_cast<py::ssize_t>(squares.size()), py::ssize_t{10}, py::ssize_t{10}});
  // An empty list gives shape (0, 10, 10), so callers can index the result as usual; the copy is
  // skipped because data() of an empty vector may be null.
  if (!squares.empty()) std::memcpy(out.mutable_data(), squares.data(), squares.size() * 100);
  return out;
}

py::array_t<uint8_t> square_array(const Square& s) {
  py::array_t<uint8_t> out({py::ssize_t{10}, py::ssize_t{10}});
  std::memcpy(out.mutable_data(), s.data(), 100);
  return out;
}

// Many squares: an integer array of shape (N, 10, 10) or (N, 100), or a
// sequence of squares.  A pending signal (Ctrl-C) stops the conversion of a large
// one with its exception.
std::vector<Square> squares_from(const py::handle& obj) {
  std::vector<Square> out;
  if (py::isinstance<py::array>(obj)) {
    const py::array a = py::reinterpret_borrow<py::array>(obj);
    // A single square of shape (10, 10) is refused here, as its rows are not 100 long; it has to
    // be given as (1, 10, 10) or within a list. N may be 0.
    if (!((a.ndim() == 3 && a.shape(1) == 10 && a.shape(2) == 10) || (a.ndim() == 2 && a.shape(1) == 100)))
      throw py::value_error("squares are an array of shape (N, 10, 10) or (N, 100), not " + shape_of(a));
    // One look at the type settles all N squares, so the loop below has only the ranges left to
    // check.
    require_integer_array(obj, a);
    out.resize(static_cast<size_t>(a.shape(0)));
    // The array is converted as a whole, not square by square: unless it already holds 64-bit
    // integers in C order, the copy takes 800 bytes a square while the loop runs.
    with_symbols(a, [&](const auto* symbols) {
      for (size_t n = 0; n < out.size(); n++) {
        // The interpreter's lock is held throughout the loop, so signals can be asked for
        // directly. The first look comes at n = 65535 and then once every 65,536 squares; smaller
        // arrays are converted without one.
        if (n % 65536 == 65535 && PyErr_CheckSignals() != 0) throw py::error_already_set();
        // In C order both accepted shapes lay a square out as 100 consecutive numbers, so square 2
        // starts at element 200 whether the array is (N, 10, 10) or (N, 100).
        take_symbols(symbols + 100 * n, out[n]);
      }
    });
    return out;
  }
  // Whatever Python can iterate over will do, a generator included; an object that cannot be
  // iterated over raises Python's TypeError. A string is iterated too, and its first character is
  // then refused as a square of 1 digit.
  for (const py::handle& item : obj) {
    // Signals are asked for more often than in the array branch, first before the 1,024th square,
    // as converting an item goes through many Python calls.
    if (out.size() % 1024 == 1023 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    out.push_back(square_from(item));
  }
  return out;
}

// A path as Python gives one: a str, bytes, or any os.PathLike
// (pathlib.Path), in the file system's encoding, as os.fsencode gives it;
// TypeError for anything else.
std::string path_from(const py::object& path) {
  // Going through bytes keeps file names that are not valid in the encoding: Python holds their
  // odd bytes as surrogates, which a direct conversion of the str to UTF-8 would refuse.
  return py::module_::import("os").attr("fsencode")(path).cast<py::bytes>().cast<std::string>();
}

// Calls a function of the library, its invalid_argument a ValueError.
template <class F>
auto checked(F f) -> decltype(f()) {
  // f runs with the interpreter's lock held, so it may call square_from. The ValueError and
  // TypeError that square_from throws are not invalid_argument and pass through unchanged.
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

// Whether obj is many squares, which the functions of one square take
// square by square: an (N, 10, 10) or (N, 100) array, or a sequence (not a
// string) that is empty or whose first item is a square itself (a string
// of 100 digits, an array of 100 symbols, a sequence of 100 numbers or of
// ten rows).  One square given as ten rows is not many: its first item is
// a row of ten.
bool is_stack(const py::handle& obj) {
  if (py::isinstance<py::array>(obj)) {
    const py::array a = py::reinterpret_borrow<py::array>(obj);
    // The dimensions decide, not the whole shape: an array of shape (5, 9, 9) counts as many, and
    // squares_from then refuses it with a message about stacks. A (10, 10) array is one square.
    return a.ndim() == 3 || (a.ndim() == 2 && a.shape(1) == 100);
  }
  // str and bytes are sequences to Python as well, so they are excluded by name; a string of 100
  // digits is thus one square.
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) || !py::isinstance<py::sequence>(obj))
    return false;
  const py::sequence items = py::reinterpret_borrow<py::sequence>(obj);
  // An empty list is many squares, none of them, so the functions answer with an empty array
  // instead of an error about a square's shape.
  if (items.size() == 0) return true;
  // The first item alone decides; a later item of another form is met by square_from, which judges
  // it by itself.
  const py::object first = items[0];
  if (py::isinstance<py::str>(first)) return py::len(first) == 100;
  // An array of 10 numbers is a row, so a list of ten such arrays remains one square.
  if (py::isinstance<py::array>(first)) return py::reinterpret_borrow<py::array>(first).size() == 100;
  if (!py::isinstance<py::sequence>(first)) return false;
  const py::sequence inner = py::reinterpret_borrow<py::sequence>(first);
  // A sequence of 100 is taken for a flat square. Otherwise the next level decides: in [[0, 1,
  // ...], ...] the first item's first item is a number, so the first item is a row and the whole
  // is one square; in [[[0, 1, ...], ...], ...] it is a row, so the whole is many.
  return inner.size() == 100 ||
         (inner.size() > 0 && py::isinstance<py::sequence>(inner[0]) && !py::isinstance<py::str>(inner[0]));
}

// Calls take(i, square) for each square of list with the interpreter free;
// a square that the library refuses ends it with a ValueError that names
// the square.
template <class Take>
void each_of(const std::vector<Square>& list, Take take) {
  // The message is carried out of the block as plain text, so that the Python error is raised only
  // after the lock is back. It also serves as the flag that ends the loop.
  std::string refused;
  {
    // From here to the end of the block take must not touch a Python object: it gets plain squares
    // and may write to memory prepared beforehand.
    py::gil_scoped_release release;
    // The loop ends at the first square refused, so the index in the message is the least one:
    // "square 3: ..." means that 0 to 2 were accepted.
    for (size_t i = 0; i < list.size() && refused.empty(); i++) try {
        take(i, list[i]);
      } catch (const std::invalid_argument& e) {
        refused = "square " + std::to_string(i) + ": " + e.what();
      }
  }
  if (!refused.empty()) throw py::value_error(refused);
}

// f(square) for one square, or for each square of an (N, 10, 10) array into
// an (N,) array of T.
template <class T, class F>
py::object each_square(const py::object& given, F f) {
  // A single square is computed with the lock held and comes back as a Python scalar, not as an
  // array of one.
  if (!is_stack(given)) return py::cast(checked([&] { return f(square_from(given)); }));
  const std::vector<Square> list = squares_from(given);
  py::array_t<T> out(static_cast<py::ssize_t>(list.size()));
  // The pointer is taken while the lock is held; writing through it later needs no Python call,
  // which is what allows each_of to run f without the lock. out outlives the loop, so the memory
  // stays valid.
  T* to = out.mutable_data();
  each_of(list, [&](size_t i, const Square& q) { to[i] = f(q); });
  return std::move(out);
}

// The same for a function that gives a square: (N, 10, 10) from (N, 10, 10).
template <class F>
py::object each_form(const py::object& given, F f) {
  if (!is_stack(given)) return square_array(checked([&] { return f(square_from(given)); }));
  const std::vector<Square> list = squares_from(given);
  // The results are gathered in a plain vector, sized beforehand so that the loop can assign by
  // index, and become a numpy array only once each_of has returned with the lock held.
  std::vector<Square> forms(list.size());
  each_of(list, [&](size_t i, const Square& q) { forms[i] = f(q); });
  return squares_array(forms);
}

}  // namespace

// The long calls below keep one order: arguments become C++ values with the interpreter's lock
// held, the library runs with it released, and the Python results are built once it is back. A
// Python object made, copied or destroyed while the lock is released would corrupt the
// interpreter's reference counts.
PYBIND11_MODULE(dravex, m) {
  m.attr("__version__") = DRAVEX_VERSION;
  m.doc() =
      "dravex: diagonal Latin squares (DLS) of order 10, their diagonal transversals, their orthogonal "
      "diagonal\n"
      "mates, canonical forms, and the census of many squares on all cores, as the dravex program takes "
      "it.\n\n"
      "A square may be given as a string of 100 digits, a sequence of 100 numbers, ten rows of ten, or a "
      "numpy\n"
      "array of shape (10, 10) or (100,); cell (r, c) is element 10 r + c. Squares come back as uint8 arrays "
      "of\n"
      "shape (10, 10), many of them as (N, 10, 10). A bad square raises ValueError saying what is wrong;\n"
      "symbols that are not integers (floats, complex numbers, bools, masked arrays) raise TypeError.";

  // A file that cannot be read or written is an OSError, as Python's own.
  py::register_exception_translator([](std::exception_ptr failure) {
    // Rethrowing is how a translator learns the type. What is not a system_error leaves this
    // function again, and pybind11 offers it to the other translators.
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
      // Given a number and a text, OSError picks its own subclass by the number: code 2 (ENOENT on
      // POSIX) arrives in Python as FileNotFoundError, and e.errno is set.
      PyErr_SetObject(PyExc_OSError, py::make_tuple(e.code().value(), e.what()).ptr());
    }
  });

  m.def(
      "read_database",
      [](const py::object& path_like) {
        const std::string path = path_from(path_like);
        std::vector<Square> squares;
        // Here the stop callback returns true and leaves the Python exception pending in the
        // thread, unlike stop_on_signal, which throws it. The library answers with Stopped;
        // unwinding out of the block takes the lock back before the handler runs.
        try {
          py::gil_scoped_release release;
          // A pending signal (Ctrl-C) ends the reading of an endless file;
          // its exception is raised once the interpreter is back.
          squares = dravex::read_database(path, [] {
            py::gil_scoped_acquire acquire;
            // The exception that PyErr_CheckSignals sets must not be cleared here: the handler for
            // Stopped relies on finding it.
            return PyErr_CheckSignals() != 0;
          });
        } catch (const dravex::Stopped&) {
          // error_already_set takes over the exception left pending by the callback, so the caller
          // sees KeyboardInterrupt and not a word of Stopped.
          throw py::error_already_set();
        }
        return squares_array(squares);
      },
      py::arg("path"),
      "The squares of the database file at path in file order, duplicates kept, read by the program's own\n"
      "reader: every decimal digit is a cell, 100 to a square, anything else is skipped, and so is a line\n"
      "whose first byte is '#' (a comment). OSError when it cannot be read. Returns an (N, 10, 10) uint8\n"
      "array.");
  m.def(
      "write_database",
      [](const py::object& path_like, const py::object& squares) {
        const std::string path = path_from(path_like);
        // The squares are converted in full before the lock is released and the file touched, so a
        // bad square raises its error with the old file still as it was.
        const std::vector<Square> list = squares_from(squares);
        py::gil_scoped_release release;
        dravex::write_database(path, list);
      },
      py::arg("path"), py::arg("squares"),
      "Writes the squares, in the order given, to the file at path as the program's text blocks, as dravex "
      "-w\n"
      "writes its database: into a new file beside the file, synced and renamed into place, keeping the "
      "permission "
      "bits\n"
      "and (where it may) the owner and group of the file it replaces; a symbolic link stays a link and its\n"
      "target is replaced. Unlike -w it takes no lock and does not check that the file is unchanged since\n"
      "it was read (nothing was), and its temporary file is named NAME.HOST.PID.N, not NAME.tmp. The\n"
      "squares are integer arrays or sequences of ints. OSError when it cannot be written.");
  m.def(
      "is_latin",
      [](const py::object& s) {
        // False is for a well-formed square that is not Latin. A wrong shape or a symbol outside
        // 0..9 raises ValueError instead, since square_from refuses it before is_latin is asked.
        return each_square<bool>(s, [](const Square& q) { return dravex::is_latin(q); });
      },
      py::arg("square"),
      "True when every row and column of square holds the symbols 0..9 once; for an (N, 10, 10) array of\n"
      "squares, an (N,) bool array.");
  m.def(
      "is_dls",
      [](const py::object& s) {
        return each_square<bool>(s, [](const Square& q) { return dravex::is_dls(q); });
      },
      py::arg("square"),
      "True when square is Latin and both of its diagonals hold the symbols 0..9 once; for an (N, 10, 10)\n"
      "array of squares, an (N,) bool array.");
  m.def(
      "transversal_count",
      [](const py::object& s) {
        // The whole list of transversals is built for its length. It holds at most
        // max_transversals, 10,000, so the count fits 32 bits; above that the library throws
        // std::length_error, which pybind11 turns into a ValueError.
        return each_square<int32_t>(
            s, [](const Square& q) { return static_cast<int32_t>(dravex::transversals(q).size()); });
      },
      py::arg("dls"),
      "The number of diagonal transversals of the DLS dls, as the census counts them; for an (N, 10, 10)\n"
      "array of DLS, an (N,) int32 array. ValueError, naming the square, for one that is not a DLS.");
  m.def(
      "are_orthogonal",
      [](const py::object& a, const py::object& b) -> py::object {
        // Two single squares give a Python bool, not an array of one.
        if (!is_stack(a) && !is_stack(b))
          return py::cast(dravex::are_orthogonal(square_from(a), square_from(b)));
        // As numpy broadcasts: one square against many, or many against as
        // many.
        const bool is_stack_a = is_stack(a), is_stack_b = is_stack(b);
        // A single square becomes a list of one, which the loop below reads at index 0 every time.
        const std::vector<Square> as = is_stack(a) ? squares_from(a) : std::vector<Square>{square_from(a)};
        const std::vector<Square> bs = is_stack(b) ? squares_from(b) : std::vector<Square>{square_from(b)};
        // The lengths are compared only when both sides are stacks. A stack of one is not
        // stretched: (1, 10, 10) against (5, 10, 10) is refused, while the same square given as
        // (10, 10) is compared with all five.
        if (is_stack(a) && is_stack(b) && as.size() != bs.size())
          throw py::value_error("are_orthogonal takes one square against many, or as many as many: " +
                                std::to_string(as.size()) + " and " + std::to_string(bs.size()) + " squares");
        // The stack sets the length, also when it is empty: one square against an empty list gives
        // an array of shape (0,).
        const size_t n = is_stack(a) ? as.size() : bs.size();
        py::array_t<bool> out(static_cast<py::ssize_t>(n));
        bool* to = out.mutable_data();
        {
          // The loop uses the two flags taken earlier because is_stack itself inspects Python
          // objects and may not be called without the lock.
          py::gil_scoped_release release;
          for (size_t i = 0; i < n; i++)
            to[i] = dravex::are_orthogonal(as[is_stack_a ? i : 0], bs[is_stack_b ? i : 0]);
        }
        return std::move(out);
      },
      py::arg("a"), py::arg("b"),
      "True when a and b are orthogonal: the 100 pairs of symbols they form cell by cell are all different.\n"
      "Broadcasts as numpy does: a square with an (N, 10, 10) array (or a list) of squares, or N with N,\n"
      "gives an (N,) bool array.");
  m.def(
      "transversals",
      [](const py::object& s) {
        // One square only: a stack is refused by square_from for its shape. The search runs with
        // the lock held.
        const std::vector<dravex::Transversal> found =
            checked([&] { return dravex::transversals(square_from(s)); });
        py::array_t<uint8_t> out({static_cast<py::ssize_t>(found.size()), py::ssize_t{10}});
        // A Transversal is 10 bytes, one column for each row, so the list is copied as a single
        // run into the (T, 10) array; none found gives (0, 10).
        if (!found.empty()) std::memcpy(out.mutable_data(), found.data(), found.size() * 10);
        return out;
      },
      py::arg("dls"),
      "The diagonal transversals of the DLS dls in the census's order: row k gives, for each row r of the\n"
      "square, the column of the transversal's cell in row r. Returns a (T, 10) uint8 array.");
  m.def(
      "mates",
      [](const py::object& s) {
        // The number of transversals found beside the mates is dropped, so an empty result can
        // mean either that there are no mates or that none were sought; transversal_count or
        // census tells the two apart.
        const dravex::Mates found = checked([&] { return dravex::mates(square_from(s)); });
        return squares_array(found.mates);
      },
      py::arg("dls"),
      "The orthogonal diagonal mates of the DLS dls in the census's order and labelling (symbol i on the "
      "transversal\n"
      "chosen i-th): those out_ortogon.txt lists for it. None are sought above 10,000 transversals. Returns "
      "an\n"
      "(M, 10, 10) uint8 array.");
  m.def(
      "main_class_form",
      [](const py::object& s) {
        return each_form(s, [](const Square& q) { return dravex::main_class_form(q); });
      },
      py::arg("latin"),
      "The canonical form of the Latin square latin under paratopy: the form out_kf_mates.txt holds for a\n"
      "mate. Returns a (10, 10) uint8 array; for an (N, 10, 10) array of squares, their (N, 10, 10) forms\n"
      "(ValueError, naming the square, for one that is not Latin).");
  m.def(
      "dls_form",
      [](const py::object& s) { return each_form(s, [](const Square& q) { return dravex::dls_form(q); }); },
      py::arg("dls"),
      "The canonical form of the DLS dls under the 15,360 maps that keep a DLS a DLS and any relabelling of\n"
      "the symbols: the form dravex -f gives it. Returns a (10, 10) uint8 array; for an (N, 10, 10) array\n"
      "of DLS, their (N, 10, 10) forms (ValueError, naming the square, for one that is not a DLS).");
  m.def(
      "census",
      [](const py::object& squares, const py::object& threads, const py::object& progress,
         const py::object& journal, const py::object& store) {
        // The squares, the paths and the thread count are all converted before the census starts,
        // so a wrong argument raises its error before a journal or a store is opened.
        const std::vector<Square> list = squares_from(squares);
        dravex::Census_options options;
        // Without a journal the option keeps its empty string, which the library reads as none;
        // the store works the same way.
        if (!journal.is_none()) options.journal = path_from(journal);
        if (!store.is_none()) options.store = path_from(store);
        options.threads = workers_of(threads);
        // The callbacks run on this thread, with the interpreter's lock
        // taken back for them; a pending signal (Ctrl-C) stops the census.
        if (!progress.is_none())
          options.progress = [&progress](uint64_t done, uint64_t total) {
            // progress is captured by reference, so copies of the std::function do not touch the
            // Python reference count while the lock is released. The argument outlives the census,
            // which ends before this function returns. An exception raised in the Python function
            // stops the census and comes back to the caller.
            py::gil_scoped_acquire acquire;
            progress(done, total);
          };
        options.stop = stop_on_signal();
        // Declared outside the block so that it outlives the release; it holds plain C++ data and
        // can be filled without the lock.
        dravex::Census_result result;
        {
          py::gil_scoped_release release;
          result = dravex::census(list, options);
        }
        const size_t n = result.squares.size();
        py::array_t<bool> dls(static_cast<py::ssize_t>(n));
        py::array_t<int32_t> transversals(static_cast<py::ssize_t>(n)), mates(static_cast<py::ssize_t>(n)),
            best(static_cast<py::ssize_t>(n));
        // These are lists and not arrays because the number of mates differs from square to
        // square; entry i belongs to square i, with an empty array for a square without mates.
        py::list mate_forms, mate_classes;
        // A uint32 array of indices.
        auto indices = [](const std::vector<uint32_t>& v) {
          py::array_t<uint32_t> a(static_cast<py::ssize_t>(v.size()));
          for (size_t k = 0; k < v.size(); k++) a.mutable_at(static_cast<py::ssize_t>(k)) = v[k];
          return a;
        };
        for (size_t i = 0; i < n; i++) {
          const dravex::Census_square& r = result.squares[i];
          // Zero transversals still means a DLS; only the library's -1 marks a square that is not
          // one.
          dls.mutable_at(static_cast<py::ssize_t>(i)) = r.transversals >= 0;
          transversals.mutable_at(static_cast<py::ssize_t>(i)) = r.transversals;
          // 0 is also what a square that is not a DLS shows here, so 'dls' or 'transversals' has
          // to be read with it.
          mates.mutable_at(static_cast<py::ssize_t>(i)) = static_cast<int32_t>(r.mates.size());
          best.mutable_at(static_cast<py::ssize_t>(i)) = r.best_mate_pair;
          // The numbers index the rows of 'forms': mate_forms[i][k] = 4 says that mate k of square
          // i has the canonical form forms[4]. mate_classes points into 'classes' in the same way.
          mate_forms.append(indices(r.mate_forms));
          mate_classes.append(indices(r.mate_classes));
        }
        py::dict out;
        out["dls"] = dls;
        out["transversals"] = transversals;
        out["mates"] = mates;
        out["best_mate_pair"] = best;
        out["mate_forms"] = mate_forms;
        out["forms"] = squares_array(result.forms);
        out["mate_classes"] = mate_classes;
        out["classes"] = squares_array(result.classes);
        return out;
      },
      py::arg("squares"), py::arg("threads") = py::none(), py::arg("progress") = py::none(),
      py::arg("journal") = py::none(), py::arg("store") = py::none(),
      "The census of squares, an (N, 10, 10) or (N, 100) array or a list of squares, on all usable cores (or "
      "threads\n"
      "workers). Returns equal-length columns, one entry a square in the order given: 'dls' (bool),\n"
      "'transversals' (int32, -1 for a square that is not a DLS), 'mates' (int32, their number),\n"
      "'best_mate_pair' (int32: the most distinct symbol pairs two of its mates form, -1 with fewer than\n"
      "two), 'mate_forms' (a list of uint32 arrays: for each mate, the index of its main class form in\n"
      "'forms'), and 'forms', the (F, 10, 10) array of the distinct canonical forms of all mates, "
      "ascending,\n"
      "as out_kf_mates.txt holds them; 'mate_classes' and 'classes' the same for the mates' DLS classes\n"
      "(their dls_form). progress(done, total) is called a few times a second at most, with\n"
      "the squares done of those given (total is len(squares)), and last with (total, total). The\n"
      "interpreter is free while the census runs; Ctrl-C stops it within a second and raises\n"
      "KeyboardInterrupt. With journal (a path), each square done is kept in that file as dravex keeps its\n"
      "journal, a census of the same squares stopped earlier resumes from it, and it is removed once the\n"
      "census is complete; OSError when it cannot be kept. With store (a path), the squares that census\n"
      "store holds come from it and every square done goes into it, as dravex keeps its store; OSError\n"
      "when it is not a store or cannot be used.");

  m.def(
      "lookup",
      [](const py::object& store, const py::object& squares) {
        const std::string path = path_from(store);
        const std::vector<Square> list = squares_from(squares);
        std::vector<dravex::Stored_square> found;
        {
          // The lock is released while the store is read; path and list are C++ copies, so a
          // change the caller makes to the original array meanwhile has no effect.
          py::gil_scoped_release release;
          found = dravex::lookup(path, list);
        }
        const size_t n = found.size();
        py::array_t<bool> known(static_cast<py::ssize_t>(n));
        py::array_t<int32_t> transversals(static_cast<py::ssize_t>(n)), mates(static_cast<py::ssize_t>(n));
        py::list mate_squares;
        for (size_t i = 0; i < n; i++) {
          known.mutable_at(static_cast<py::ssize_t>(i)) = found[i].known;
          // -1 stands both for a square the store does not hold and for one it holds as not a DLS;
          // 'known' tells them apart, and so does 'mates', which is -1 for the first and the
          // number of stored mates for the second.
          transversals.mutable_at(static_cast<py::ssize_t>(i)) = found[i].known ? found[i].transversals : -1;
          mates.mutable_at(static_cast<py::ssize_t>(i)) =
              found[i].known ? static_cast<int32_t>(found[i].mates.size()) : -1;
          // An entry is added for unknown squares as well, so that mate_squares[i] stays in step
          // with the other columns.
          mate_squares.append(squares_array(found[i].mates));
        }
        py::dict out;
        out["known"] = known;
        out["transversals"] = transversals;
        out["mates"] = mates;
        out["mate_squares"] = mate_squares;
        return out;
      },
      py::arg("store"), py::arg("squares"),
      "What the census store at store (a path) holds of squares, an (N, 10, 10) or (N, 100) array or a\n"
      "list of squares, one entry a square in the order given: 'known' (bool: the store holds the square,\n"
      "and its row holds up), 'transversals' and 'mates' (int32, -1 where not known) and 'mate_squares'\n"
      "(a list of (M, 10, 10) uint8 arrays, the mates in the census's order and labelling). OSError when\n"
      "store is not a store.");

  m.def(
      "class_info",
      [](const py::object& squares, const py::object& threads) {
        const std::vector<Square> list = squares_from(squares);
        dravex::Census_options options;
        options.threads = workers_of(threads);
        options.stop = stop_on_signal();
        std::vector<dravex::Class_facts> facts;
        std::string refused;
        {
          py::gil_scoped_release release;
          // The library's refusal is caught while the lock is still released, so only its text is
          // kept; the ValueError is thrown below, after the block has taken the lock back.
          try {
            facts = dravex::class_info(list, options);
          } catch (const std::invalid_argument& e) {
            refused = e.what();
          }
        }
        // An empty text means that nothing was refused, which works because the library's message
        // names the square.
        if (!refused.empty()) throw py::value_error(refused);
        const auto n = static_cast<py::ssize_t>(facts.size());
        std::vector<Square> forms;
        // The counts are widened to int64, so that arithmetic on the columns in numpy, such as
        // 15360 // automorphisms, stays in signed 64-bit numbers.
        py::array_t<int64_t> automorphisms(n), class_size(n), all_transversals(n);
        py::array_t<bool> self_orthogonal(n), extended(n);
        // Entry i is the class of square i: two squares of the same class give two equal rows, as
        // classes are not merged here.
        for (py::ssize_t i = 0; i < n; i++) {
          const dravex::Class_facts& f = facts[static_cast<size_t>(i)];
          forms.push_back(f.form);
          automorphisms.mutable_at(i) = f.automorphisms;
          class_size.mutable_at(i) = f.class_size;
          self_orthogonal.mutable_at(i) = f.self_orthogonal;
          extended.mutable_at(i) = f.extended_self_orthogonal;
          all_transversals.mutable_at(i) = f.all_transversals;
        }
        py::dict out;
        out["classes"] = squares_array(forms);
        out["automorphisms"] = automorphisms;
        out["class_size"] = class_size;
        out["self_orthogonal"] = self_orthogonal;
        out["extended_self_orthogonal"] = extended;
        out["all_transversals"] = all_transversals;
        return out;
      },
      py::arg("squares"), py::arg("threads") = py::none(),
      "What the class of each DLS of squares (an (N, 10, 10) or (N, 100) array or a list; ValueError,\n"
      "naming the square, for one that is not a DLS) is, as dravex -g writes it in out_classes.tsv, one\n"
      "entry a square in the order given: 'classes' (N, 10, 10), their forms (dls_form); 'automorphisms'\n"
      "(int64), the maps of dls_form that give the form back (1: no symmetry); 'class_size' (int64), the\n"
      "class's squares with first row 0..9, 15360 // automorphisms; 'self_orthogonal' (bool), some square\n"
      "of the class is orthogonal to its transpose; 'extended_self_orthogonal' (bool), the class has a mate\n"
      "in itself, from the census of the squares; 'all_transversals' (int64), the transversals of the\n"
      "square as a Latin square, diagonals ignored. On all usable cores (or threads workers).");

  m.def(
      "orthogonality_graph",
      [](const py::object& squares, bool closure, const py::object& rounds, const py::object& max_classes,
         const py::object& threads, const py::object& switching) {
        const std::vector<Square> list = squares_from(squares);
        dravex::Graph_options options;
        options.closure = closure;
        // True stands for all three kinds of cycles; False leaves the string empty, which means no
        // switching.
        if (py::isinstance<py::bool_>(switching)) {
          if (switching.cast<bool>()) options.switching = "row,column,symbol";
        } else if (py::isinstance<py::str>(switching)) {
          options.switching = switching.cast<std::string>();
          // An empty string would otherwise be taken by the library for no switching at all, the
          // same as False.
          if (options.switching.empty()) throw py::value_error("switch needs kinds of cycles");
        } else if (!switching.is_none()) {
          // None passes and counts as False; a number, or a list of kinds, is a TypeError.
          throw py::type_error("switch is True, False or kinds of cycles as 'row,column,symbol'");
        }
        // None gives 0, no bound, in both limits, and an explicit 0 is refused by whole_number.
        // The bound INT64_MAX keeps the values within Python's and numpy's signed 64-bit range.
        options.rounds = whole_number(rounds, "rounds", INT64_MAX);
        options.max_classes = whole_number(max_classes, "max_classes", INT64_MAX);
        options.threads = workers_of(threads);
        options.stop = stop_on_signal();
        dravex::Graph graph;
        {
          py::gil_scoped_release release;
          // A kind of cycle that the library does not know is an invalid_argument here; it leaves
          // the block, which takes the lock back, and pybind11 makes it a ValueError.
          graph = dravex::orthogonality_graph(list, options);
        }
        const auto c = static_cast<py::ssize_t>(graph.classes.size());
        const auto e = static_cast<py::ssize_t>(graph.edges.size());
        std::vector<Square> forms;
        py::array_t<bool> in_database(c), self_orthogonal(c);
        // The counts and indices are int64 because several columns need -1 for "not known" beside
        // large counts. edges has two columns, from and to, and its row i goes with edge_mates[i].
        py::array_t<int64_t> transversals(c), mates(c), component(c), edges({e, py::ssize_t{2}}),
            edge_mates(e), automorphisms(c), class_size(c), extended(c), all_transversals(c);
        for (py::ssize_t i = 0; i < c; i++) {
          const dravex::Graph_class& k = graph.classes[static_cast<size_t>(i)];
          forms.push_back(k.form);
          in_database.mutable_at(i) = k.in_database;
          transversals.mutable_at(i) = k.transversals;
          mates.mutable_at(i) = k.mates;
          component.mutable_at(i) = static_cast<int64_t>(k.component);
          automorphisms.mutable_at(i) = k.automorphisms;
          class_size.mutable_at(i) = k.class_size;
          self_orthogonal.mutable_at(i) = k.self_orthogonal;
          // An integer column and not a bool one, as it has three values: 1, 0, and -1 for a class
          // whose census was not taken.
          extended.mutable_at(i) = k.extended_self_orthogonal;
          all_transversals.mutable_at(i) = k.all_transversals;
        }
        for (py::ssize_t i = 0; i < e; i++) {
          const dravex::Graph_edge& g = graph.edges[static_cast<size_t>(i)];
          // The ends are indices in the arrays filled above: an edge (2, 5) runs from classes[2]
          // to classes[5], and also from names[2] to names[5].
          edges.mutable_at(i, 0) = static_cast<int64_t>(g.from);
          edges.mutable_at(i, 1) = static_cast<int64_t>(g.to);
          edge_mates.mutable_at(i) = static_cast<int64_t>(g.mates);
        }
        py::dict out;
        out["classes"] = squares_array(forms);
        py::list names;
        // names[i] spells classes[i] as text, symbol 7 becoming the character '7', so a class can
        // serve as a dictionary key or a graph node, which a numpy array cannot.
        for (const Square& f : forms) {
          std::string digits(100, '0');
          for (size_t i = 0; i < 100; i++) digits[i] = static_cast<char>('0' + f[i]);
          names.append(digits);
        }
        out["names"] = names;
        out["in_database"] = in_database;
        out["transversals"] = transversals;
        out["mates"] = mates;
        out["component"] = component;
        out["automorphisms"] = automorphisms;
        out["class_size"] = class_size;
        out["self_orthogonal"] = self_orthogonal;
        out["extended_self_orthogonal"] = extended;
        out["all_transversals"] = all_transversals;
        out["edges"] = edges;
        out["edge_mates"] = edge_mates;
        const auto t = static_cast<py::ssize_t>(graph.triples.size());
        // These arrays are as long as the number of triples, not of classes: triples[i] gives the
        // class that row i of triple_mates and triple_pairs belongs to.
        py::array_t<int64_t> triples(t), triple_pairs(t);
        py::array_t<uint8_t> triple_mates({t, py::ssize_t{2}, py::ssize_t{10}, py::ssize_t{10}});
        for (py::ssize_t i = 0; i < t; i++) {
          const dravex::Graph_triple& k = graph.triples[static_cast<size_t>(i)];
          triples.mutable_at(i) = static_cast<int64_t>(k.klass);
          triple_pairs.mutable_at(i) = k.pairs;
          // This c is a cell number and hides the class count c of the outer scope. It splits into
          // row and column, 37 into (3, 7), and index 0 or 1 on the second axis selects the first
          // or second mate.
          for (int c = 0; c < 100; c++) {
            triple_mates.mutable_at(i, 0, c / 10, c % 10) = k.mate_a[static_cast<size_t>(c)];
            triple_mates.mutable_at(i, 1, c / 10, c % 10) = k.mate_b[static_cast<size_t>(c)];
          }
        }
        py::list reached_by;
        // In the order of 'classes', so reached_by[i] goes with classes[i]; the C strings become
        // Python str.
        for (const dravex::Graph_class& k : graph.classes) reached_by.append(k.reached_by);
        out["reached_by"] = reached_by;
        // Without switching the list should simply have no rows: w = 0 gives arrays of shape (0,
        // 2) and (0,), so the keys are in the result for whatever options were given.
        const auto w = static_cast<py::ssize_t>(graph.switches.size());
        py::array_t<int64_t> switches({w, py::ssize_t{2}}), switch_counts(w);
        for (py::ssize_t i = 0; i < w; i++) {
          const dravex::Graph_switch& s = graph.switches[static_cast<size_t>(i)];
          switches.mutable_at(i, 0) = static_cast<int64_t>(s.from);
          switches.mutable_at(i, 1) = static_cast<int64_t>(s.to);
          switch_counts.mutable_at(i) = static_cast<int64_t>(s.switches);
        }
        out["switches"] = switches;
        out["switch_counts"] = switch_counts;
        out["triples"] = triples;
        out["triple_mates"] = triple_mates;
        out["triple_pairs"] = triple_pairs;
        out["rounds"] = graph.rounds;
        return out;
      },
      py::arg("squares"), py::arg("closure") = false, py::arg("rounds") = py::none(),
      py::arg("max_classes") = py::none(), py::arg("threads") = py::none(), py::arg("switch") = false,
      "The orthogonality graph of squares (an (N, 10, 10) or (N, 100) array or a list; those that are not\n"
      "DLS are left out), as dravex -g writes it: its vertices the DLS classes (dls_form) of the squares\n"
      "and of their mates, an edge from the class of each square to the class of each of its mates. With\n"
      "closure, the census of the classes of mates not yet taken follows, round after round, until no\n"
      "class is new, rounds rounds in all have run or the classes number max_classes, as dravex --closure\n"
      "takes it, on all usable cores (or threads workers). Returns 'classes' (C, 10, 10) ascending,\n"
      "'in_database' (bool), 'transversals' and 'mates' (int64, -1 for a class whose census was not\n"
      "taken), 'component' (int64, from 1), the columns of out_classes.tsv ('automorphisms', 'class_size',\n"
      "'self_orthogonal' (bool), 'extended_self_orthogonal' (int64: 1, 0, or -1 for a class whose census\n"
      "was not taken) and 'all_transversals'; see class_info), 'edges' (E, 2) int64 indices in 'classes'\n"
      "(from, to; a loop when equal), 'edge_mates' (int64: the mates of from's squares in class to), the "
      "rows\n"
      "of out_triples.tsv ('triples', int64 indices in 'classes' of the classes with two mates or more;\n"
      "'triple_mates' (T, 2, 10, 10), the two mates of each class's form that agree in the most distinct\n"
      "ordered pairs; 'triple_pairs', their number), and 'rounds', the censuses taken. With closure and\n"
      "switch (True, or kinds as 'row,symbol'), as dravex --switch: after each round the classes one cycle\n"
      "switch away from each class with a mate join the next; 'reached_by' (a list of 'database', 'mate'\n"
      "or 'switch') and 'switches' (W, 2) int64 indices in 'classes' with 'switch_counts', as\n"
      "out_graph_switches.tsv; and 'names', the classes' 100 digits as the files name them. For networkx,\n"
      "the graph of out_graph.graphml: G = nx.DiGraph(); G.add_nodes_from(g['names']);\n"
      "G.add_edges_from((g['names'][a], g['names'][b], {'mates': m}) for (a, b), m in\n"
      "zip(g['edges'].tolist(), g['edge_mates'].tolist())).");
}
