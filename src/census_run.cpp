/*
 * Brings a census up to date from its journals and its store, runs the squares that remain, and
 * removes the journals afterwards. Each journal opened here hands its records to restore(), which
 * feeds the census and, with a store, also collects them in from_journals_. join_store() passes
 * that buffer on, so journals opened after it would add records it has not seen.
 */
#include "census_run.h"

Resumed_census::Resumed_census(const SquareSet& squares, const Census_config& config, Stop& stop,
                               Census_store* store)
    : squares_(squares), census_(std::make_unique<Census>(squares, config, stop)), store_(store) {}

bool Resumed_census::restore(Journal_record& record) {
  if (!census_->restore(record)) return false;
  // Reached only for records the census accepted, so a refused one is not collected for the store.
  if (store_ != nullptr) encode_record(record.position, record.transversals, record.mates, from_journals_);
  return true;
}

bool Resumed_census::keep_journal(const std::string& path, const Journal_key& key, std::string& note) {
  journalled_ = journal_.open(
      path, key, squares_.size(), [this](Journal_record& r) { return restore(r); }, note);
  return journalled_;
}

bool Resumed_census::take_over(const std::string& path, const Journal_key& key, std::string& note) {
  taken_over_.push_back(std::make_unique<Census_journal>());
  Census_journal& other = *taken_over_.back();
  // The result of open() is not used: only busy() makes this function return false.
  other.open(
      path, key, squares_.size(), [this](Journal_record& r) { return restore(r); }, note);
  return !other.busy();
}

bool Resumed_census::join_store(Store_restored& restored, std::string& why) {
  // The leading :: selects the free function instead of this method; store_ is dereferenced, so it
  // must not be null.
  return ::join_store(*store_, *census_, squares_, journal_, from_journals_, restored, why);
}

void Resumed_census::run(Census_observer* observer, uint32_t helper_workers,
                         const std::function<void(Census&)>& meanwhile) {
  Census& census = *census_;
  // An empty meanwhile makes the last argument true, and the call below is then skipped.
  census.start(journalled_ || store_ != nullptr ? &journal_ : nullptr, observer, helper_workers, !meanwhile);
  if (meanwhile) meanwhile(census);
  census.finish();
  journal_.mirror(nullptr);
}

void Resumed_census::remove_journals() {
  journal_.remove();
  for (const auto& other : taken_over_) other->remove();
}
