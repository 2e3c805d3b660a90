// What tests look at inside the reference engine and the canonizer, which
// keep their state and their steps to themselves: each class names its
// probe a friend, and only tests include this header.
#pragma once

#include <vector>

#include "exact_cover.h"
#include "kanon.h"

// The first n transversals that e's last search found, in its order.
inline std::vector<Transversal> transversals_found(const Exact_cover& e, int32_t n) {
  std::vector<Transversal> found;
  for (int32_t j = 0; j < n; j++) found.push_back(e.transversal(j));
  return found;
}

struct Exact_cover_probe {
  using data = Exact_cover::data;
  static data* headers(Exact_cover& e) { return e.headers; }
  static const data* nodes(const Exact_cover& e) { return e.nodes; }
  static void init_trans(Exact_cover& e, const Square& square) { e.init_trans(square); }
  static void init(Exact_cover& e, int count) { e.init(count); }
  static void cover_column(Exact_cover& e, data* col) { e.cover_column(col); }
  static void uncover_column(Exact_cover& e, data* col) { e.uncover_column(col); }
  static data* choose_column(Exact_cover& e) { return e.choose_column(); }
};

struct Kanonizator_probe {
  using K = Kanonizator_lk;
  using Invariants = K::Invariants;
  using sootv = K::sootv;

  static int32_t init(K& k, const Square& in) { return k.init(in); }
  static void make_views(const Square& in, Square& v1, Square& v2) { K::make_views(in, v1, v2); }
  static int get_type(K& k, const uint8_t (&p)[por]) { return k.get_type(p); }
  static void get_invar(K& k, const Square* const (&views)[3], Invariants& inv, sootv& corr) {
    k.get_invar(views, inv, corr);
  }
  static void kratn(K& k, const Invariants& inv, sootv& mult) { k.kratn(inv, mult); }
  static int32_t analiz(K& k, const Invariants& inv) { return k.analiz(inv); }
  static void get_cikly(K& k, const Square& v, int a, int b, int t, uint8_t (&layout)[por]) {
    k.get_cikly(v, a, b, t, layout);
  }
  static void postr_sdvigi(K& k, const Square& v, int a, int b, int t, int& counter) {
    k.postr_sdvigi(v, a, b, t, counter);
  }
  static void obrabotka(K& k, const int32_t* entry, Square& out) { k.obrabotka(entry, out); }
  static std::vector<Square>& forms(K& k) { return k.forms; }
  static int32_t form_count(const K& k) { return k.form_count; }
};
