#include "mpi_census.h"

#include <dirent.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "census_lines.h"
#include "decimal.h"
#include "journal.h"
#include "merge.h"
#include "mpi_wire.h"
#include "record.h"
#include "result_files.h"
#include "result_folder.h"
#include "safe_file.h"
#include "shards.h"
#include "square_file.h"

namespace {

enum Tag : int { hello = 1, start, report, chunk_of_squares, stop, end, survey, surveyed, share, restored };

// A rank waiting for a message looks for it this often.  MPI's blocking
// calls spin on a core; a short sleep leaves the core to the workers, and
// the latency it adds is hidden because every rank asks for squares well
// before it runs out.
constexpr auto poll_interval = std::chrono::milliseconds(1);
// Rank 0 looks for reports this often while none comes.  Its every look
// takes a little from one of its own workers, and the ranks ask for squares
// two round trips ahead, so a slower answer costs them nothing: on two
// cores, 3 ms gave a census 1-2 % faster than 1 ms.
constexpr auto serve_interval = std::chrono::milliseconds(3);
// A rank that waits for nothing but a stop looks for it this often.
constexpr auto idle_interval = std::chrono::milliseconds(50);
// A rank asks for at least this much of its workers' time in squares (in
// seconds).  Every request wakes the rank's main thread a few times, on a
// processor a worker uses, and on this virtual machine a wake cost the
// worker about 100 microseconds; asking for 25 ms at a time keeps that
// under 1 %, and
// leaves a rank no more than that to finish when the others are done.
constexpr double ask_time = 0.025;

void say(const std::string& why);

[[noreturn]] void abort_job(const std::string& why) {
  // One write: mpirun forwards our standard error in the pieces we write,
  // and its own abort banner may land between two of them.
  say(why);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::abort();
}

// Receives the message that a probe found, whole, into bytes.
void receive(const MPI_Status& status, std::string& bytes) {
  int size = 0;
  MPI_Get_count(&status, MPI_BYTE, &size);
  bytes.resize(static_cast<size_t>(size));
  MPI_Recv(bytes.data(), size, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
           MPI_STATUS_IGNORE);
}

// A line of rank 0's on standard error, in one write (see abort_job).
void say(const std::string& why) {
  const std::string line = "dravex-mpi: " + why + "\n";
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

// How long rank 0 hears nothing from a rank before it says which rank it
// waits for (a rank stopped with SIGSTOP, a node that hangs): 60 s, or
// the whole seconds in DRAVEX_MPI_SILENCE_SECONDS.
std::chrono::seconds silence_limit() {
  const char* text = std::getenv("DRAVEX_MPI_SILENCE_SECONDS");
  uint64_t seconds = 0;
  if (text == nullptr || !parse_decimal(text, seconds) || seconds == 0 || seconds > INT32_MAX) seconds = 60;
  return std::chrono::seconds(seconds);
}

// Says once every silence_limit() that rank has said nothing since heard.
void note_silence(int rank, std::chrono::steady_clock::time_point heard,
                  std::chrono::steady_clock::time_point& noted) {
  const auto now = std::chrono::steady_clock::now();
  if (now - std::max(heard, noted) < silence_limit()) return;
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - heard).count();
  say("rank " + std::to_string(rank) + " has said nothing for " + std::to_string(silent) +
      " s (stopped, or its node hangs?); waiting for it");
  noted = now;
}

// Waits for a message from source with tag (either may be a wildcard),
// sleeping between looks; with note_silent, says when source is silent
// long.
MPI_Status wait_for(int source, int tag, bool note_silent = false) {
  MPI_Status status;
  const auto since = std::chrono::steady_clock::now();
  auto noted = since;
  for (;;) {
    int found = 0;
    MPI_Iprobe(source, tag, MPI_COMM_WORLD, &found, &status);
    if (found) return status;
    if (note_silent) note_silence(source, since, noted);
    std::this_thread::sleep_for(poll_interval);
  }
}

void send_empty(int rank, Tag tag) { MPI_Send(nullptr, 0, MPI_BYTE, rank, tag, MPI_COMM_WORLD); }

void send_bytes(int rank, Tag tag, const std::string& bytes) {
  MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, rank, tag, MPI_COMM_WORLD);
}

// What this rank tells rank 0 of itself.  A test build of another version
// sets DRAVEX_MPI_TEST_VERSION, to show that such a rank is refused.
Wire_hello own_hello(const std::string& command_line) {
  Wire_hello h;
  h.command_line = command_line;
  h.threads = usable_threads();
  h.fingerprint = census_fingerprint();
#ifdef DRAVEX_MPI_TEST_VERSION
  h.version = DRAVEX_MPI_TEST_VERSION;
#else
  h.version = DRAVEX_VERSION;
#endif
  return h;
}

