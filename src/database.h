// The database file: its squares loaded and sorted, and written back
// sorted and without duplicates (-w) under a lock that keeps two
// write-backs of one database from losing each other's squares.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kvio.h"
#include "safe_file.h"
#include "spill.h"

class Database {
 public:
  explicit Database(std::string name) : name_(std::move(name)) {}
  // Releases the write-back lock, if still held.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Reads the squares of the file.  With for_writeback, the file is opened
  // as a write-back needs it: a link is followed to its target, anything
  // but a regular file is refused (without opening it, which could block)
  // and the advisory write-back lock is taken and held until write_back()
  // or the destructor.  A file that does not exist is an empty database.
  // The name "-" reads standard input (not for a write-back).  With
  // note_non_dls, the line each square that is not a DLS was first read
  // on is kept for line_of_non_dls.
  void load(bool for_writeback, bool note_non_dls = false);
  // Before load: the squares may take budget bytes of memory while they
  // are loaded, sorted and written back (0: no bound); beyond that they
  // are sorted in runs spilled into folder and merged as they are read
  // back, with the same result.  With form_threads, every DLS is replaced
  // by its canonical form as it is read, on that many threads.
  void bound_memory(uint64_t budget, std::string folder, uint32_t form_threads);
  // The runs the squares were spilled in: 0 when they fit in memory.
  size_t runs() const;
  // Why a run could not be written or read back, or "".
  std::string spill_error() const;

  const std::string& name() const { return name_; }
  // The squares, sorted and distinct: read back into memory from their
  // runs, if they were spilled, on the first call.
  const SquareSet& squares();
  // Their number, without holding them.
  uint64_t distinct();
  // Each of them, ascending, without holding them; false when spilled runs
  // cannot be read back (spill_error).
  bool each(const std::function<void(const Square&)>& take);
  // The complete squares read, duplicates included.
  uint64_t squares_read() const { return read_; }
  // The file does not exist.
  bool missing() const { return missing_; }
  // The file exists but could not be read to its end: writing the
  // database back would replace it with what little was read.  For a
  // write-back, also a file that is not a regular one, or a dangling link.
  bool unreadable() const { return unreadable_; }
  // Why, as "Permission denied" or "Is a directory".
  const std::string& why_unreadable() const { return why_unreadable_; }
  // What the read saw beside the squares: the first NUL byte, the digits
  // after the last whole square, gzip's magic bytes.
  const Read_facts& facts() const { return facts_; }
  // Where a square that is not a DLS was first read: its line (from 1),
  // or 0 for a square that is a DLS, was not read, or was loaded without
  // note_non_dls.
  uint64_t line_of_non_dls(const Square& s) const;
  // With note_non_dls: when the squares read last, two or more, are none
  // of them Latin (as every square after a digit lost or added is not),
  // the line the first of them starts on; else 0.
  uint64_t not_latin_from() const { return not_latin_run_ >= 2 ? not_latin_line_ : 0; }

  // Replaces every DLS by its canonical form (dls_form.h) on threads
  // threads; the others stay as read.  The squares are then the classes.
  void to_dls_forms(uint32_t threads);

  // Replaces the file (its target, for a link) with the squares as text
  // blocks, sorted and without duplicates: written beside it, synced and
  // renamed into place, with the old file's permission bits and, where it
  // may, its owner, and only if the file is still the one that was read,
  // unchanged.  Needs load(true).  Returns true, or false with the name to
  // report in failed_name and why in reason; nothing is left behind on a
  // failure.
  bool write_back(std::string& failed_name, std::string& reason, Layout layout = Layout::blocks);

 private:
  // Opens the file for a write-back and takes its lock; -1 for a file that
  // does not exist or is refused (unreadable_ set).
  int open_for_writeback();
  void release_lock();
  // load() within the memory budget, from fd.
  void load_bounded(int fd, bool for_writeback, bool note_non_dls);
  // Marks the file as not read to its end, for this reason (the first
  // one given counts).
  void unreadable(const std::string& reason);

  std::string name_;
  SquareSet squares_;
  // The squares in runs, while they are spilled and not read back.
  std::unique_ptr<Sorted_squares> spilled_;
  uint64_t distinct_ = UINT64_MAX;  // counted once
  uint64_t budget_ = 0;
  std::string spill_folder_;
  uint32_t form_threads_ = 0;
  bool forms_taken_ = false;  // every DLS is its form already
  uint64_t read_ = 0;
  bool missing_ = false;
  bool unreadable_ = false;
  std::string why_unreadable_;
  Read_facts facts_;
  // The first line of each square that is not a DLS: few, in a database of
  // DLS.
  std::map<Square, uint64_t> non_dls_lines_;
  // The squares read last that are not Latin, and the line of their first.
  uint64_t not_latin_run_ = 0, not_latin_line_ = 0;
  void note_not_dls(const Square& s, uint64_t line);
  // The file the name leads to (a link followed), the descriptor holding
  // the write-back lock on it from reading to rename, and what it was when
  // locked.
  std::string target_;
  int lock_fd_ = -1;
  File_identity read_identity_;
};
