#include "dls_form.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

using Perm = std::array<uint8_t, por>;

// The permutations p of 0..9 with p(9 - i) = 9 - p(i), as q = p^-1 with
// its inverse p, grouped by (q(0), q(1)): the image rows 0 and 1 come from
// source rows q(0) and q(1).  48 in each of the 80 groups.
struct Symmetric_perms {
  struct Entry {
    Perm q, p;
  };
  std::vector<Entry> by_first_two[por][por];
  std::vector<Entry> all;

  Symmetric_perms() {
    int pairs[5] = {0, 1, 2, 3, 4};
    do {
      for (int flips = 0; flips < 32; flips++) {
        Entry e;
        // Image position R (and 9 - R) takes the pair pairs[R], low end
        // first unless flipped.
        for (int r = 0; r < 5; r++) {
          const int low = pairs[r], high = 9 - pairs[r];
          const bool flip = (flips >> r) & 1;
          e.q[r] = static_cast<uint8_t>(flip ? high : low);
          e.q[9 - r] = static_cast<uint8_t>(flip ? low : high);
        }
        for (int i = 0; i < por; i++) e.p[e.q[i]] = static_cast<uint8_t>(i);
        all.push_back(e);
        by_first_two[e.q[0]][e.q[1]].push_back(e);
      }
    } while (std::next_permutation(pairs, pairs + 5));
  }
};

const Symmetric_perms& symmetric_perms() {
  static const Symmetric_perms perms;
  return perms;
}

// The four squares from which every image is one of the symmetric
// permutations: the square, its transpose, its rows reversed, and its
// transpose with the rows reversed.  (The permutations commute with both
// maps, and include the half turn, so these four cover all 15,360.)
void bases_of(const Square& s, Square (&bases)[4]) {
  for (int r = 0; r < por; r++)
    for (int c = 0; c < por; c++) {
      const uint8_t x = s[por * r + c];
      bases[0][por * r + c] = x;
      bases[1][por * c + r] = x;
      bases[2][por * (9 - r) + c] = x;
      bases[3][por * (9 - c) + r] = x;
    }
}

}  // namespace

Square dls_form_reference(const Square& dls) {
  const Symmetric_perms& perms = symmetric_perms();
  Square bases[4];
  bases_of(dls, bases);
  Square best;
  best.fill(0xff);
  Square image;
  for (const Square& s : bases)
    for (const auto& e : perms.all) {
      // The image of s under p: cell (p(r), p(c)) holds s(r, c).
      for (int r = 0; r < por; r++)
        for (int c = 0; c < por; c++) image[por * e.p[r] + e.p[c]] = s[por * r + c];
      uint8_t name[por];
      for (int c = 0; c < por; c++) name[image[c]] = static_cast<uint8_t>(c);
      for (uint8_t& x : image) x = name[x];
      for (int i = 0; i < raz; i++) {
        if (image[i] != best[i]) {
          if (image[i] < best[i]) best = image;
          break;
        }
      }
    }
  return best;
}

Dls_canonizer::Dls_canonizer() { symmetric_perms(); }

// The relabelled image under p of a base s has cell (R, C) equal to
// p(column of s(q(R), q(C)) in row q(0) of s): the relabelling names each
// symbol by the image column where row 0 holds it, and image column C of
// row 0 is source column q(C).  So with where[r][x], the column of symbol
// x in source row r, a digit costs three table reads, and an image is
// compared digit by digit against the best so far without being built.
void Dls_canonizer::form(const Square& dls, Square& out) {
  uint32_t automorphisms;
  form(dls, out, automorphisms);
}

void Dls_canonizer::form(const Square& dls, Square& out, uint32_t& automorphisms) {
  const Symmetric_perms& perms = symmetric_perms();
  Square bases[4];
  bases_of(dls, bases);
  Square best;
  best.fill(0xff);
  for (int c = 0; c < por; c++) best[c] = static_cast<uint8_t>(c);
  // The maps that gave best so far.  A family is passed over only when
  // each of its maps gives a larger image, so none of them is lost.
  uint32_t ties = 0;
  for (const Square& s : bases) {
    uint8_t where[por][por];
    for (int r = 0; r < por; r++)
      for (int c = 0; c < por; c++) where[r][s[por * r + c]] = static_cast<uint8_t>(c);
    for (int a = 0; a < por; a++)
      for (int b = 0; b < por; b++) {
        const std::vector<Symmetric_perms::Entry>& family = perms.by_first_two[a][b];
        if (family.empty()) continue;
        // Row 1's first digit is p(column of s(b, a) in row a).  Where that
        // column is a, 9 - a, b or 9 - b, every map of the family puts the
        // same digit there (0, 9, 1, 8); any other column goes to 2..7.  A
        // family whose least first digit is larger than the best's is
        // passed over whole.
        const int y = where[a][s[por * b + a]];
        const int first = y == a ? 0 : y == 9 - a ? 9 : y == b ? 1 : y == 9 - b ? 8 : 2;
        if (first > best[por]) continue;
        for (const auto& e : family) {
          const uint8_t* p = e.p.data();
          const uint8_t* q = e.q.data();
          int i = por;  // row 0 reads 0..9 in every image
          bool lesser = false;
          for (; i < raz; i++) {
            const uint8_t d = p[where[a][s[por * q[i / por] + q[i % por]]]];
            if (d != best[i]) {
              if (d > best[i]) break;
              // A lesser image: the rest of it is read whole.
              best[i] = d;
              for (int k = i + 1; k < raz; k++) best[k] = p[where[a][s[por * q[k / por] + q[k % por]]]];
              lesser = true;
              break;
            }
          }
          if (lesser)
            ties = 1;
          else if (i == raz)
            ties++;
        }
      }
  }
  out = best;
  automorphisms = ties;
}
