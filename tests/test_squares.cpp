// Squares: the Latin tests, the order of squares, the set, the text block
// and the lenient database reader.
#include <gtest/gtest.h>

#include "helpers.h"
#include "kvio.h"
#include "side_by_side.h"

using namespace testing_helpers;

namespace {

// at(0) throws if the fixture yields no square, so a missing or empty file stops the test instead
// of feeding it garbage.
Square first_fixture() { return read_squares(data_path("odls_fixture.txt")).at(0); }

// The expected answers are set by hand, and is_dlk is also compared with plainly_dlk, so a wrong
// table entry and a wrong check can be told apart.
TEST(LatinChecks, CasesAgreeWithThePlainDefinitions) {
  Square dls = first_fixture();
  Square zeros{};
  Square column_repeat = dls;  // every row a permutation, column 0 repeats
  // Row 1 becomes a copy of row 0: the rows stay permutations, so only a test of the columns can
  // reject this square.
  for (int c = 0; c < 10; c++) column_repeat[10 + c] = column_repeat[c];
  // x(r, c) = (c - r) mod 10 is Latin with a main diagonal of zeros.
  Square main_repeat;
  // Adding 10 keeps the left side of % from going negative: r = 3, c = 1 gives 8, where -2 % 10
  // would stay -2 and be stored as 254.
  for (int r = 0; r < 10; r++)
    for (int c = 0; c < 10; c++) main_repeat[10 * r + c] = static_cast<uint8_t>((c - r + 10) % 10);
  // A column permutation of the DLS that keeps the main diagonal distinct
  // and breaks the anti-diagonal.
  Square anti_repeat{};
  std::mt19937 rng(11);
  Perm id;
  for (int i = 0; i < 10; i++) id[i] = i;
  // The loop has no limit on its tries; it ends only because some column permutation meets both
  // conditions, and the fixed seed keeps the search repeatable.
  for (;;) {
    anti_repeat = isotope(dls, id, random_perm(rng), id);
    bool main_ok = true, anti_ok = true;
    uint32_t m = 0, a = 0;
    // Bit d of m or a is set once digit d has been met on that diagonal, so a second 3 finds bit 3
    // already set. Index 11 * i walks cells 0, 11, ..., 99 and 9 * i + 9 walks 9, 18, ..., 90.
    for (int i = 0; i < 10; i++) {
      main_ok = main_ok && !(m >> anti_repeat[11 * i] & 1);
      m |= 1u << anti_repeat[11 * i];
      anti_ok = anti_ok && !(a >> anti_repeat[9 * i + 9] & 1);
      a |= 1u << anti_repeat[9 * i + 9];
    }
    if (main_ok && !anti_ok) break;
  }
  struct Case {
    const char* name;
    Square s;
    bool lk, dlk;
  } cases[] = {
      {"fixture DLS", dls, true, true},
      {"cyclic square", cyclic_square(), true, false},
      {"all zeros", zeros, false, false},
      {"column repeat only", column_repeat, false, false},
      {"main diagonal repeats", main_repeat, true, false},
      {"anti-diagonal repeats", anti_repeat, true, false},
      {"a cell above 9",
       [&] {
         // Works on a copy, since dls serves other cases. Cell 57 is row 5, column 7, on neither
         // diagonal, so checking the diagonals alone would miss it.
         Square t = dls;
         t[57] = 200;
         return t;
       }(),
       false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_lk(c.s), c.lk) << c.name;
    EXPECT_EQ(is_dlk(c.s), c.dlk) << c.name;
    EXPECT_EQ(is_dlk(c.s), plainly_dlk(c.s)) << c.name;
  }
}

TEST(LatinChecks, AgreeWithPlainDefinitionOnEveryFixtureAndItsCorruptions) {
  std::mt19937 rng(7);
  for (const Square& s : read_squares(data_path("odls_fixture.txt"))) {
    ASSERT_TRUE(is_dlk(s));
    Square t = s;
    std::uniform_int_distribution<int> cell(0, 99), sym(0, 9);
    // The digit drawn may equal the one already there, leaving a valid square, so the expected
    // answer comes from plainly_dlk and is not simply false.
    t[cell(rng)] = static_cast<uint8_t>(sym(rng));
    EXPECT_EQ(is_dlk(t), plainly_dlk(t));
    // Swapping two columns keeps it Latin but may break a diagonal.
    Perm cols = random_perm(rng), id;
    for (int i = 0; i < 10; i++) id[i] = i;
    Square u = isotope(s, id, cols, id);
    EXPECT_TRUE(is_lk(u));
    EXPECT_EQ(is_dlk(u), plainly_dlk(u));
  }
}

TEST(SquareOrder, IsByteWiseUnsigned) {
  Square a{}, b{};
  b[0] = 1;
  a[1] = 9;
  // Comparing whole little-endian words would reverse this: the first two bytes would read 0x0900
  // for a and 0x0001 for b.
  EXPECT_TRUE(SquareLess()(a, b));  // element 0 decides first
  Square c{}, d{};
  d[99] = 1;
  EXPECT_TRUE(SquareLess()(c, d));
  EXPECT_FALSE(SquareLess()(d, c));
  Square e{};
  e[5] = 200;  // bytes compare unsigned
  // As a signed byte 200 would be -56, and e would sort before d.
  EXPECT_TRUE(SquareLess()(d, e));
}

TEST(SquareSetTest, SortsAndDropsDuplicatesWhateverTheInsertionOrder) {
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::vector<Square> shuffled = squares;
  // The first 20 squares go in twice, so the set has real duplicates to drop.
  shuffled.insert(shuffled.end(), squares.begin(), squares.begin() + 20);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  SquareSet set;
  for (size_t i = 0; i < shuffled.size(); i++) {
    set.insert(shuffled[i]);
    // Asks for the size after 51 insertions and then goes on inserting, so a count taken midway
    // must be right and must not disturb later insertions.
    if (i == 50) {
      EXPECT_EQ(set.size(), std::set<Square>(shuffled.begin(), shuffled.begin() + 51).size());
    }
  }
  std::sort(squares.begin(), squares.end(), SquareLess());
  // Must stop the test on a mismatch: the three-iterator std::equal below would run past the end
  // of squares if the set were larger.
  ASSERT_EQ(set.size(), squares.size());
  EXPECT_TRUE(std::equal(set.begin(), set.end(), squares.begin()));
  for (const Square& s : squares) EXPECT_TRUE(set.contains(s));
  set.insert(squares[3]);
  EXPECT_EQ(set.size(), squares.size());
  Square absent{};
  EXPECT_FALSE(set.contains(absent));
}

TEST(SquareSetTest, ASortOnThreadsIsTheSortOnOne) {
  // Enough squares for two levels of splits, few enough distinct ones
  // (cells of 0 to 3) that many are equal and ties straddle the medians.
  std::mt19937 rng(17);
  std::vector<Square> squares(300000);
  for (Square& s : squares)
    for (size_t x = 0; x < s.size(); x++) s[x] = static_cast<uint8_t>(x < 97 ? 0 : rng() % 4);
  std::vector<Square> want = squares;
  std::sort(want.begin(), want.end(), SquareLess());
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    std::vector<Square> sorted = squares;
    sort_side_by_side(sorted.begin(), sorted.end(), SquareLess(), threads);
    EXPECT_TRUE(sorted == want) << threads << " threads";
  }
}