// A command line of a hello as a user reads it: the arguments between
// blanks.
std::string readable(const std::string& command_line) {
  std::string text;
  for (char c : command_line) text += c == '\0' ? ' ' : c;
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

std::string hello_command_line(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; i++) line += std::string(argv[i]) + '\0';
  return line;
}

Mpi_helpers::Mpi_helpers(int ranks, std::string command_line)
    : ranks_(ranks),
      command_line_(std::move(command_line)),
      threads_(static_cast<size_t>(ranks), 0),
      workers_(static_cast<size_t>(ranks), 0) {}

void Mpi_helpers::take_hellos() {
  if (hellos_taken_) return;
  hellos_taken_ = true;
  // Every rank must find what rank 0 finds: the same version, and the
  // same results on the fingerprint's square.
  const Wire_hello own = own_hello(command_line_);
  std::string message;
  for (int rank = 1; rank < ranks_; rank++) {
    receive(wait_for(rank, hello, true), message);
    Wire_hello theirs;
    if (!decode_hello(message.data(), message.size(), theirs))
      abort_job("a damaged hello from rank " + std::to_string(rank));
    if (theirs.version != own.version || theirs.fingerprint != own.fingerprint)
      abort_job("rank " + std::to_string(rank) + " runs dravex " + theirs.version + " (build " +
                std::to_string(theirs.fingerprint) + "), rank 0 dravex " + own.version + " (build " +
                std::to_string(own.fingerprint) + "): every rank must run the same build");
    // Options given to some ranks only would be ignored on those.
    if (theirs.command_line != own.command_line)
      abort_job("rank " + std::to_string(rank) + " was given '" + readable(theirs.command_line) +
                "', rank 0 '" + readable(own.command_line) +
                "': every rank must be given the same command line");
    threads_[rank] = theirs.threads;
  }
}

uint32_t Mpi_helpers::workers(size_t pending, uint32_t threads) {
  take_hellos();
  uint32_t all = 0;
  for (int rank = 1; rank < ranks_; rank++) {
    // The rule of the census on one machine, rank by rank.
    workers_[rank] = census_workers(threads > 0 ? threads : threads_[rank], pending);
    all += workers_[rank];
  }
  return all;
}

void Mpi_helpers::serve(Census_feed& feed) {
  for (int rank = 1; rank < ranks_; rank++)
    send_bytes(rank, start, encode_start({feed.trans_limit(), workers_[rank], feed.chunk()}));
  Wire_report taken;
  std::vector<uint64_t> positions;
  // The report of a rank, received whole: its results, then its answer.
  serve_reports([&] { return feed.stopping(); },
                [&](size_t rank, const std::string& message, std::string& chunk) {
                  if (!decode_report(message.data(), message.size(), taken) ||
                      !feed.take_results(taken.records, taken.head.record_bytes))
                    abort_job("a damaged report from rank " + std::to_string(rank));
                  const Wire_report_head& head = taken.head;
                  if (head.final_state >= 0) {
                    // A rank stopped by a signal stops the whole census.
                    if (head.final_state > 0) feed.other_process_stopped(head.final_state);
                    return Answer::last;
                  }
                  if (head.want == 0) return Answer::none;
                  positions.clear();
                  feed.claim(head.want, positions);
                  for (const uint64_t position : positions)
                    append_square(chunk, position, feed.square(position));
                  return Answer::chunk;
                });
  // The ranks wait for the next census (a closure's next round) or their
  // release.
}

