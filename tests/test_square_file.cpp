// A database as -w writes it, read at any position by many processes: the
// squares read in place are those the tolerant reader reads, in both
// layouts; the survey's slices find every fault of order or of record, on
// whichever side of a slice's start it lies; the hash of the slices names
// the squares, not who checked which slice.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.h"
#include "record.h"
#include "square_file.h"

using namespace testing_helpers;

namespace {

// n distinct squares of digits, ascending (a file of squares need not
// hold Latin squares): from a fixed generator, enough for a slice and more.
std::vector<Square> ascending_squares(size_t n) {
  std::vector<Square> out;
  uint64_t x = 88172645463325252ull;
  while (out.size() < n) {
    Square s;
    for (uint8_t& d : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      d = static_cast<uint8_t>(x % 10);
    }
    out.push_back(s);
  }
  std::sort(out.begin(), out.end(), SquareLess());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string text_of(const std::vector<Square>& squares, Layout layout) {
  std::ostringstream os;
  for (const Square& s : squares) out_square(os, s, layout);
  return os.str();
}

// Every slice of the file checked; the first fault, or "" and the
// database's hash.
std::string survey(const std::string& path, uint64_t& hash) {
  Square_file file;
  std::string why;
  if (!file.open(path, why)) return "open: " + why;
  std::vector<uint64_t> hashes;
  for (uint64_t s = 0; s < survey_slices(file.size()); s++) {
    const Slice_check c = check_slice(file, s);
    if (!c.ok) return c.why;
    hashes.push_back(c.hash);
  }
  hash = database_hash(hashes, file.size());
  return "";
}

TEST(SquareFile, ReadsInPlaceWhatTheReaderReadsInEitherLayout) {
  const std::vector<Square> squares = ascending_squares(survey_slice_squares + 300);
  ASSERT_GT(squares.size(), survey_slice_squares);
  const std::string dir = scratch_dir("square_file_read");
  uint64_t hashes[2] = {0, 0};
  for (const Layout layout : {Layout::blocks, Layout::lines}) {
    const std::string path = dir + "/db.txt";
    write_file(path, text_of(squares, layout));
    Square_file file;
    std::string why;
    ASSERT_TRUE(file.open(path, why)) << why;
    EXPECT_EQ(file.size(), squares.size());
    EXPECT_EQ(file.layout(), layout);
    std::vector<Square> got;
    // Across the slice boundary, and the last square.
    ASSERT_TRUE(file.read(survey_slice_squares - 2, 5, got, why)) << why;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), squares.begin() + survey_slice_squares - 2));
    ASSERT_TRUE(file.read(squares.size() - 1, 1, got, why));
    EXPECT_EQ(got[0], squares.back());
    EXPECT_FALSE(file.read(squares.size() - 1, 2, got, why));
    EXPECT_EQ(survey(path, hashes[layout == Layout::lines]), "");
  }
  // The hash names the squares, whatever their layout.
  EXPECT_EQ(hashes[0], hashes[1]);
}

// The hash of squares in memory is the survey's, slice by slice, whether
// four whole slices are hashed side by side or one alone.
TEST(SquareFile, TheHashOfSquaresInMemoryIsTheSlicesHash) {
  const std::vector<Square> squares = ascending_squares(4 * survey_slice_squares + 300);
  for (const uint64_t n : {uint64_t{0}, uint64_t{1000}, 4 * survey_slice_squares, uint64_t(squares.size())}) {
    SquareSet set;
    for (uint64_t i = 0; i < n; i++) set.insert(squares[i]);
    std::vector<uint64_t> slices(survey_slices(n), fnv1a_basis);
    for (uint64_t i = 0; i < n; i++) {
      uint64_t& h = slices[i / survey_slice_squares];
      h = fnv1a(squares[i].data(), raz, h);
    }
    EXPECT_EQ(database_hash(set), database_hash(slices, n)) << n << " squares";
  }
}