// A row is 10 digits, 9 blanks and CR LF, 21 bytes; ten rows and the closing CR LF make 212.
TEST(TextBlock, HasTheExact212Bytes) {
  Square s;
  for (int i = 0; i < 100; i++) s[i] = static_cast<uint8_t>(i % 10);
  std::ostringstream os;
  out_kvadrat(os, s);
  std::string row = "0 1 2 3 4 5 6 7 8 9\r\n", expected;
  for (int r = 0; r < 10; r++) expected += row;
  expected += "\r\n";
  EXPECT_EQ(os.str(), expected);
  EXPECT_EQ(os.str().size(), 212u);
}

TEST(TextBlock, ReadsBackThroughTheReader) {
  // Blocks of different squares one after another, as the program writes
  // its files, come back in order through the database reader.
  const Square s = first_fixture();
  const Square t = cyclic_square();
  std::ostringstream os;
  out_kvadrat(os, s);
  out_kvadrat(os, t);
  out_kvadrat(os, s);
  std::istringstream in(os.str());
  // A vector, not a SquareSet, so that the order and the repeated s remain visible.
  std::vector<Square> back;
  EXPECT_EQ(load_squares(back, in), 3u);
  EXPECT_EQ(back, (std::vector<Square>{s, t, s}));
}

// load_squares on a string, with what it wrote to standard error.
std::pair<uint32_t, std::string> load(const std::string& text, SquareSet& set) {
  std::istringstream in(text);
  // Capture has to start before the load and end after it, or the warning would escape the
  // comparison.
  testing::internal::CaptureStderr();
  uint64_t n = load_squares(set, in);
  return {n, testing::internal::GetCapturedStderr()};
}