void Mpi_helpers::serve_reports(const std::function<bool()>& stopping, const Take_report& take) {
  const size_t ranks = static_cast<size_t>(ranks_);
  // Every transfer is started and then left to finish while the others
  // are served: a blocking call would wait for the other rank's next look
  // at its messages when a message is too large to travel at once.
  //
  // A report that arrives is received into its rank's buffer; reports of
  // a rank that come while one is being received wait, in order.  A chunk
  // travels in a buffer of its rank's own: the rank asks for the next only
  // once it has this one, so the buffer is free again by then.
  std::vector<std::string> reports(ranks), chunks(ranks);
  std::vector<MPI_Request> receiving(ranks, MPI_REQUEST_NULL), sending(ranks, MPI_REQUEST_NULL);
  struct Arrived {
    MPI_Message message;
    size_t size;
  };
  std::vector<std::deque<Arrived>> waiting(ranks);
  std::vector<bool> finished(ranks, false);
  std::vector<int> received(ranks);
  int running = ranks_ - 1;
  bool stop_sent = false;
  // When each rank was last heard from, and last said to be silent.
  using clock = std::chrono::steady_clock;
  std::vector<clock::time_point> heard(ranks, clock::now()), noted(ranks, clock::now());
  auto looked_at_silence = clock::now();

  // The report of a rank, received whole, taken; then its answer.
  auto take_report = [&](size_t rank) {
    MPI_Wait(&sending[rank], MPI_STATUS_IGNORE);
    std::string& out = chunks[rank];
    out.clear();
    switch (take(rank, reports[rank], out)) {
      case Answer::last:
        finished[rank] = true;
        running--;
        break;
      case Answer::chunk:
        MPI_Isend(out.data(), static_cast<int>(out.size()), MPI_BYTE, static_cast<int>(rank),
                  chunk_of_squares, MPI_COMM_WORLD, &sending[rank]);
        break;
      case Answer::none: break;
    }
  };

  while (running > 0) {
    if (!stop_sent && stopping()) {
      for (int rank = 1; rank < ranks_; rank++)
        if (!finished[rank]) send_empty(rank, stop);
      stop_sent = true;
    }
    bool served = false;
    for (;;) {
      int found = 0;
      MPI_Message message;
      MPI_Status status;
      MPI_Improbe(MPI_ANY_SOURCE, report, MPI_COMM_WORLD, &found, &message, &status);
      if (!found) break;
      int size = 0;
      MPI_Get_count(&status, MPI_BYTE, &size);
      waiting[static_cast<size_t>(status.MPI_SOURCE)].push_back({message, static_cast<size_t>(size)});
      heard[static_cast<size_t>(status.MPI_SOURCE)] = clock::now();
      served = true;
    }
    if (clock::now() - looked_at_silence >= std::chrono::seconds(1)) {
      looked_at_silence = clock::now();
      for (size_t rank = 1; rank < ranks; rank++)
        if (!finished[rank]) note_silence(static_cast<int>(rank), heard[rank], noted[rank]);
    }
    // The loop over the ranks costs nanoseconds a rank; with thousands of
    // ranks a list of those with reports waiting would do better.
    for (size_t rank = 1; rank < ranks; rank++)
      if (receiving[rank] == MPI_REQUEST_NULL && !waiting[rank].empty()) {
        Arrived& next = waiting[rank].front();
        reports[rank].resize(next.size);
        MPI_Imrecv(reports[rank].data(), static_cast<int>(next.size), MPI_BYTE, &next.message,
                   &receiving[rank]);
        waiting[rank].pop_front();
      }
    int count = 0;
    MPI_Testsome(ranks_, receiving.data(), &count, received.data(), MPI_STATUSES_IGNORE);
    if (count == MPI_UNDEFINED) count = 0;
    for (int i = 0; i < count; i++) take_report(static_cast<size_t>(received[static_cast<size_t>(i)]));
    if (!served && count == 0) std::this_thread::sleep_for(serve_interval);
  }
  MPI_Waitall(ranks_, sending.data(), MPI_STATUSES_IGNORE);
}

void Mpi_helpers::release() {
  if (released_) return;
  released_ = true;
  take_hellos();  // no message is left unreceived at the end
  const std::string merged(merged_ ? 1 : 0, '\1');
  for (int rank = 1; rank < ranks_; rank++) send_bytes(rank, end, merged);
}

namespace {

// A rank's own share of a census of a file that every rank reads: the
// squares it takes are read from the file, and their results journalled
// and kept here, for the rank's shard; rank 0 hears counts alone.
struct Rank_share {
  Wire_share wire;
  Part part;  // this rank's, of the ranks
  Square_file file;
  Census_journal journal;
  bool journalled = false;
  // Journals of a job of another number of ranks that this rank took over:
  // read, and removed with its own once the shards are merged.
  std::vector<std::unique_ptr<Census_journal>> adopted;
  // A square's result, without the square (read again for the shard): 64
  // bytes a square without mates.
  struct Kept {
    uint64_t position;
    int32_t transversals;
    MateList mates, forms;
  };
  // Guarded by the census's mutex while it runs.
  std::vector<Kept> kept;
  // The squares the census took (and the journal gave back), each at its
  // position, summed as square_at gives them: the squares read again for
  // the shard must sum the same, or the file changed under the job.
  uint64_t taken = 0;
  Wire_tally tally;  // since the last report
};

// A square at its position, as a number to sum over a share.
uint64_t square_at(uint64_t position, const Square& square) {
  return fnv1a(square.data(), raz, fnv1a(&position, sizeof position));
}

// The results a rank kept of its share, as its shard in the output folder
// (rank-K-of-N), and what became of it (Wire_tally::shard): 1 once it is
// there; 2 when a write failed (and says why); 3 when the squares read
// again are not those the census took (the database changed under the
// job), with nothing written.
int32_t write_rank_shard(Rank_share& share, Stop& stop) {
  std::vector<Rank_share::Kept>& kept = share.kept;
  std::sort(kept.begin(), kept.end(),
            [](const Rank_share::Kept& a, const Rank_share::Kept& b) { return a.position < b.position; });
  // The squares read again, a run of consecutive positions at a time; the
  // database is sorted, so they ascend with their positions.
  SquareSet squares;
  squares.reserve(kept.size());
  std::vector<uint64_t> positions;
  positions.reserve(kept.size());
  std::vector<Square> run;
  std::string why;
  uint64_t read_again = 0;
  for (size_t i = 0; i < kept.size();) {
    size_t end = i + 1;
    while (end < kept.size() && kept[end].position == kept[end - 1].position + 1 && end - i < 65536) end++;
    if (!share.file.read(kept[i].position, end - i, run, why)) {
      say("cannot read " + share.wire.input + " again for the shard: " + why);
      return 2;
    }
    for (size_t k = i; k < end; k++) {
      squares.insert(run[k - i]);
      positions.push_back(kept[k].position);
      read_again += square_at(kept[k].position, run[k - i]);
    }
    i = end;
  }
  // Nothing of squares other than those the census took goes into a shard.
  if (read_again != share.taken || squares.size() != kept.size()) return 3;
  Census_results results(squares);
  for (size_t i = 0; i < kept.size(); i++) results.put(i, kept[i].transversals, kept[i].mates, kept[i].forms);
  std::vector<Rank_share::Kept>().swap(kept);
  Square_census canonizer(share.wire.trans_limit);
  results.seal([&](const MateList& mates, MateList& forms) { canonizer.canonize(mates, forms); });
  for (size_t i = 0; i < results.size(); i++) {
    size_t first = 0, second = 0;
    if (results.mates(i).size() >= 2 && best_mate_pair(results.mates(i), first, second) == raz)
      say("Three mutually orthogonal DLS: square " + std::to_string(positions[i] + 1) +
          " of the sorted database with its mates #" + std::to_string(first + 1) + " and #" +
          std::to_string(second + 1));
  }
  const Shard_manifest manifest =
      shard_manifest(share.wire.database, share.wire.squares, share.wire.trans_limit, share.part,
                     share.wire.lines ? Layout::lines : Layout::blocks);
  const Result_folder folder(Result_folder(share.wire.output).path(shard_folder_name(share.part)));
  bool stopped = false;
  const bool written = write_shard(
      folder, results, manifest, stop, stopped,
      [](const std::string& path, const std::string& failure) {
        std::string line = write_error_line(path, failure);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!failure.empty()) say(line);
      },
      &positions);
  return written ? 1 : 2;
}

