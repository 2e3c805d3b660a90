// Canonical forms of DLS: the fast way against the straightforward one,
// invariance under every map and relabelling, different classes apart,
// and -f in the program.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "dls_form.h"
#include "helpers.h"

using namespace testing_helpers;

namespace {

std::vector<Square> some_dls() {
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  for (const Square& s : read_squares(data_path("oeis_examples.txt"))) squares.push_back(s);
  const std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  const std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const size_t step = 400;
#else
  const size_t step = 40;
#endif
  for (size_t i = 0; i < random.size(); i += step) squares.push_back(random[i]);
  for (size_t i = 0; i < brown.size(); i += step) squares.push_back(brown[i]);
  return squares;
}

TEST(DlsForm, FastWayGivesTheStraightforwardForm) {
  Dls_canonizer canonizer;
  for (const Square& s : some_dls()) {
    Square fast;
    canonizer.form(s, fast);
    const Square reference = dls_form_reference(s);
    ASSERT_EQ(fast, reference) << digits_of(s);
    // A form is a DLS whose first row reads 0..9, and its own form.
    EXPECT_TRUE(plainly_dlk(fast));
    for (int c = 0; c < 10; c++) EXPECT_EQ(fast[c], c);
    Square again;
    canonizer.form(fast, again);
    EXPECT_EQ(again, fast);
  }
}

TEST(DlsForm, EveryImageHasTheSameForm) {
  std::mt19937 rng(20261216);
  Dls_canonizer canonizer;
  for (const Square& s : some_dls()) {
    Square form, other;
    canonizer.form(s, form);
    for (int k = 0; k < 5; k++) {
      const Square image = random_dls_image(s, rng);
      ASSERT_TRUE(plainly_dlk(image));
      canonizer.form(image, other);
      EXPECT_EQ(other, form) << digits_of(s);
    }
  }
}

TEST(DlsForm, SquaresWithDifferentTransversalCountsHaveDifferentForms) {
  // The number of diagonal transversals is the same for all images, so
  // squares that differ in it lie in different classes.
  const std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::ifstream counts(data_path("odls_fixture.counts"));
  std::map<Square, int> count_of_form;
  Dls_canonizer canonizer;
  int index, trans, mates, apart = 0;
  while (counts >> index >> trans >> mates) {
    Square form;
    canonizer.form(squares.at(index), form);
    const auto [at, fresh] = count_of_form.emplace(form, trans);
    if (!fresh) {
      EXPECT_EQ(at->second, trans) << "one form, two transversal counts";
    }
    apart += fresh;
  }
  EXPECT_GT(apart, 100);
}

TEST(DlsForm, OptionFRewritesTheDatabaseAsItsClasses) {
  const std::string dir = scratch_dir("dls_form");
  std::mt19937 rng(7);
  const std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  std::string db;
  std::set<Square> forms;
  Dls_canonizer canonizer;
  for (size_t i = 0; i < 5; i++) {
    db += digits_of(random[i]) + "\n";
    for (int k = 0; k < 3; k++) db += digits_of(random_dls_image(random[i], rng)) + "\n";
    Square form;
    canonizer.form(random[i], form);
    forms.insert(form);
  }
  // A square that is not a DLS is kept as read.
  db += digits_of(cyclic_square()) + "\n";
  forms.insert(cyclic_square());
  write_file(dir + "/db.txt", db);
  const RunResult r = run_in(dir, dravex_bin() + " -fw db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Squares in input: 21\nUnique: 6\nDuplicate: 15\nUnique classes: 6\nDuplicate classes: 15\n");
  std::string blocks;
  for (const Square& f : forms) {
    std::ostringstream os;
    out_kvadrat(os, f);
    blocks += os.str();
  }
  EXPECT_EQ(read_file(dir + "/db.txt"), blocks);
  // And a census of the classes counts classes.
  const RunResult c = run_in(dir, dravex_bin() + " -fc db.txt");
  EXPECT_NE(c.out.find("Fancy CF: 6\n"), std::string::npos) << c.out;
}

}  // namespace
