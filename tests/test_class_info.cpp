// What a class of DLS is: its automorphisms and self-orthogonality against
// a brute force over every one of the 15,360 maps, its transversals as a
// Latin square against a plain backtracking count, and all of it the same
// for every square of the class.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "class_info.h"
#include "helpers.h"

using namespace testing_helpers;

namespace {

// Every map of the group, applied to s and relabelled so that the first
// row reads 0..9, written apart from the code under test: a permutation p
// of rows and columns with p(9 - i) = 9 - p(i) (the five pairs {i, 9 - i}
// permuted, each maybe flipped), maybe a transposition, maybe the rows
// reversed.
template <class Visit>
void every_image(const Square& s, Visit visit) {
  int pairs[5] = {0, 1, 2, 3, 4};
  do {
    for (int flips = 0; flips < 32; flips++) {
      int p[10];
      for (int i = 0; i < 5; i++) {
        p[i] = (flips >> i & 1) ? 9 - pairs[i] : pairs[i];
        p[9 - i] = 9 - p[i];
      }
      for (int kind = 0; kind < 4; kind++) {
        Square image{};
        for (int r = 0; r < 10; r++)
          for (int c = 0; c < 10; c++) {
            int R = p[r], C = p[c];
            if (kind & 1) std::swap(R, C);
            if (kind & 2) R = 9 - R;
            image[10 * R + C] = s[10 * r + c];
          }
        uint8_t name[10];
        for (int c = 0; c < 10; c++) name[image[c]] = static_cast<uint8_t>(c);
        for (uint8_t& x : image) x = name[x];
        visit(image);
      }
    }
  } while (std::next_permutation(pairs, pairs + 5));
}

struct Brute_info {
  uint32_t automorphisms = 0, maps = 0;
  bool self_orthogonal = false;
};

Brute_info brute_info(const Square& s) {
  Brute_info b;
  const Square form = dls_form_reference(s);
  every_image(s, [&](const Square& image) {
    b.maps++;
    if (image == form) b.automorphisms++;
    Square t;
    for (int r = 0; r < 10; r++)
      for (int c = 0; c < 10; c++) t[10 * c + r] = image[10 * r + c];
    if (orthogonal(image, t)) b.self_orthogonal = true;
  });
  return b;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t step = 500;
#else
constexpr size_t step = 100;
#endif

// Squares with and without symmetry: the OEIS examples (the first, of
// A287761, is orthogonal to its own transpose), random DLS, Brown squares
// (each with a symmetry of order 2 at least).
std::vector<Square> test_squares() {
  std::vector<Square> squares = read_squares(data_path("oeis_examples.txt"));
  const std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  const std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
  for (size_t i = 0; i < random.size(); i += step) squares.push_back(random[i]);
  for (size_t i = 0; i < brown.size(); i += step) squares.push_back(brown[i]);
  return squares;
}

TEST(ClassInfo, AgreesWithEveryMapAndWithPlainCounts) {
  Dls_canonizer canonizer;
  const std::vector<Square> squares = test_squares();
  const size_t brown_from = squares.size() - (2000 + step - 1) / step;
  uint32_t with_symmetry = 0;
  for (size_t i = 0; i < squares.size(); i++) {
    const Square& s = squares[i];
    Square form;
    const Class_info info = class_info(s, canonizer, form);
    const Brute_info brute = brute_info(s);
    ASSERT_EQ(brute.maps, dls_form_maps);
    EXPECT_EQ(form, dls_form_reference(s));
    EXPECT_EQ(info.automorphisms, brute.automorphisms) << digits_of(s);
    EXPECT_EQ(dls_form_maps % info.automorphisms, 0u);
    EXPECT_EQ(info.self_orthogonal, brute.self_orthogonal) << digits_of(s);
    EXPECT_EQ(info.all_transversals, plain_latin_transversals(s)) << digits_of(s);
    if (i >= brown_from) {
      EXPECT_GE(info.automorphisms, 2u) << digits_of(s);
    }
    if (info.automorphisms > 1) with_symmetry++;
  }
  Square form;
  EXPECT_TRUE(class_info(squares[0], canonizer, form).self_orthogonal);
  EXPECT_GT(with_symmetry, 0u);
}

TEST(ClassInfo, IsTheSameForEverySquareOfTheClass) {
  std::mt19937 rng(20270104);
  Dls_canonizer canonizer;
  for (const Square& s : test_squares()) {
    Square form, other_form;
    const Class_info info = class_info(s, canonizer, form);
    for (int k = 0; k < 4; k++) {
      const Square image = random_dls_image(s, rng);
      const Class_info other = class_info(image, canonizer, other_form);
      EXPECT_EQ(other_form, form);
      EXPECT_EQ(other.automorphisms, info.automorphisms);
      EXPECT_EQ(other.self_orthogonal, info.self_orthogonal);
      EXPECT_EQ(other.all_transversals, info.all_transversals);
    }
  }
}

}  // namespace
