// A census resumed from what earlier runs kept, then run: the one way the
// driver and the library take a census.  What the census's journal holds
// comes back first, then what the journals of other processes that took
// part hold (taken over: removed with the census's own), then what the
// store holds; the census then runs on this process's workers and its
// helpers', every batch of results going into the store and the journal.
//
//   Resumed_census run(squares, config, stop, store);
//   run.keep_journal(path, key, note);   // optional
//   run.take_over(other, key, note);     // optional, any number
//   run.join_store(restored, why);       // with a store
//   run.run(observer, helper_workers, serve_or_watch);
//   ... run.census().results() ...
//   run.remove_journals();               // once its files are written
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "census.h"
#include "journal.h"
#include "store.h"

class Resumed_census {
 public:
  // The census of squares (which must outlive the census: release_census), to
  // be kept in store (none: nullptr), which must outlive it too.
  Resumed_census(const SquareSet& squares, const Census_config& config, Stop& stop, Census_store* store);

  // Restores the records of the census's journal at path (under key) and
  // keeps the journal from here; note receives what to tell the user.
  // False when no journal can be kept (journal().busy(): another census
  // of this database has it; journal().open_error() says why).
  bool keep_journal(const std::string& path, const Journal_key& key, std::string& note);
  // Restores the records of another process's journal of this census at
  // path, removed by remove_journals(); note as above.  False when another
  // census has it open.
  bool take_over(const std::string& path, const Journal_key& key, std::string& note);
  // Joins the store: what the journals gave back goes into it, and what it
  // holds of the squares not yet done is restored (store.h's join_store).
  // False, with why, when the store cannot be read.
  bool join_store(Store_restored& restored, std::string& why);

  // Takes the squares not yet done, to the end or to a stop, telling
  // observer (none: nullptr): on this process's workers and helper_workers
  // more through census().feed(), while the calling thread runs meanwhile
  // (serving the helpers, watching the census; until the census is done
  // or stops); without meanwhile, the calling thread is one of the
  // workers.  The journal is written when kept or when there is a store.
  void run(Census_observer* observer, uint32_t helper_workers, const std::function<void(Census&)>& meanwhile);

  Census& census() { return *census_; }
  const Census& census() const { return *census_; }
  Census_journal& journal() { return journal_; }
  bool journalled() const { return journalled_; }
  // The journals taken over, in the order given.
  const std::vector<std::unique_ptr<Census_journal>>& taken_over() const { return taken_over_; }
  // The census and its results, given up (a closure's rounds keep only
  // their journals, removed once every round's files are written; the
  // library keeps only the results); census() is not to be called after.
  std::unique_ptr<Census> release_census() { return std::move(census_); }
  // Removes the census's journal and those taken over: the census is
  // complete and its results are kept.
  void remove_journals();

 private:
  bool restore(Journal_record& record);

  const SquareSet& squares_;
  std::unique_ptr<Census> census_;
  Census_store* store_;
  Census_journal journal_;
  bool journalled_ = false;
  std::vector<std::unique_ptr<Census_journal>> taken_over_;
  // The records the journals gave back, in the journal's encoding, for
  // the store, which may not have them (a census stopped by a run without
  // one).
  std::string from_journals_;
};