// A rank's squares between rank 0 and its workers, and their results on
// the way back: the squares themselves, or with a share their positions.
class Rank_census {
 public:
  Rank_census(const Wire_start& s, Stop& stop, Rank_share* share = nullptr)
      : start_(s), stop_(stop), share_(share) {}

  // Runs the census on this rank until rank 0 has no squares left or the
  // census stops; sends the last report.
  void run();

 private:
  void worker();
  // Rank 0's messages that have arrived: chunks and a stop.
  void take_messages();
  // Sets the reserve from the round trip of the chunk that has just come.
  // The lock is held.
  void measure_round_trip();
  // Starts sending the results gathered so far, asking for want more
  // squares.  One report at a time: the last must have left.
  void send_report(uint32_t want, int32_t final_state);
  // True once the last report has left (its buffer is free again).
  bool report_sent();
  bool halted() const { return abandon_ || stop_.requested(); }

  using Entry = Wire_square;

  const Wire_start start_;
  Stop& stop_;
  Rank_share* const share_;
  std::mutex mutex_;
  std::condition_variable more_;  // wakes the workers: squares, or the end
  std::condition_variable main_;  // wakes the main thread: squares to ask for, or the workers ended
  // Guarded by mutex_:
  std::deque<Entry> queue_;
  std::string records_;
  bool no_more_ = false;  // rank 0 has handed out every square
  // Squares finished and the workers' time on them: their mean cost.
  uint64_t finished_ = 0;
  std::chrono::steady_clock::duration working_{};
  uint32_t busy_ = 0;  // workers that have not ended
  // Set by the main thread, read by the workers without the lock:
  std::atomic<bool> abandon_{false};  // rank 0 stopped the census
  // The main thread's own:
  bool asking_ = false;  // a report that wants squares awaits its chunk
  std::chrono::steady_clock::time_point asked_at_;
  // The squares to keep queued: what the workers finish in two round trips
  // to rank 0, at their mean cost a square, plus one for each worker.
  // Measured on every chunk; it rises at once and falls by an eighth a
  // chunk.  Written by the main thread under the lock.
  size_t reserve_ = 0;
  // The squares to ask for: the reserve, or the workers' work for
  // ask_time if more.
  size_t ask_ = 0;
  // The main thread's own:
  std::string chunk_, report_;
  std::vector<Wire_square> arrived_;
  std::vector<Wire_range> ranges_;
  std::vector<Square> squares_;
  MPI_Request chunk_arriving_ = MPI_REQUEST_NULL, report_leaving_ = MPI_REQUEST_NULL;
};

