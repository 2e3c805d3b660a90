#include "mpi_in_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "census_lines.h"
#include "journal.h"
#include "merge.h"
#include "mpi_census.h"
#include "mpi_link.h"
#include "result_files.h"
#include "result_folder.h"
#include "safe_file.h"
#include "shards.h"
#include "square_file.h"

using namespace mpi_link;

Wire_surveyed survey_slices_of(const std::string& path, int rank, int ranks) {
  Wire_surveyed out;
  Square_file file;
  if (!file.open(path, out.why)) return out;
  out.squares = file.size();
  Survey survey = survey_file(file, static_cast<uint64_t>(rank), static_cast<uint64_t>(ranks));
  out.ok = survey.ok;
  out.why = std::move(survey.why);
  out.hashes = std::move(survey.hashes);
  out.sum = survey.sum;
  return out;
}

namespace {

// The positions not done, handed out in order as ranges.
class Pending_positions {
 public:
  explicit Pending_positions(uint64_t total) : total_(total), done_((total + 63) / 64, 0) {}
  // Marks a position done (a journal held it): false if it was already.
  bool mark(uint64_t p) {
    uint64_t& word = done_[p / 64];
    const uint64_t bit = uint64_t{1} << (p % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  // Appends up to n positions not done and not handed out yet, as ranges;
  // returns how many.
  uint64_t hand_out(uint64_t n, std::string& chunk) {
    uint64_t given = 0;
    while (given < n && next_ < total_) {
      if (is_done(next_)) {
        next_++;
        continue;
      }
      const uint64_t first = next_;
      while (next_ < total_ && given < n && !is_done(next_)) {
        next_++;
        given++;
      }
      append_range(chunk, {first, next_ - first});
    }
    return given;
  }

 private:
  bool is_done(uint64_t p) const { return (done_[p / 64] >> (p % 64)) & 1; }
  uint64_t total_, next_ = 0;
  std::vector<uint64_t> done_;  // a bit a square: 1 byte for 8 squares on rank 0
};

}  // namespace

bool Mpi_helpers::survey(const std::string& path, uint64_t& squares, uint64_t& hash, uint64_t& sum,
                         std::string& why) {
  Square_file file;
  if (!file.open(path, why)) return false;
  squares = file.size();
  for (int rank = 1; rank < ranks_; rank++) send_bytes(rank, Tag::survey, path);
  std::vector<uint64_t> hashes(survey_slices(squares));
  std::string message;
  why.clear();
  sum = 0;
  for (int rank = 0; rank < ranks_; rank++) {
    Wire_surveyed theirs;
    if (rank == 0) {
      theirs = survey_slices_of(path, 0, ranks_);
    } else {
      receive(wait_for(rank, surveyed, true), message);
      if (!decode_surveyed(message.data(), message.size(), theirs))
        abort_job("a damaged survey from rank " + std::to_string(rank));
    }
    const std::string who = rank == 0 ? "" : "rank " + std::to_string(rank) + ": ";
    if (!theirs.ok) {
      if (why.empty()) why = who + theirs.why;
      continue;
    }
    size_t k = 0;
    for (uint64_t slice = static_cast<uint64_t>(rank); slice < hashes.size() && k < theirs.hashes.size();
         slice += static_cast<uint64_t>(ranks_))
      hashes[slice] = theirs.hashes[k++];
    sum += theirs.sum;
    if ((theirs.squares != squares || k != theirs.hashes.size()) && why.empty())
      why = "rank " + std::to_string(rank) + " finds " + std::to_string(theirs.squares) +
            " squares in it, rank 0 " + std::to_string(squares);
  }
  hash = database_hash(hashes, squares);
  return why.empty();
}

File_census Mpi_helpers::census_of_file(const File_census_request& request, Stop& stop,
                                        std::string& why_not) {
  take_hellos();
  const std::string input = from_root(request.input);
  Square_file file;
  uint64_t total = 0, hash = 0, surveyed_sum = 0;
  std::string why;
  if (!survey(input, total, hash, surveyed_sum, why) || !file.open(input, why)) {
    why_not = why == "it is empty" ? "" : why;
    return {File_census::Taken::not_this_file};
  }
  std::string fault;
  const Result_folder output(request.output_dir);
  const Journal_key key = journal_key(total, hash, request.config.trans_limit);
  // A census begun by one process resumes from its journal on rank 0 (the
  // ranks' journals name the database otherwise); the ranks' journals of
  // a job of another number of ranks are taken over, a share to a rank.
  std::vector<std::string> adopt;
  for (const std::string& name : output.names())
    if (name.rfind("dravex-", 0) == 0 && name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0)
      fault = "a journal of a census by one process, " + output.path(name) + ", is there";
  for (const std::string& folder : output.share_folders()) {
    const std::string journal = folder + "/" + journal_file_name(key);
    uint64_t k = 0, n = 0;
    bool ranks = false;
    const bool own = result_name::read_shard_folder(folder.substr(folder.rfind('/') + 1), k, n, ranks) &&
                     n == static_cast<uint64_t>(ranks_ - 1);
    if (!own && ::access(journal.c_str(), F_OK) == 0) adopt.push_back(from_root(journal));
  }
  if (!fault.empty()) {
    why_not = fault;
    return {File_census::Taken::no_file};
  }
  std::sort(adopt.begin(), adopt.end());

  if (request.copy) {
    std::cerr << request.unsorted << ": the ranks read a sorted copy of it; dravex -w sorts it once"
              << std::endl;
  } else {
    // Sorted, without repeats: it is its own sorted database.
    std::cout << "Squares in input: " << total << std::endl;
    std::cout << "Unique: " << total << std::endl;
    std::cout << "Duplicate: 0" << std::endl;
  }

  const Census_config& config = request.config;
  Wire_share w;
  w.trans_limit = config.trans_limit;
  w.squares = total;
  w.database = key.hash;
  w.lines = request.layout == Layout::lines;
  w.input = input;
  w.output = from_root(request.output_dir);
  uint32_t all_workers = 0;
  for (int rank = 1; rank < ranks_; rank++) {
    w.workers = census_workers(config.threads_asked ? config.threads : threads_[rank], total);
    w.adopt.clear();
    for (size_t i = static_cast<size_t>(rank - 1); i < adopt.size(); i += static_cast<size_t>(ranks_ - 1))
      w.adopt.push_back(adopt[i]);
    all_workers += w.workers;
    send_bytes(rank, share, encode_share(w));
  }
  // What the ranks' journals held.
  Pending_positions pending(total);
  uint64_t restored_squares = 0;
  for (int rank = 1; rank < ranks_; rank++) {
    std::string message;
    receive(wait_for(rank, restored, true), message);
    // The rank has made its folder: rank 0 must see it to resume its journal.
    const std::string share_folder = output.path(
        shard_folder_name({static_cast<uint64_t>(rank - 1), static_cast<uint64_t>(ranks_ - 1), true}));
    struct stat st;
    if (::stat(share_folder.c_str(), &st) != 0)
      abort_job("rank " + std::to_string(rank) + " keeps its results in " + share_folder +
                ", which rank 0 cannot see: the output folder must be one that every node shares");
    std::vector<Wire_range> ranges;
    if (!decode_ranges(message.data(), message.size(), ranges))
      abort_job("a damaged list of restored squares from rank " + std::to_string(rank));
    for (const Wire_range& r : ranges)
      for (uint64_t p = r.first; p < r.first + r.count; p++) {
        if (p >= total)
          abort_job("rank " + std::to_string(rank) + "'s journal holds squares beyond the database");
        if (!pending.mark(p))
          abort_job("square " + std::to_string(p + 1) +
                    " is in the journals of two ranks; they are not of one job");
        restored_squares++;
      }
  }

  // The census: ranges handed out, counts taken back.
  Census_lines lines(config.trans_limit, static_cast<int64_t>(std::time(nullptr)), [&](uint64_t position) {
    std::vector<Square> one;
    std::string unread;
    if (!file.read(position, 1, one, unread)) return std::string();
    if (request.where_from) return request.where_from(one[0]);
    return non_dls_origin(file.line_of(position), request.input, one[0]);
  });
  const auto began = std::chrono::steady_clock::now();
  const int64_t started = static_cast<int64_t>(std::time(nullptr));
  lines.started(total, restored_squares, all_workers);
  uint64_t handed = 0, done = 0, transversals = 0, mates = 0;
  std::vector<int32_t> shard_state(static_cast<size_t>(ranks_), 0);
  uint64_t taken_sum = 0;  // of the ranks' shares, as their census took them
  {
    Stop::Listening listening(stop);
    Wire_report report;
    Wire_tally tally;
    serve_reports([&] { return stop.requested(); },
                  [&](size_t rank, const std::string& bytes, std::string& chunk) {
                    if (!decode_report(bytes.data(), bytes.size(), report) ||
                        !decode_tally(report.records, report.head.record_bytes, tally) ||
                        tally.done > handed - done)
                      abort_job("a damaged report from rank " + std::to_string(rank));
                    done += tally.done;
                    transversals += tally.transversals;
                    mates += tally.mates;
                    for (const Wire_note& n : tally.notes)
                      if (n.position < total)
                        lines.finished(n.position, n.transversals, restored_squares + done);
                    if (tally.done > 0) lines.finished(0, 0, restored_squares + done);
                    stop.squares_done(done);
                    if (report.head.final_state >= 0) {
                      shard_state[rank] = tally.shard;
                      taken_sum += tally.taken;
                      if (report.head.final_state > 0)
                        stop.request(Stop_reason::other_process, report.head.final_state);
                      return Answer::last;
                    }
                    if (report.head.want == 0) return Answer::none;
                    // A rank that asks is always answered: with no range once
                    // the census stops.
                    if (!stop.requested()) handed += pending.hand_out(report.head.want, chunk);
                    return Answer::chunk;
                  });
  }
  lines.summary();
  const std::string shards_text = output.path("rank-*-of-" + std::to_string(ranks_ - 1));
  if (stop.requested()) {
    std::ostringstream line;
    line << "Census stopped: " << restored_squares + done << " of " << total
         << " squares done; the same command on " << ranks_
         << " ranks resumes it from the ranks' journals in " << shards_text << "\n";
    std::cerr << line.str() << std::flush;
    return {File_census::Taken::yes, stop.exit_code()};
  }
  std::cerr << census_done_line(
                   done, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                   restored_squares, transversals, mates)
            << std::flush;
  // Every square was taken by one rank (rank 0 marked each once), so the
  // ranks' sums are the survey's unless a square a census took is not the
  // one surveyed at its position: the file was written over meanwhile.
  bool changed = taken_sum != surveyed_sum;
  for (int rank = 1; rank < ranks_; rank++) changed = changed || shard_state[rank] == 3;
  if (changed) {
    std::cerr << request.input
              << " changed during the job: the squares the ranks took are not those they surveyed; no result "
                 "file is written"
              << std::endl;
    return {File_census::Taken::yes, Exit::failed};
  }
  for (int rank = 1; rank < ranks_; rank++)
    if (shard_state[rank] != 1) {
      std::cerr << "Rank " << rank << " could not write its results into " << shards_text
                << "; the same command writes them from its journal" << std::endl;
      return {File_census::Taken::yes, Exit::failed};
    }

  // The ranks' shares, merged where they are held into the result files
  // of one census, or into its report alone: rank 0 merges the forms and
  // puts the files in place; each rank writes its own rows.
  Share_merge how;
  how.squares = total;
  how.database = hash;
  how.trans_limit = config.trans_limit;
  how.layout = request.layout;
  how.report = [](const std::string& report) { std::cout << report << std::flush; };
  how.after_file = tell_file_written;
  how.files = request.files;
  how.holders = static_cast<unsigned>(ranks_ - 1);
  // Requests are sent without waiting for a rank to take them, so that a
  // rank that falls silent (stopped, or its node hangs) is named as the
  // answers are awaited, not waited for in a send; each is kept until it
  // has gone.
  struct Sent {
    std::vector<std::string> requests;
    std::vector<MPI_Request> sending;
  };
  std::deque<Sent> sent;
  how.send = [&](const std::vector<std::string>& requests) {
    sent.push_back({requests, std::vector<MPI_Request>(requests.size(), MPI_REQUEST_NULL)});
    Sent& s = sent.back();
    for (size_t r = 0; r < s.requests.size(); r++) {
      if (s.requests[r].empty()) continue;
      // A message counts its bytes in an int; the merge keeps its requests
      // far below that.
      if (s.requests[r].size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        abort_job("a request of a merge beyond a message");
      MPI_Isend(s.requests[r].data(), static_cast<int>(s.requests[r].size()), MPI_BYTE,
                static_cast<int>(r + 1), merge_request, MPI_COMM_WORLD, &s.sending[r]);
    }
  };
  how.receive = [&](std::vector<std::string>& requests, std::string&) {
    Sent& s = sent.front();
    for (size_t r = 0; r < requests.size(); r++)
      if (!requests[r].empty()) receive(wait_for(static_cast<int>(r + 1), merge_answer, true), requests[r]);
    MPI_Waitall(static_cast<int>(s.sending.size()), s.sending.data(), MPI_STATUSES_IGNORE);
    sent.pop_front();
    return true;
  };
  how.manifest = [&] {
    Census_manifest m = Census_manifest::of_run("dravex-mpi", request.command_line, started);
    m.database = request.database;
    struct stat st;
    if (!request.copy && ::stat(input.c_str(), &st) == 0) m.database_bytes = std::to_string(st.st_size);
    m.from_journal = restored_squares;
    m.computed = done;
    return m;
  };
  const Exit code = merge_shares(output, stop, how, why);
  if (!why.empty()) std::cerr << why << std::endl;
  if (stopped_by_signal(code) && request.files)
    std::cerr << "Stopped before the result files were written: the earlier files were left as they are; the "
                 "same command writes them from the ranks' journals"
              << std::endl;
  if (code != Exit::done) return {File_census::Taken::yes, code};
  // The ranks remove their journals and folders when they are let go.
  merged_ = true;
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "write error: " << reason_of(EIO) << std::endl;
    return {File_census::Taken::yes, Exit::failed};
  }
  return {File_census::Taken::yes, Exit::done};
}