// The survey's sum, by whichever processes check which slices, is the sum
// of square_at over the squares taken in any order; a square at another
// position, or another square at its position, is another sum.
TEST(SquareFile, TheSurveysSumIsThatOfTheSquaresWhereverTaken) {
  const std::vector<Square> squares = ascending_squares(3 * survey_slice_squares + 77);
  const std::string dir = scratch_dir("square_file_sum");
  write_file(dir + "/db.txt", text_of(squares, Layout::blocks));
  Square_file file;
  std::string why;
  ASSERT_TRUE(file.open(dir + "/db.txt", why)) << why;
  uint64_t taken = 0;
  for (size_t i = squares.size(); i-- > 0;) taken += square_at(i, squares[i]);
  for (const uint64_t ranks : {1, 2, 3, 5}) {
    uint64_t sum = 0;
    for (uint64_t r = 0; r < ranks; r++) {
      const Survey survey = survey_file(file, r, ranks);
      ASSERT_TRUE(survey.ok) << survey.why;
      sum += survey.sum;
    }
    EXPECT_EQ(sum, taken) << ranks << " ranks";
  }
  Square other = squares[5];
  other[99] = static_cast<uint8_t>((other[99] + 1) % 10);
  EXPECT_NE(taken - square_at(5, squares[5]) + square_at(5, other), taken) << "another square";
  EXPECT_NE(taken - square_at(5, squares[5]) - square_at(6, squares[6]) + square_at(5, squares[6]) +
                square_at(6, squares[5]),
            taken)
      << "two squares swapped";
}

TEST(SquareFile, TheSurveyFindsEveryFaultOfOrderOrRecord) {
  const std::vector<Square> squares = ascending_squares(survey_slice_squares + 10);
  const std::string dir = scratch_dir("square_file_faults");
  const std::string lines = text_of(squares, Layout::lines), blocks = text_of(squares, Layout::blocks);
  const size_t at = survey_slice_squares;  // the first square of the second slice
  auto swapped = [&](size_t i) {
    std::vector<Square> s = squares;
    std::swap(s[i], s[i + 1]);
    return text_of(s, Layout::lines);
  };
  auto repeated = [&](size_t i) {
    std::vector<Square> s = squares;
    s[i + 1] = s[i];
    return text_of(s, Layout::lines);
  };
  std::string blank = blocks;
  blank[at * raz_kvb + 1] = '\t';  // a tab for the blank between two digits
  std::string cr = lines;
  cr[5 * (raz + 1) + raz] = '\r';
  struct Case {
    const char* name;
    std::string text;
    const char* fault;
  } cases[] = {
      {"sorted", lines, ""},
      {"two swapped in a slice", swapped(3), "square 5 sorts before the one before it"},
      {"two swapped across a slice's start", swapped(at - 1), "square 65537 sorts before the one before it"},
      {"a repeat", repeated(at + 3), "square 65541 repeats the one before it"},
      {"a block not as written", blank, "square 65537 is not written as dravex writes squares"},
      {"a line ending in CR", cr, "square 6 is not written as dravex writes squares"},
      {"cut inside a square", lines.substr(0, lines.size() - 7),
       "open: its size is not a whole number of squares"},
      {"not a database", "hello\n", "open: its first square is not written as dravex writes squares"},
      {"empty", "", "open: it is empty"},
  };
  for (const Case& c : cases) {
    write_file(dir + "/db.txt", c.text);
    uint64_t hash = 0;
    EXPECT_EQ(survey(dir + "/db.txt", hash), c.fault) << c.name;
  }
  // One square changed, still in order: another hash.
  uint64_t before = 0, after = 0;
  write_file(dir + "/db.txt", lines);
  ASSERT_EQ(survey(dir + "/db.txt", before), "");
  std::vector<Square> changed = squares;
  changed.pop_back();
  write_file(dir + "/db.txt", text_of(changed, Layout::lines));
  ASSERT_EQ(survey(dir + "/db.txt", after), "");
  EXPECT_NE(before, after);
}

}  // namespace
