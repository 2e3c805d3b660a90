#include "mpi_census.h"

#include <dirent.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "mpi_in_place.h"
#include "mpi_link.h"
#include "mpi_wire.h"
#include "record.h"
#include "result_files.h"
#include "result_folder.h"
#include "safe_file.h"
#include "shards.h"
#include "square_file.h"

using namespace mpi_link;

namespace {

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

// A square in half a byte a cell.
using Packed_cells = std::array<uint8_t, raz / 2>;

// A rank's own share of a census of a file that every rank reads: the
// squares it takes are read from the file, and their results journalled
// and kept here, for the rank's share of the files; rank 0 hears counts alone.
struct Rank_share {
  Wire_share wire;
  Part part;  // this rank's, of the ranks
  Square_file file;
  Census_journal journal;
  bool journalled = false;
  // Journals of a job of another number of ranks that this rank took over:
  // read, and removed with its own once the files are written.
  std::vector<std::unique_ptr<Census_journal>> adopted;
  // A square's result, with the square in half a byte a cell, for the
  // share it holds: 112 bytes a square without mates.
  struct Kept {
    uint64_t position;
    int32_t transversals;
    Packed_cells cells;
    MateList mates, forms;
  };
  // Guarded by the census's mutex while it runs.
  std::vector<Kept> kept;
  // The square_at of the squares the census took (and the journal gave
  // back), summed: rank 0 holds the ranks' sums to the survey's.
  uint64_t taken = 0;
  // The results once the census is done, for rank 0's merge.
  Share held;
  Wire_tally tally;  // since the last report
};

Packed_cells packed(const Square& square) {
  Packed_cells cells;
  for (int i = 0; i < raz / 2; i++) cells[i] = static_cast<uint8_t>(square[2 * i] | square[2 * i + 1] << 4);
  return cells;
}

Square unpacked(const Packed_cells& cells) {
  Square square;
  for (int i = 0; i < raz / 2; i++) {
    square[2 * i] = cells[i] & 15;
    square[2 * i + 1] = static_cast<uint8_t>(cells[i] >> 4);
  }
  return square;
}

// The results a rank kept of its share, sealed (the forms the journal did
// not keep found) and held as the share rank 0 merges (Rank_share::held);
// what became of them (Wire_tally::shard): 1 once they are held; 3 when
// the squares its census took do not ascend with their positions (the
// database changed under the job).  The squares are those its census
// took: rank 0 holds them to the survey (Rank_share::taken).
int32_t hold_share(Rank_share& share) {
  std::vector<Rank_share::Kept>& kept = share.kept;
  std::sort(kept.begin(), kept.end(),
            [](const Rank_share::Kept& a, const Rank_share::Kept& b) { return a.position < b.position; });
  // The database is sorted, so the squares ascend with their positions.
  Share& held = share.held;
  held.squares.reserve(kept.size());
  held.positions.reserve(kept.size());
  Square last{};
  for (const Rank_share::Kept& k : kept) {
    const Square square = unpacked(k.cells);
    if (!held.positions.empty() && !SquareLess()(last, square)) return 3;
    held.squares.insert(square);
    last = square;
    held.positions.push_back(k.position);
  }
  held.results = std::make_unique<Census_results>(held.squares);
  Census_results& results = *held.results;
  for (size_t i = 0; i < kept.size(); i++) results.put(i, kept[i].transversals, kept[i].mates, kept[i].forms);
  std::vector<Rank_share::Kept>().swap(kept);
  Square_census canonizer(share.wire.trans_limit);
  results.seal([&](const MateList& mates, MateList& forms) { canonizer.canonize(mates, forms); });
  for (size_t i = 0; i < results.size(); i++) {
    size_t first = 0, second = 0;
    if (results.mates(i).size() >= 2 && best_mate_pair(results.mates(i), first, second) == raz)
      say("Three mutually orthogonal DLS: square " + std::to_string(held.positions[i] + 1) +
          " of the sorted database with its mates #" + std::to_string(first + 1) + " and #" +
          std::to_string(second + 1));
  }
  return 1;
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
  class Queued_work;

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

// A worker of a rank: squares from the queue rank 0's chunks fill, results
// kept for the rank's share or encoded for rank 0, with the time each took.
class Rank_census::Queued_work final : public Census_work {
 public:
  explicit Queued_work(Rank_census& rank) : rank_(rank) {}

  bool next(uint64_t& position, Square& square) override {
    Rank_census& r = rank_;
    std::unique_lock<std::mutex> lock(r.mutex_);
    r.more_.wait(lock, [&] { return !r.queue_.empty() || r.no_more_ || r.halted(); });
    if (r.queue_.empty() || r.halted()) return false;
    position = r.queue_.front().position;
    square = r.queue_.front().square;
    r.queue_.pop_front();
    if (r.queue_.size() < r.reserve_) r.main_.notify_one();
    started_ = std::chrono::steady_clock::now();
    return true;
  }

  bool wants_forms() const override { return rank_.share_ != nullptr; }

  void finished(uint64_t position, const Square& square, int32_t transversals, const MateList& mates,
                const MateList& forms) override {
    Rank_census& r = rank_;
    if (r.share_ == nullptr) {
      record_.clear();
      encode_record(position, transversals, mates, record_);
    }
    const auto spent = std::chrono::steady_clock::now() - started_;
    const Packed_cells cells = r.share_ != nullptr ? packed(square) : Packed_cells{};
    const uint64_t at = r.share_ != nullptr ? square_at(position, square) : 0;
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.finished_++;
    r.working_ += spent;
    if (r.share_ == nullptr) {
      r.records_ += record_;
      return;
    }
    Wire_tally& tally = r.share_->tally;
    tally.done++;
    if (transversals >= 0) {
      tally.transversals += static_cast<uint64_t>(transversals);
      tally.mates += mates.size();
    }
    if (transversals < 0 || transversals > r.start_.trans_limit)
      tally.notes.push_back({position, transversals});
    r.share_->kept.push_back({position, transversals, cells, mates, forms});
    r.share_->taken += at;
  }

 private:
  Rank_census& rank_;
  std::chrono::steady_clock::time_point started_;
  std::string record_;
};

void Rank_census::worker() {
  Queued_work work(*this);
  // A rank with a share journals as the census on one machine does.
  census_worker(work, start_.trans_limit,
                share_ != nullptr && share_->journalled ? &share_->journal : nullptr);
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
  // A share taken to its end is held for rank 0's merge.
  if (share_ != nullptr && !halted()) {
    share_->tally.shard = hold_share(*share_);
    share_->tally.taken = share_->taken;
  }
  while (!report_sent()) std::this_thread::sleep_for(poll_interval);
  send_report(0, abandon_ ? 0 : stop_.cause().signal);
  while (!report_sent()) std::this_thread::sleep_for(poll_interval);
}

}  // namespace

namespace {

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
// share held.  Returns once the last report has left; the share keeps
// its journal open (and locked) until rank 0 says the files are written.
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
          share.kept.push_back({r.position, r.transversals, packed(one[0]), std::move(r.mates), {}});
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

// Removes what the rank wrote for its share: a shard of an earlier build, the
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
  // After a share, the end comes once rank 0 has merged the shares, each
  // rank writing its own rows.  A signal meanwhile stops the stretches in
  // hand (rank 0 then stops the merge) rather than the rank.
  Stop::Listening merging(stop);
  if (took_part)
    while ((status = wait_for(0, MPI_ANY_TAG)).MPI_TAG != end) {
      receive(status, message);
      if (status.MPI_TAG != merge_request) continue;
      std::string answer;
      if (own_share == nullptr) abort_job("a request of a merge from rank 0 to a rank that holds no share");
      if (!answer_share_request(message, own_share->held, stop, usable_threads(), answer))
        abort_job("a damaged request of a merge from rank 0");
      send_bytes(0, merge_answer, answer);
    }
  if (status.MPI_TAG != end) abort_job("an unexpected message from rank 0");
  receive(status, message);
  if (own_share != nullptr && message == std::string(1, '\1')) remove_share(*own_share);
  return Exit::done;
}
