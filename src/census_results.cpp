/*
 * Keeps one slot per square, filled by put and completed by seal, which asks canonize for missing
 * forms, then builds the set of distinct forms and the groups by mate count. The views from mates
 * and mate_forms point into a slot's vector, so a later put or seal on it can invalidate them.
 * Form indexes and groups hold only after seal.
 */
#include "census_results.h"

#include <algorithm>

int32_t best_mate_pair(const Squares_view& mates, size_t& first, size_t& second) {
  int32_t best = -1;
  for (size_t i = 0; i < mates.size(); i++)
    for (size_t j = i + 1; j < mates.size(); j++) {
      // Relabelling either mate permutes the pairs among themselves: their
      // number stays.
      uint64_t seen[2] = {0, 0};
      int32_t distinct = 0;
      for (int c = 0; c < raz; c++) {
        // Symbols 5 and 7 make pair 57, bit 57 of the first word; 9 and 9 make 99, bit 35 of the
        // second.
        const unsigned pair = mates[i][c] * por + mates[j][c];
        const uint64_t bit = uint64_t{1} << (pair & 63);
        distinct += (seen[pair >> 6] & bit) == 0;
        seen[pair >> 6] |= bit;
      }
      if (distinct > best) {
        best = distinct;
        first = i;
        second = j;
      }
    }
  return best;
}

Census_results::Census_results(const SquareSet& squares) : squares_(squares), slots_(squares.size()) {}

void Census_results::put(size_t position, int32_t transversals, const MateList& mates,
                         const MateList& forms) {
  Slot& slot = slots_[position];
  slot.mates_and_forms.clear();
  if (!mates.empty()) {
    // Room for the forms too, so that seal can append them without reallocating.
    slot.mates_and_forms.reserve(2 * mates.size());
    slot.mates_and_forms.assign(mates.begin(), mates.end());
    slot.mates_and_forms.insert(slot.mates_and_forms.end(), forms.begin(), forms.end());
  }
  slot.transversals = transversals;
  slot.mates = static_cast<uint32_t>(mates.size());
}

Squares_view Census_results::mates(size_t position) const {
  const Slot& slot = slots_[position];
  return {slot.mates_and_forms.data(), slot.mates};
}

Squares_view Census_results::mate_forms(size_t position) const {
  const Slot& slot = slots_[position];
  return {slot.mates_and_forms.data() + slot.mates, slot.mates};
}

uint64_t Census_results::mate_form_index(size_t position, size_t m) const {
  const Square& form = mate_forms(position)[m];
  return static_cast<uint64_t>(std::lower_bound(forms_.begin(), forms_.end(), form, SquareLess()) -
                               forms_.begin());
}

void Census_results::seal(const std::function<void(const MateList& mates, MateList& forms)>& canonize) {
  MateList mates, forms;
  // A vector no longer than its mate count has no forms yet; canonize must give one for each mate,
  // or mate_forms would reach past the end.
  for (Slot& slot : slots_)
    if (slot.mates_and_forms.size() == slot.mates && slot.mates > 0) {
      mates = slot.mates_and_forms;
      canonize(mates, forms);
      slot.mates_and_forms.insert(slot.mates_and_forms.end(), forms.begin(), forms.end());
    }
  forms_ = SquareSet();
  groups_.clear();
  for (size_t i = 0; i < slots_.size(); i++) {
    // Passes over squares that are not DLS (-1) and those still unknown (INT32_MIN).
    if (slots_[i].transversals < 0) continue;
    groups_[slots_[i].mates].push_back(i);
    for (const Square& form : mate_forms(i)) forms_.insert(form);
  }
  forms_.size();  // sorted now, so that readers on several threads may share it
}