void Rank_census::worker() {
  Square_census census(start_.trans_limit);
  MateList mates, forms;
  std::string record;
  // As the census on one machine.
  Journal_batch batch(share_ != nullptr && share_->journalled ? &share_->journal : nullptr);
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      more_.wait(lock, [&] { return !queue_.empty() || no_more_ || halted(); });
      if (queue_.empty() || halted()) break;
      entry = queue_.front();
      queue_.pop_front();
      if (queue_.size() < reserve_) main_.notify_one();
    }
    const auto started = std::chrono::steady_clock::now();
    if (share_ != nullptr) {
      const int32_t transversals = census.take(entry.square, mates, forms);
      batch.add(entry.position, transversals, mates);
      const auto spent = std::chrono::steady_clock::now() - started;
      std::lock_guard<std::mutex> lock(mutex_);
      finished_++;
      working_ += spent;
      Wire_tally& tally = share_->tally;
      tally.done++;
      if (transversals >= 0) {
        tally.transversals += static_cast<uint64_t>(transversals);
        tally.mates += mates.size();
      }
      if (transversals < 0 || transversals > start_.trans_limit)
        tally.notes.push_back({entry.position, transversals});
      share_->kept.push_back({entry.position, transversals, mates, forms});
      share_->taken += square_at(entry.position, entry.square);
      continue;
    }
    const int32_t transversals = census.find_mates(entry.square, mates);
    record.clear();
    encode_record(entry.position, transversals, mates, record);
    const auto spent = std::chrono::steady_clock::now() - started;
    std::lock_guard<std::mutex> lock(mutex_);
    finished_++;
    working_ += spent;
    records_ += record;
  }
  batch.flush();
  std::lock_guard<std::mutex> lock(mutex_);
  busy_--;
  main_.notify_one();
}

void Rank_census::take_messages() {
  int found = 0;
  MPI_Status status;
  if (asking_) {
    MPI_Test(&chunk_arriving_, &found, &status);
    if (found) {
      int size = 0;
      MPI_Get_count(&status, MPI_BYTE, &size);
      arrived_.clear();
      if (share_ == nullptr) {
        if (!decode_chunk(chunk_.data(), static_cast<size_t>(size), arrived_))
          abort_job("a damaged chunk from rank 0");
      } else {
        // Ranges of positions: their squares read here.
        ranges_.clear();
        if (!decode_ranges(chunk_.data(), static_cast<size_t>(size), ranges_))
          abort_job("a damaged chunk from rank 0");
        std::string why;
        for (const Wire_range& r : ranges_) {
          if (!share_->file.read(r.first, r.count, squares_, why))
            abort_job("rank " + std::to_string(share_->part.index + 1) + " cannot read " +
                      share_->wire.input + ": " + why);
          for (uint64_t i = 0; i < r.count; i++) arrived_.push_back({r.first + i, squares_[i]});
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.insert(queue_.end(), arrived_.begin(), arrived_.end());
        if (size == 0) no_more_ = true;
        asking_ = false;
        measure_round_trip();
      }
      more_.notify_all();
    }
  }
  MPI_Iprobe(0, stop, MPI_COMM_WORLD, &found, &status);
  if (found) {
    MPI_Recv(nullptr, 0, MPI_BYTE, 0, stop, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    abandon_ = true;
    more_.notify_all();
  }
}

bool Rank_census::report_sent() {
  int done = 0;
  MPI_Test(&report_leaving_, &done, MPI_STATUS_IGNORE);
  return done != 0;
}

void Rank_census::measure_round_trip() {
  if (finished_ == 0) return;
  using seconds = std::chrono::duration<double>;
  const double round_trip = seconds(std::chrono::steady_clock::now() - asked_at_).count();
  const double per_square = std::max(seconds(working_).count() / static_cast<double>(finished_), 1e-7);
  auto squares_in = [&](double time) {
    return static_cast<size_t>(std::min(time / per_square, 1e6)) * start_.workers;
  };
  reserve_ = std::max(squares_in(2 * round_trip) + start_.workers, reserve_ - reserve_ / 8);
  ask_ = std::max(reserve_, squares_in(ask_time));
}

void Rank_census::send_report(uint32_t want, int32_t final_state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (share_ != nullptr) {
      encode_tally(share_->tally, records_);
      share_->tally = Wire_tally();
    }
    encode_report(want, final_state, records_, report_);
    records_.clear();
  }
  if (want > 0) {
    // The chunk's receive is posted before it is asked for, so that rank 0
    // can send it whatever its size without waiting for this rank.
    chunk_.resize(size_t{want} * wire_square_bytes);
    MPI_Irecv(chunk_.data(), static_cast<int>(chunk_.size()), MPI_BYTE, 0, chunk_of_squares, MPI_COMM_WORLD,
              &chunk_arriving_);
    asking_ = true;
    asked_at_ = std::chrono::steady_clock::now();
  }
  MPI_Isend(report_.data(), static_cast<int>(report_.size()), MPI_BYTE, 0, report, MPI_COMM_WORLD,
            &report_leaving_);
}

void Rank_census::run() {
  // Squares are asked for before the queue runs dry (at first a chunk per
  // worker): the workers never wait for rank 0, and at the end a rank
  // holds only a few tens of milliseconds' work.
  reserve_ = ask_ = size_t{start_.chunk} * start_.workers;
  busy_ = start_.workers;
  std::vector<std::thread> threads;
  try {
    for (uint32_t w = 0; w < start_.workers; w++) threads.emplace_back([this] { worker(); });
  } catch (const std::system_error&) {
    // Threads that cannot start (a process limit on this node): the rank
    // goes on with those that did, or, with none, reports at once and
    // leaves its squares to the others.
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ -= start_.workers - static_cast<uint32_t>(threads.size());
  }
  // Results go to rank 0 with every request and at least this often, so
  // that its journal holds them should the job end.
  constexpr auto report_interval = std::chrono::seconds(2);
  auto last_report = std::chrono::steady_clock::now();
  for (;;) {
    take_messages();
    size_t queued;
    bool no_more, done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued = queue_.size();
      no_more = no_more_;
      done = busy_ == 0;
    }
    if (halted()) more_.notify_all();
    if (done && !asking_) break;
    const bool can_send = report_sent();
    const auto now = std::chrono::steady_clock::now();
    if (can_send && !asking_ && !no_more && !halted() && queued < reserve_) {
      send_report(static_cast<uint32_t>(ask_), -1);
      last_report = now;
    } else if (can_send && now - last_report >= report_interval) {
      send_report(0, -1);
      last_report = now;
    } else if (asking_ || !can_send) {
      std::this_thread::sleep_for(poll_interval);
    } else {
      // Nothing to wait for from rank 0 but a stop, which can wait a
      // little: sleep until the queue needs squares or a worker ends, so
      // that the main thread takes next to nothing from the workers'
      // processors.
      std::unique_lock<std::mutex> lock(mutex_);
      main_.wait_for(lock, idle_interval,
                     [&] { return (!no_more_ && queue_.size() < reserve_) || busy_ == 0; });
    }
  }
  for (auto& t : threads) t.join();
  // A share taken to its end is written as the rank's shard.
  if (share_ != nullptr && !halted()) share_->tally.shard = write_rank_shard(*share_, stop_);
  while (!report_sent()) std::this_thread::sleep_for(poll_interval);
  send_report(0, abandon_ ? 0 : stop_.cause().signal);
  while (!report_sent()) std::this_thread::sleep_for(poll_interval);
}

}  // namespace