TEST(DatabaseReader, IsLenientAboutEverythingButDigits) {
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  std::string a = digits_of(sq[0]), b = digits_of(sq[1]);
  std::string commas, cr_only, noise;
  for (size_t i = 0; i < a.size(); i++) commas += std::string(1, a[i]) + (i + 1 < a.size() ? "," : "");
  for (size_t i = 0; i < b.size(); i++) cr_only += std::string(1, b[i]) + ((i + 1) % 10 == 0 ? "\r" : " ");
  noise = "header: \xff\x80 abc\t";
  struct Case {
    const char* name;
    std::string text;
    uint32_t count;
    size_t unique;
    bool warns;
  } cases[] = {
      {"100 digits, no separators", a, 1, 1, false},
      {"commas", commas, 1, 1, false},
      {"CR-only line ends", cr_only, 1, 1, false},
      {"bytes above 0x7f and letters", noise + a + noise + "\r\n" + b + "\n", 2, 2, false},
      {"same square twice", a + "\n" + a, 2, 1, false},
      {"comment lines, digits in them", "# batch 1, seed 3, 20 squares\n" + a + "\n#" + b + "\n" + b, 2, 2,
       false},
      {"a '#' within a line is no comment", "x # " + a + "\n" + b, 2, 2, false},
      {"a comment last, without its line end", a + "\n# 2027-01-04 12", 1, 1, false},
      {"a comment between a square's lines", a.substr(0, 50) + "\n# note 77\n" + a.substr(50), 1, 1, false},
      {"250 digits", a + b + a.substr(0, 50), 2, 2, true},
      {"empty", "", 0, 0, false},
  };
  for (const Case& c : cases) {
    SquareSet set;
    auto [n, err] = load(c.text, set);
    EXPECT_EQ(n, c.count) << c.name;
    EXPECT_EQ(set.size(), c.unique) << c.name;
    EXPECT_EQ(err, c.warns ? "Warning: Input file possibly corrupt\n" : "") << c.name;
  }
  SquareSet set;
  load(commas, set);
  EXPECT_EQ(*set.begin(), sq[0]);
}

TEST(DatabaseReader, SquaresStraddlingReadChunksAreWhole) {
  // Separators of odd lengths put square boundaries at every offset of the
  // 4096-byte chunks.
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  std::string text;
  // Gaps grow from 0 to 36 blanks and start over, so squares begin at 0, 100, 201, 303 and so on,
  // out of step with the chunks.
  for (size_t i = 0; i < sq.size(); i++) text += digits_of(sq[i]) + std::string(i % 37, ' ');
  ASSERT_GT(text.size(), 3 * 4096u);
  SquareSet set;
  auto [n, err] = load(text, set);
  EXPECT_EQ(n, sq.size());
  EXPECT_EQ(err, "");
  std::sort(sq.begin(), sq.end(), SquareLess());
  // The four-iterator form also fails when the lengths differ.
  EXPECT_TRUE(std::equal(set.begin(), set.end(), sq.begin(), sq.end()));
}

// The reader against the rule it implements, byte by byte: every digit a
// cell (but in a line whose first byte is '#'), a hundred cells a square,
// its line the line of its first digit.
// Random text of digits, separators, line ends and other bytes, in runs
// long and short, puts digits, squares and line ends at every place of the
// reader's blocks.
TEST(DatabaseReader, SquaresAndLinesAreThoseOfTheRuleOnRandomText) {
  std::mt19937 rng(11);
  const std::string kinds[] = {"0123456789",
                               " ",
                               "\n",
                               "\r\n",
                               ",;\t",
                               "\xff\x80"
                               "ab:",
                               "#"};
  for (int round = 0; round < 20; round++) {
    std::string text;
    while (text.size() < 30000) {
      const std::string& kind = kinds[rng() % 7];
      const size_t run = rng() % 3 == 0 ? rng() % 300 : rng() % 4;
      for (size_t k = 0; k < run; k++) text += kind[rng() % kind.size()];
    }
    std::vector<std::pair<Square, uint64_t>> want;
    Square work{};
    int filled = 0;
    uint64_t line = 1, first_line = 1;
    bool line_start = true, comment = false;
    for (char ch : text) {
      // A line whose first byte is '#' holds no cells.
      if (line_start && ch == '#') comment = true;
      line_start = ch == '\n';
      if (comment) {
        comment = ch != '\n';
        line += ch == '\n';
        continue;
      }
      if (ch >= '0' && ch <= '9') {
        if (filled == 0) first_line = line;
        work[filled++] = static_cast<uint8_t>(ch - '0');
        if (filled == raz) {
          want.push_back({work, first_line});
          filled = 0;
        }
      }
      line += ch == '\n';
    }
    std::vector<std::pair<Square, uint64_t>> got;
    std::istringstream in(text);
    Read_facts facts;
    testing::internal::CaptureStderr();
    const uint64_t n = read_squares(in, &facts, [&](const Square& sq, uint64_t at) {
      got.push_back({sq, at});
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, want.size()) << "round " << round;
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_EQ(facts.digits_left, static_cast<uint32_t>(filled)) << "round " << round;
  }
}

TEST(DatabaseReader, TwoDigitNumberIsTwoCellsAndShiftsWhatFollows) {
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  std::string a = digits_of(sq[0]), b = digits_of(sq[1]);
  // The cell "10" stands where one cell of a stood: everything after it moves on by one.
  std::string text = "10" + a.substr(1) + b;
  // The text has 2 + 99 + 100 = 201 digits: two whole squares and one digit over, hence the
  // warning.
  SquareSet set;
  auto [n, err] = load(text, set);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(err, "Warning: Input file possibly corrupt\n");
  std::vector<Square> expected = read_squares_text(text);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_TRUE(set.contains(expected[0]));
  EXPECT_TRUE(set.contains(expected[1]));
  // The second square now starts with the last digit of a, so sq[1] must not appear as it was.
  EXPECT_FALSE(set.contains(sq[1]));
}

}  // namespace
