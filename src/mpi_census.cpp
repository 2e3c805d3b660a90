#include "mpi_census.h"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "journal.h"
#include "mpi_wire.h"

namespace {

enum Tag : int { hello = 1, start, report, chunk_of_squares, stop, end };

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
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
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

// What this rank tells rank 0 of itself.  A test build of another version
// sets DRAVEX_MPI_TEST_VERSION, to show that such a rank is refused.
Wire_hello own_hello(const std::string& command_line) {
  Wire_hello h;
  h.command_line = command_line;
  h.threads = std::max<uint32_t>(1, usable_threads());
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
  const size_t ranks = static_cast<size_t>(ranks_);
  for (int rank = 1; rank < ranks_; rank++) {
    const std::string s = encode_start({feed.trans_limit(), workers_[rank], feed.chunk()});
    MPI_Send(s.data(), static_cast<int>(s.size()), MPI_BYTE, rank, start, MPI_COMM_WORLD);
  }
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
  Wire_report taken;
  std::vector<uint64_t> positions;
  // When each rank was last heard from, and last said to be silent.
  using clock = std::chrono::steady_clock;
  std::vector<clock::time_point> heard(ranks, clock::now()), noted(ranks, clock::now());
  auto looked_at_silence = clock::now();

  // The report of a rank, received whole: its results, then its answer.
  auto take_report = [&](size_t rank) {
    const std::string& message = reports[rank];
    if (!decode_report(message.data(), message.size(), taken) ||
        !feed.take_results(taken.records, taken.head.record_bytes))
      abort_job("a damaged report from rank " + std::to_string(rank));
    const Wire_report_head& head = taken.head;
    if (head.final_state >= 0) {
      finished[rank] = true;
      running--;
      // A rank stopped by a signal stops the whole census.
      if (head.final_state > 0) feed.other_process_stopped(head.final_state);
    } else if (head.want > 0) {
      MPI_Wait(&sending[rank], MPI_STATUS_IGNORE);
      std::string& out = chunks[rank];
      out.clear();
      positions.clear();
      feed.claim(head.want, positions);
      for (const uint64_t position : positions) append_square(out, position, feed.square(position));
      MPI_Isend(out.data(), static_cast<int>(out.size()), MPI_BYTE, static_cast<int>(rank), chunk_of_squares,
                MPI_COMM_WORLD, &sending[rank]);
    }
  };

  while (running > 0) {
    if (!stop_sent && feed.stopping()) {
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
  release();
}

void Mpi_helpers::release() {
  if (released_) return;
  released_ = true;
  take_hellos();  // no message is left unreceived at the end
  for (int rank = 1; rank < ranks_; rank++) send_empty(rank, end);
}

namespace {

// A rank's squares between rank 0 and its workers, and their results on
// the way back.
class Rank_census {
 public:
  Rank_census(const Wire_start& s, const Stop& stop) : start_(s), stop_(stop) {}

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
  const Stop& stop_;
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
  MPI_Request chunk_arriving_ = MPI_REQUEST_NULL, report_leaving_ = MPI_REQUEST_NULL;
};

void Rank_census::worker() {
  Square_census census(start_.trans_limit);
  MateList mates;
  std::string record;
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
    const int32_t transversals = census.find_mates(entry.square, mates);
    record.clear();
    encode_record(entry.position, transversals, mates, record);
    const auto spent = std::chrono::steady_clock::now() - started;
    std::lock_guard<std::mutex> lock(mutex_);
    finished_++;
    working_ += spent;
    records_ += record;
  }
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
      if (!decode_chunk(chunk_.data(), static_cast<size_t>(size), arrived_))
        abort_job("a damaged chunk from rank 0");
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
  while (!report_sent()) std::this_thread::sleep_for(poll_interval);
  send_report(0, abandon_ ? 0 : stop_.cause().signal);
  while (!report_sent()) std::this_thread::sleep_for(poll_interval);
}

}  // namespace

int help_census(const std::string& command_line, Stop& stop) {
  const std::string hello_bytes = encode_hello(own_hello(command_line));
  MPI_Send(hello_bytes.data(), static_cast<int>(hello_bytes.size()), MPI_BYTE, 0, hello, MPI_COMM_WORLD);
  // Rank 0 may take minutes to load and sort a large database.
  MPI_Status status = wait_for(0, MPI_ANY_TAG);
  std::string message;
  if (status.MPI_TAG == start) {
    receive(status, message);
    Wire_start s;
    if (!decode_start(message.data(), message.size(), s)) abort_job("a damaged start from rank 0");
    {
      Stop::Listening listening(stop);
      Rank_census(s, stop).run();
    }
    // A stop may cross the last report; then it precedes the end.
    while ((status = wait_for(0, MPI_ANY_TAG)).MPI_TAG != end) receive(status, message);
  }
  if (status.MPI_TAG != end) abort_job("an unexpected message from rank 0");
  receive(status, message);
  return 0;
}