namespace {

// The rank's own slices of the survey of the database at path: rank,
// rank + ranks, ...
Wire_surveyed survey_slices_of(const std::string& path, int rank, int ranks) {
  Wire_surveyed out;
  Square_file file;
  if (!file.open(path, out.why)) return out;
  out.squares = file.size();
  std::vector<uint64_t> slices;
  for (uint64_t slice = static_cast<uint64_t>(rank); slice < survey_slices(file.size());
       slice += static_cast<uint64_t>(ranks))
    slices.push_back(slice);
  // On every processor of the rank: a slice is some 14 MB read and
  // 65,536 squares compared and hashed, and independent of the others.
  std::vector<Slice_check> checks(slices.size());
  std::atomic<size_t> next{0};
  // Once a slice fails, later slices need no check: the first fault in
  // order is the one reported, and every earlier slice was taken already.
  std::atomic<size_t> failed{slices.size()};
  auto check_some = [&] {
    for (size_t i; (i = next++) < std::min(slices.size(), failed.load());) {
      checks[i] = check_slice(file, slices[i]);
      if (!checks[i].ok)
        for (size_t f = failed.load(); i < f && !failed.compare_exchange_weak(f, i);) {
        }
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted = std::min<size_t>(usable_threads(), slices.size());
  try {
    for (size_t t = 1; t < wanted; t++) threads.emplace_back(check_some);
  } catch (const std::system_error&) {
    // Fewer threads: the others take their slices.
  }
  check_some();
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::min(checks.size(), failed.load() + 1); i++) {
    const Slice_check& check = checks[i];
    if (!check.ok) {
      out.why = check.why;
      out.hashes.clear();
      return out;
    }
    out.hashes.push_back(check.hash);
  }
  out.ok = true;
  return out;
}

// The positions of kept results, ascending, as ranges.
std::string ranges_of(const std::vector<Rank_share::Kept>& kept) {
  std::string out;
  Wire_range r;
  for (const Rank_share::Kept& k : kept) {
    if (r.count > 0 && k.position == r.first + r.count) {
      r.count++;
      continue;
    }
    if (r.count > 0) append_range(out, r);
    r = {k.position, 1};
  }
  if (r.count > 0) append_range(out, r);
  return out;
}

// The rank's share of a census of a file: its journal restored and the
// positions it held told to rank 0, then its squares taken, then its
// shard written.  Returns once the last report has left; the share keeps
// its journal open (and locked) until rank 0 says the shards are merged.
void take_share(Rank_share& share, int rank, Stop& stop) {
  const Wire_share& w = share.wire;
  std::string why;
  if (!share.file.open(w.input, why) || share.file.size() != w.squares)
    abort_job("rank " + std::to_string(rank) + " cannot read " + w.input + " as rank 0 does: " + why);
  // The rank's folder is proved writable before the census, as dravex
  // proves its own: a rank that could not keep a journal or write its
  // shard must not take a share first.
  const Result_folder folder(Result_folder(w.output).path(shard_folder_name(share.part)));
  std::vector<std::string> made;
  const std::string unwritable = folder.prove_writable(made);
  if (!unwritable.empty())
    abort_job("rank " + std::to_string(rank) + " cannot write into its folder " + folder.name() + ": " +
              unwritable);
  folder.remove_dead_temporaries(Result_folder::Temporaries::journals);
  const Journal_key key = journal_key(w.squares, w.database, w.trans_limit);
  std::vector<Square> one;
  // Opens a journal at path, its records kept; false when it is another
  // census's (then it is set aside) or cannot be read.
  std::vector<std::pair<uint64_t, uint64_t>> journalled;  // positions, with square_at
  auto open_journal = [&](Census_journal& journal, const std::string& path) {
    std::string note;
    const bool open = journal.open(
        path, key, w.squares,
        [&](Journal_record& r) {
          if (!share.file.read(r.position, 1, one, why) || !plausible_record(one[0], r, w.trans_limit))
            return false;
          share.kept.push_back({r.position, r.transversals, std::move(r.mates), {}});
          journalled.push_back({r.position, square_at(r.position, one[0])});
          return true;
        },
        note);
    if (!note.empty()) std::cerr << note << std::flush;
    if (journal.busy()) abort_job("another census of this database uses " + path);
    return open;
  };
  share.journalled = open_journal(share.journal, folder.path(journal_file_name(key)));
  share.journal.on_failure([](const std::string& line) { std::cerr << line << std::flush; });
  for (const std::string& path : w.adopt) {
    share.adopted.push_back(std::make_unique<Census_journal>());
    open_journal(*share.adopted.back(), path);
  }
  // A square restored twice counts once.
  std::sort(share.kept.begin(), share.kept.end(),
            [](const Rank_share::Kept& a, const Rank_share::Kept& b) { return a.position < b.position; });
  share.kept.erase(std::unique(share.kept.begin(), share.kept.end(),
                               [](const Rank_share::Kept& a, const Rank_share::Kept& b) {
                                 return a.position == b.position;
                               }),
                   share.kept.end());
  std::sort(journalled.begin(), journalled.end());
  journalled.erase(std::unique(journalled.begin(), journalled.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   journalled.end());
  for (const auto& square : journalled) share.taken += square.second;
  for (const Rank_share::Kept& k : share.kept)
    if (k.transversals >= 0) {
      share.tally.transversals += static_cast<uint64_t>(k.transversals);
      share.tally.mates += k.mates.size();
    }
  send_bytes(0, restored, ranges_of(share.kept));
  Wire_start start{w.trans_limit, w.workers, 1};
  Stop::Listening listening(stop);
  Rank_census(start, stop, &share).run();
}

// Removes what the rank wrote for its share: the shard merged, the
// journal, and the folder if nothing else is in it.
void remove_share(Rank_share& share) {
  share.journal.remove();
  remove_shard_folder(Result_folder(share.wire.output).path(shard_folder_name(share.part)));
  for (const auto& journal : share.adopted) {
    journal->remove();
    remove_shard_folder(directory_of(journal->path()));
  }
}

}  // namespace

Exit help_census(const std::string& command_line, Stop& stop) {
  const std::string hello_bytes = encode_hello(own_hello(command_line));
  MPI_Send(hello_bytes.data(), static_cast<int>(hello_bytes.size()), MPI_BYTE, 0, hello, MPI_COMM_WORLD);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  std::unique_ptr<Rank_share> own_share;
  std::string message;
  MPI_Status status;
  bool took_part = false;
  // Rank 0 may take minutes to load and sort a large database.
  for (;;) {
    status = wait_for(0, MPI_ANY_TAG);
    if (status.MPI_TAG == survey) {
      receive(status, message);
      send_bytes(0, surveyed, encode_surveyed(survey_slices_of(message, rank, ranks)));
    } else if (status.MPI_TAG == share) {
      receive(status, message);
      own_share = std::make_unique<Rank_share>();
      if (!decode_share(message.data(), message.size(), own_share->wire))
        abort_job("a damaged share from rank 0");
      // The shards are numbered among the ranks that take squares.
      own_share->part = {static_cast<uint64_t>(rank - 1), static_cast<uint64_t>(ranks - 1), true};
      take_share(*own_share, rank, stop);
      took_part = true;
      break;
    } else if (status.MPI_TAG == start) {
      // A census, and after it maybe another (the rounds of a closure).
      receive(status, message);
      Wire_start s;
      if (!decode_start(message.data(), message.size(), s)) abort_job("a damaged start from rank 0");
      Stop::Listening listening(stop);
      Rank_census(s, stop).run();
      took_part = true;
    } else if (took_part && status.MPI_TAG != end) {
      // A stop may cross the last report; then it precedes the end.
      receive(status, message);
    } else {
      break;
    }
  }
  // After a share, the end comes once rank 0 has merged the shards.
  if (took_part)
    while ((status = wait_for(0, MPI_ANY_TAG)).MPI_TAG != end) receive(status, message);
  if (status.MPI_TAG != end) abort_job("an unexpected message from rank 0");
  receive(status, message);
  if (own_share != nullptr && message == std::string(1, '\1')) remove_share(*own_share);
  return Exit::done;
}

namespace {

// A path as every rank can find it whatever its working directory: from
// the root.
std::string from_root(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) return path;
  return path.empty() ? std::string(here) : std::string(here) + "/" + path;
}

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

bool Mpi_helpers::survey(const std::string& path, uint64_t& squares, uint64_t& hash, std::string& why) {
  Square_file file;
  if (!file.open(path, why)) return false;
  squares = file.size();
  for (int rank = 1; rank < ranks_; rank++) send_bytes(rank, Tag::survey, path);
  std::vector<uint64_t> hashes(survey_slices(squares));
  std::string message;
  why.clear();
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
  uint64_t total = 0, hash = 0;
  std::string why;
  if (!survey(input, total, hash, why) || !file.open(input, why)) {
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
  if (DIR* dir = ::opendir(request.output_dir.empty() ? "." : request.output_dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.rfind("dravex-", 0) == 0 && name.size() > 8 &&
          name.compare(name.size() - 8, 8, ".journal") == 0)
        fault = "a journal of a census by one process, " + output.path(name) + ", is there";
    }
    ::closedir(dir);
  }
  const std::string own = "-of-" + std::to_string(ranks_ - 1);
  for (const std::string& folder : output.share_folders()) {
    const std::string journal = folder + "/" + journal_file_name(key);
    if (folder.compare(folder.size() - own.size(), own.size(), own) != 0 &&
        ::access(journal.c_str(), F_OK) == 0)
      adopt.push_back(from_root(journal));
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
    // The rank has made its folder: rank 0 must see it to merge its shard.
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
  const Layout layout = file.layout();
  Census_lines lines(config.trans_limit, static_cast<int64_t>(std::time(nullptr)), [&](uint64_t position) {
    std::vector<Square> one;
    std::string unread;
    if (!file.read(position, 1, one, unread)) return std::string();
    if (request.where_from) return request.where_from(one[0]);
    const uint64_t line = layout == Layout::lines ? position + 1 : position * (por + 1) + 1;
    return "; line " + std::to_string(line) + " of " + request.input + ", " +
           (is_lk(one[0]) ? "a Latin square, not diagonal" : "not a Latin square");
  });
  const auto began = std::chrono::steady_clock::now();
  lines.started(total, restored_squares, all_workers);
  uint64_t handed = 0, done = 0, transversals = 0, mates = 0;
  std::vector<int32_t> shard_state(static_cast<size_t>(ranks_), 0);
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
  for (int rank = 1; rank < ranks_; rank++)
    if (shard_state[rank] == 3) {
      std::cerr << request.input << " changed during the job: the squares rank " << rank
                << " read again for its shard are not those its census took; no result file is written"
                << std::endl;
      return {File_census::Taken::yes, Exit::failed};
    }
  for (int rank = 1; rank < ranks_; rank++)
    if (shard_state[rank] != 1) {
      std::cerr << "Rank " << rank << " could not write its results into " << shards_text
                << "; the same command writes them from its journal" << std::endl;
      return {File_census::Taken::yes, Exit::failed};
    }

  // The shards, merged into the result files of one census.
  std::vector<std::string> folders;
  for (int rank = 1; rank < ranks_; rank++)
    folders.push_back(output.path(
        shard_folder_name({static_cast<uint64_t>(rank - 1), static_cast<uint64_t>(ranks_ - 1), true})));
  Merge_output out;
  out.report = [](const std::string& report) { std::cout << report << std::flush; };
  out.after_file = tell_file_written;
  out.threads = usable_threads();
  const Exit code = merge_shards(folders, output, stop, out, why);
  if (!why.empty()) std::cerr << why << std::endl;
  if (stopped_by_signal(code))
    std::cerr << "Stopped before the result files were written: the earlier files were left as they are; the "
                 "same command writes them from the ranks' journals"
              << std::endl;
  if (code != Exit::done) return {File_census::Taken::yes, code};
  // The ranks remove their shards and journals when they are let go.
  merged_ = true;
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "write error: " << reason_of(EIO) << std::endl;
    return {File_census::Taken::yes, Exit::failed};
  }
  return {File_census::Taken::yes, Exit::done};
}
