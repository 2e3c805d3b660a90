#include "exact_cover.h"

#include <climits>

// Removes col from the header list and every row through col from the other
// columns.  Rows are left linked horizontally, so uncover can walk them back.
void Exact_cover::cover_column(data* col) {
  col->right->left = col->left;
  col->left->right = col->right;
  mark_column(col, false);
  for (data* i = col->down; i != col; i = i->down) {
    for (data* j = i->right; j != i; j = j->right) {
      j->down->up = j->up;
      j->up->down = j->down;
      column_of(j)->info--;
    }
  }
}

// Undoes cover_column.  The rows must come back bottom-up, the reverse of
// the order they left in: two removed nodes that were neighbours in some
// column left with the lower one pointing past the upper one, so the lower
// one must be relinked first.  Within a row the order is free (its nodes lie
// in different columns); walking leftwards merely mirrors the cover.
void Exact_cover::uncover_column(data* col) {
  for (data* i = col->up; i != col; i = i->up) {
    for (data* j = i->left; j != i; j = j->left) {
      column_of(j)->info++;
      j->up->down = j;
      j->down->up = j;
    }
  }
  col->left->right = col;
  col->right->left = col;
  mark_column(col, true);
}

// The first column of smallest size; with no column left, the root (size 0).
// The header list runs in increasing column index, so the walk follows the
// bit set of uncovered columns instead of the right links: the sizes are
// then independent loads rather than a chain of them.  The minimum is kept
// with conditional moves, not branches, whose outcome the sizes would make
// unpredictable; the walk therefore does not stop at a column of size 0,
// which is still the first minimum and so still the one returned.
Exact_cover::data* Exact_cover::choose_column() {
  if ((uncovered[0] | uncovered[1]) == 0) return &headers[0];
  int best = 0;
  int32_t s = INT32_MAX;
  for (int w = 0; w < 2; w++) {
    for (uint64_t bits = uncovered[w]; bits != 0; bits &= bits - 1) {
      int c = 64 * w + __builtin_ctzll(bits);
      int32_t size = headers[c].info;
      bool smaller = size < s;
      best = smaller ? c : best;
      s = smaller ? size : s;
    }
  }
  return &headers[best];
}

// Algorithm X, iterative: solution[k] is the row tried at depth k.  Ten rows
// make a complete solution in both problems of this engine, so depth alone
// tells a solution.  The chosen column stays covered while its rows are
// tried one after another and is uncovered once they are exhausted: covering
// it afresh for every row would pass through the very same states, at the
// cost of a cover and an uncover per sibling row.  A column of size 0 is
// never covered; the loop backtracks at once.
template <class Record>
void Exact_cover::run_search(Record record) {
  int k = 0;
  data* col;
  data* r;
  for (;;) {
    if (k > 9) {
      record();
      goto backtrack;
    }
    col = choose_column();
    r = col->down;
    if (r == col) goto backtrack;
    cover_column(col);
  try_row:
    for (data* j = r->right; j != r; j = j->right) cover_column(column_of(j));
    solution[k++] = r;
    continue;
  backtrack:
    if (--k < 0) return;
    r = solution[k];
    col = column_of(r);
    for (data* j = r->left; j != r; j = j->left) uncover_column(column_of(j));
    r = r->down;
    if (r != col) goto try_row;
    uncover_column(col);
    goto backtrack;
  }
}

void Exact_cover::reset_headers(int columns) {
  uncovered[0] = uncovered[1] = 0;
  for (int n = 0; n <= columns; n++) {
    data& h = headers[n];
    h.left = &headers[n == 0 ? columns : n - 1];
    h.right = &headers[n == columns ? 0 : n + 1];
    h.up = h.down = &h;
    h.info = 0;
    if (n > 0) mark_column(&h, true);
  }
}

// Links node at the bottom of its column.
void Exact_cover::append_node(data* node, int column, int32_t info) {
  data* h = &headers[column];
  node->info = info;
  node->down = h;
  node->up = h->up;
  h->up->down = node;
  h->up = node;
  h->info++;
}

// Columns 1-10 rows, 11-20 columns, 21-30 symbols, 31 the main diagonal,
// 32 the anti-diagonal; one matrix row per cell, its payload the cell's row
// (from bit 11) and column (bits 7-10).
void Exact_cover::init_trans(const Square& square) {
  reset_headers(32);
  data* node = nodes;
  for (int i = 0; i < raz; i++) {
    int r = i / por, c = i % por;
    int cols[4] = {r + 1, c + 11, square[i] + 21, 0};
    int n = 3;
    if (r == c)
      cols[n++] = 31;
    else if (r == por - 1 - c)
      cols[n++] = 32;
    for (int k = 0; k < n; k++) {
      append_node(&node[k], cols[k], r * 2048 + c * 128 + cols[k]);
      node[k].left = &node[k == 0 ? n - 1 : k - 1];
      node[k].right = &node[k == n - 1 ? 0 : k + 1];
    }
    node += n;
  }
}

int32_t Exact_cover::search_trans(const Square& square) {
  init_trans(square);
  int32_t count = 0;
  run_search([&] {
    if (count < trans_limit_) {
      Transversal& t = transversals[count];
      for (int d = 0; d < por; d++) {
        int32_t info = solution[d]->info;
        t[info >> 11] = static_cast<uint8_t>((info >> 7) & 15);
      }
    }
    count++;
  });
  return count;
}

// Columns 1-100 are the cells; transversal j is the row of nodes 10j..10j+9
// with payload j.
void Exact_cover::init(int count) {
  reset_headers(raz);
  for (int j = 0; j < count; j++) {
    data* row = &nodes[por * j];
    for (int k = 0; k < por; k++) {
      int column = por * k + transversals[j][k] + 1;
      append_node(&row[k], column, j * 128 + column);
      row[k].left = &row[k == 0 ? por - 1 : k - 1];
      row[k].right = &row[k == por - 1 ? 0 : k + 1];
    }
  }
}

void Exact_cover::search(MateList& mates) {
  run_search([&] { save_solution(mates); });
}

void Exact_cover::save_solution(MateList& mates) {
  Square mate;
  for (int i = 0; i < por; i++) {
    const Transversal& t = transversals[solution[i]->info >> 7];
    for (int k = 0; k < por; k++) mate[por * k + t[k]] = static_cast<uint8_t>(i);
  }
  mates.push_back(mate);
}

int32_t Exact_cover::search_mate(const Square& square, MateList& mates) {
  int32_t n = search_trans(square);
  if (n >= por && n <= trans_limit_) {
    init(n);
    search(mates);
  }
  return n;
}
