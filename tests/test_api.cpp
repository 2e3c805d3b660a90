// The library interface against the program's own files and independent
// checks: the same mates, forms and counts as dravex -co writes, and bad
// squares refused with what is wrong with them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "census.h"
#include "dls_form.h"
#include "dravex/api.h"
#include "exact_cover.h"
#include "helpers.h"

using namespace testing_helpers;

namespace {

// Gives the square as the text block that out_kvadrat writes, so that strings built here can be
// compared byte for byte with recorded result files.
std::string block_of(const dravex::Square& s) {
  std::ostringstream os;
  out_kvadrat(os, s);
  return os.str();
}

// The fixture's squares sorted and without duplicates, as the program
// orders its database.
std::vector<Square> sorted_fixture() {
  // The set drops duplicates and iterates in SquareLess order. The composed out_ortogon.txt
  // depends on that order: the same entries in file order would not match the recorded bytes.
  SquareSet set;
  for (const Square& s : read_squares(data_path("odls_fixture.txt"))) set.insert(s);
  return std::vector<Square>(set.begin(), set.end());
}

TEST(Api, MatesAndFormsAreThoseOfTheProgramsFiles) {
  // out_ortogon.txt and out_kf_mates.txt composed from the library's
  // answers, square by square, against the recorded files.
  std::string ortogon;
  // Mates of one main class give the same form, which the set keeps once. Its ascending order is
  // the order in which the forms are written out below.
  std::set<Square, SquareLess> forms;
  std::ifstream counts(data_path("odls_fixture.counts"));
  // The counts file names squares by zero-based position in the fixture, while the loop below runs
  // over the sorted squares. Keying by the square itself bridges the two orders.
  std::map<Square, int32_t> known_transversals;
  const std::vector<Square> file_order = read_squares(data_path("odls_fixture.txt"));
  int index, trans, mates;
  while (counts >> index >> trans >> mates) known_transversals[file_order.at(index)] = trans;
  for (const Square& s : sorted_fixture()) {
    const dravex::Mates m = dravex::mates(s);
    // at() throws for a square that the counts file does not list, so a gap in the recorded data
    // fails the test.
    EXPECT_EQ(m.transversals, known_transversals.at(s));
    // A square without mates still gets its entry, as DLK(0). Header lines end in CR LF, and
    // read_file opens in binary mode, so the line ends are compared too.
    ortogon += "DLK(" + std::to_string(m.mates.size()) + "):\r\n" + block_of(s);
    for (size_t k = 0; k < m.mates.size(); k++) {
      ortogon += "mate#" + std::to_string(k + 1) + "\r\n" + block_of(m.mates[k]);
      forms.insert(dravex::main_class_form(m.mates[k]));
    }
  }
  EXPECT_TRUE(ortogon == read_file(data_path("odls_fixture.out_ortogon.txt")));
  std::string kf_mates;
  for (const Square& f : forms) kf_mates += block_of(f);
  EXPECT_TRUE(kf_mates == read_file(data_path("odls_fixture.out_kf_mates.txt")));
}

TEST(Api, TransversalsComeInTheReferenceEnginesOrderAndAreDiagonalTransversals) {
  auto reference = std::make_unique<Exact_cover>();
  for (const Square& s : read_squares(data_path("oeis_examples.txt"))) {
    const std::vector<dravex::Transversal> found = dravex::transversals(s);
    // search_trans must run before the loop, because transversal(j) reads what the engine's last
    // search found. Equal counts also keep j within that search's results.
    ASSERT_EQ(static_cast<int32_t>(found.size()), reference->search_trans(s));
    for (size_t j = 0; j < found.size(); j++) {
      EXPECT_EQ(found[j], reference->transversal(static_cast<int32_t>(j))) << j;
      // One cell a row, a column, a symbol, and one on each diagonal.
      std::set<int> columns, symbols;
      int main_diagonal = 0, anti_diagonal = 0;
      for (int r = 0; r < 10; r++) {
        // A transversal holds, for each row, the column of its cell, so one cell a row is given by
        // the layout and only columns, symbols and diagonals need checking. Column 3 in row 6
        // counts for the anti-diagonal, since 9 - 6 = 3.
        const int c = found[j][r];
        columns.insert(c);
        symbols.insert(s[10 * r + c]);
        main_diagonal += c == r;
        anti_diagonal += c == 9 - r;
      }
      EXPECT_EQ(columns.size(), 10u);
      EXPECT_EQ(symbols.size(), 10u);
      EXPECT_EQ(main_diagonal, 1);
      EXPECT_EQ(anti_diagonal, 1);
    }
  }
  // A recorded number, independent of both engines: agreement between them alone would not show a
  // loss common to both.
  EXPECT_EQ(dravex::transversals(read_squares(data_path("oeis_examples.txt"))[0]).size(), 116u);
}

TEST(Api, BadSquaresAreRefusedSayingWhatIsWrong) {
  const Square dls = read_squares(data_path("oeis_examples.txt"))[0];
  Square out_of_range = dls;
  // Cell 57 is row 57 / 10 = 5, column 57 % 10 = 7, the place the expected message names.
  out_of_range[57] = 12;
  Square row_repeat = dls;
  std::swap(row_repeat[0], row_repeat[10]);  // column 0 keeps its symbols, rows 0 and 1 do not
  Square column_repeat = dls;
  // Both cells lie in row 0, which stays a permutation. Column 0 now has dls[1] at its top and
  // again further down, so the fault is found in a column.
  std::swap(column_repeat[0], column_repeat[1]);
  // Its main diagonal holds (r + r) % 10, that is 0, 2, 4, 6, 8, 0: symbol 0 is the first to
  // repeat, at row 5.
  const Square latin = cyclic_square();  // Latin, but its diagonals repeat
  struct Case {
    const char* name;
    Square square;
    bool latin, dls;
    std::string problem;
  } cases[] = {
      {"a DLS", dls, true, true, ""},
      {"out of range", out_of_range, false, false, "symbol 12 at row 5, column 7 is out of range 0..9"},
      {"rows", row_repeat, false, false,
       "not a Latin square: row 0 repeats symbol " + std::to_string(dls[10])},
      {"columns", column_repeat, false, false,
       "not a Latin square: column 0 repeats symbol " + std::to_string(dls[1])},
      {"diagonal", latin, true, false, "not a diagonal Latin square: the main diagonal repeats symbol 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dravex::is_latin(c.square), c.latin) << c.name;
    EXPECT_EQ(dravex::is_dls(c.square), c.dls) << c.name;
    // With true the diagonals count as well: the addition table is Latin and still has a problem
    // here. An empty string means that nothing is wrong.
    EXPECT_EQ(dravex::square_problem(c.square, true), c.problem) << c.name;
    if (c.dls) continue;
    EXPECT_THROW(dravex::transversals(c.square), std::invalid_argument) << c.name;
    EXPECT_THROW(dravex::mates(c.square), std::invalid_argument) << c.name;
    // A main class form needs only a Latin square, so the addition table gets one although
    // transversals and mates refuse it.
    if (c.latin)
      EXPECT_EQ(dravex::main_class_form(c.square).size(), 100u) << c.name;
    else
      EXPECT_THROW(dravex::main_class_form(c.square), std::invalid_argument) << c.name;
  }
  // EXPECT_THROW checks only the type. Here the exception's text is compared too, and it is the
  // same as square_problem's.
  try {
    dravex::mates(out_of_range);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "symbol 12 at row 5, column 7 is out of range 0..9");
  }
}

TEST(Api, CensusAgreesWithOneSquareAtATimeInTheOrderGiven) {
  // File order, a duplicate and a square that is not a DLS.
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  squares.push_back(squares[3]);
  // Inserted at index 5, the addition table leaves indices 0 to 3 in place, so squares[3] is still
  // the twin of the last square and squares[0] still the fixture's first.
  squares.insert(squares.begin() + 5, cyclic_square());
  std::atomic<int> progress_calls{0};
  uint64_t last_done = 0;
  dravex::Census_options options;
  options.threads = 2;
  // The squares given, the duplicate twice, ending with all of them done.
  options.progress = [&](uint64_t done, uint64_t total) {
    EXPECT_LE(done, total);
    // Progress may repeat a value but not go back, and after the census it must have reached the
    // total.
    EXPECT_GE(done, last_done);
    EXPECT_EQ(total, squares.size());
    last_done = done;
    progress_calls++;
  };
  const dravex::Census_result result = dravex::census(squares, options);
  ASSERT_FALSE(result.stopped);
  EXPECT_EQ(last_done, squares.size());
  ASSERT_EQ(result.squares.size(), squares.size());
  std::string kf_mates;
  for (const Square& f : result.forms) kf_mates += block_of(f);
  // The forms match the file recorded for the fixture alone: neither the duplicate nor the
  // addition table adds one.
  EXPECT_TRUE(kf_mates == read_file(data_path("odls_fixture.out_kf_mates.txt")));
  for (size_t i = 0; i < squares.size(); i++) {
    const dravex::Census_square& r = result.squares[i];
    if (squares[i] == cyclic_square()) {
      // A square that is not a DLS is marked by -1, distinct from a DLS with 0 transversals. The
      // loop must skip it, since dravex::mates would throw on it.
      EXPECT_EQ(r.transversals, -1);
      EXPECT_TRUE(r.mates.empty());
      continue;
    }
    const dravex::Mates one = dravex::mates(squares[i]);
    EXPECT_EQ(r.transversals, one.transversals) << i;
    EXPECT_EQ(r.mates, one.mates) << i;
    // mate_forms runs parallel to mates, each element an index into result.forms, so mates of one
    // main class can share a form.
    ASSERT_EQ(r.mate_forms.size(), r.mates.size());
    for (size_t m = 0; m < r.mates.size(); m++)
      EXPECT_EQ(result.forms.at(r.mate_forms[m]), dravex::main_class_form(r.mates[m])) << i;
  }
  EXPECT_EQ(result.squares.back().mates, result.squares[3].mates);
  // best_mate_pair: the most distinct pairs of symbols two mates form,
  // counted here with a set; and -f's form.
  for (size_t i = 0; i < squares.size(); i++) {
    // With fewer than two mates, as for the addition table, both sides are -1. A value of 100
    // would mean two mates orthogonal to each other.
    EXPECT_EQ(result.squares[i].best_mate_pair, most_distinct_pairs(result.squares[i].mates)) << i;
  }
  EXPECT_EQ(dravex::dls_form(squares[0]), dls_form_reference(squares[0]));
}

TEST(Api, CensusStopsOnRequestAndPassesOnTheCallbacksExceptions) {
  const std::vector<Square> squares = read_squares(data_path("brown_dls_2k.txt"));
  dravex::Census_options options;
  options.threads = 2;
  options.stop = [] { return true; };
  const dravex::Census_result stopped = dravex::census(squares, options);
  EXPECT_TRUE(stopped.stopped);
  // A stopped census hands back no partial list of squares.
  EXPECT_TRUE(stopped.squares.empty());

  // The stop request is withdrawn first, so that the census runs on to the progress callback and
  // its exception can reach the caller.
  options.stop = [] { return false; };
  options.progress = [](uint64_t, uint64_t) { throw std::runtime_error("from the callback"); };
  EXPECT_THROW(dravex::census(squares, options), std::runtime_error);
}

TEST(Api, ReadDatabaseKeepsFileOrderAndDuplicatesAndRefusesWhatItCannotRead) {
  const std::string dir = scratch_dir("api_read");
  const std::vector<Square> squares = read_squares(data_path("oeis_examples.txt"));
  // The file mixes both layouts, bare digit lines and a text block, with one square on either side
  // of the other. Sorting or removing duplicates would change the expected sequence 1, 0, 1.
  write_file(dir + "/db.txt",
             digits_of(squares[1]) + "\n" + block_of(squares[0]) + digits_of(squares[1]) + "\n");
  EXPECT_EQ(dravex::read_database(dir + "/db.txt"),
            (std::vector<Square>{squares[1], squares[0], squares[1]}));
  EXPECT_THROW(dravex::read_database(dir + "/missing.txt"), std::system_error);
  EXPECT_THROW(dravex::read_database(dir), std::system_error);  // a folder opens, but cannot be read
}

}  // namespace
