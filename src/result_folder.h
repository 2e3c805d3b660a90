// The folder of the result files and the journal (-d): its paths, the
// files of an earlier census that this one replaces or removes, the
// temporary files of runs that were killed, and the check that a run
// never writes or removes its own database.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// The names of the result files, for every writer and reader of them.
namespace result_name {
constexpr const char* ortogon = "out_ortogon.txt";
constexpr const char* mate_forms = "out_kf_mates.txt";
constexpr const char* table = "out_census.tsv";
constexpr const char* mates = "out_mates.tsv";
constexpr const char* graph_edges = "out_graph_edges.tsv";
constexpr const char* graph_vertices = "out_graph_vertices.tsv";
constexpr const char* graph_switches = "out_graph_switches.tsv";
constexpr const char* graphml = "out_graph.graphml";
constexpr const char* structures = "out_structures.tsv";
constexpr const char* classes = "out_classes.tsv";
constexpr const char* triples = "out_triples.tsv";
constexpr const char* closure_db = "out_closure_db.txt";
// What made the files: the census's manifest.
constexpr const char* census_manifest = "dravex-census.txt";
// The group of the squares with this many mates: out_kf_N.txt.
std::string group(uint64_t mates);
// The shard folder of part index (from 0) of count: "part-K-of-N", or
// "rank-K-of-N" for the share of a rank of a job; and a name read back as
// one (K and N decimal digits), false for any other name.
std::string shard_folder(uint64_t index, uint64_t count, bool ranks);
bool read_shard_folder(const std::string& name, uint64_t& index, uint64_t& count, bool& ranks);
}  // namespace result_name

// Part index (0-based) of count parts.  A part holds the squares at
// positions index, index + count, ...; the share of a rank of an MPI job
// (ranks) holds whichever squares the rank took, and together the shares
// hold every square once.
struct Part {
  uint64_t index = 0, count = 1;
  bool ranks = false;
};

// The shard folder of a part, in the output folder: "part-K-of-N", or
// "rank-K-of-N" for the share of a rank.
std::string shard_folder_name(const Part& part);

class Result_folder {
 public:
  // The folder dir; the working directory when empty.
  explicit Result_folder(std::string dir) : dir_(std::move(dir)) {}

  // The path of a file in the folder.
  std::string path(const std::string& name) const;
  // Creates the folder and the folders above it, as mkdir -p does.
  // Failures show where the files cannot be written.
  void make() const;
  // Proves that the folder can be made and files created in it (one is
  // created and removed).  "" when they can, with the folders it made in
  // made (outermost first), which stay for the run; else the reason, the
  // folders it made removed again.
  std::string prove_writable(std::vector<std::string>& made) const;
  // Removes the folders made (as prove_writable gives them) that are
  // empty, innermost first: a run that failed leaves no trace.
  static void remove_if_empty(const std::vector<std::string>& made);
  // The first step of the folder's path that is a link another user
  // planted in a sticky folder that everyone may write (one the kernel's
  // protected-symlinks rule would not follow), or "".  prove_writable
  // refuses such a folder.
  std::string link_of_another_user() const;
  // The folder's name as a user gave it ("." for the working directory).
  std::string name() const { return dir_.empty() ? "." : dir_; }

  // The number of a group file's name: "out_kf_N.txt" with N in decimal,
  // without leading zeros, at most 2^32 - 1 (the most mates a record can
  // count).  False for any other name.
  static bool group_number(const std::string& name, uint32_t& n);

  // The names in the folder that the program writes or may remove: the
  // group files by their names, the other result files and the graph's.
  std::vector<std::string> result_names() const;

  // The result file or journal of this run that is the file database
  // (the same file, or the same name where it does not exist yet), or "".
  // Journals (any census's, and their ".old" copies) count when journals
  // is true, result files when output is.
  std::string clash_with(const std::string& database, bool journals, bool output) const;

  // Removes the group files of the folder that this census does not write
  // (groups holds the numbers it writes), so that a folder never mixes the
  // groups of two censuses; only regular files that hold text blocks are
  // removed.  Names one line for each removed file, and one line for the
  // files named like group files that are left because they are not.
  // False, with a line for each, when a stale group cannot be removed
  // (another user's, in a sticky folder): the folder then mixes two
  // censuses.
  bool remove_stale_groups(const std::set<uint32_t>& groups) const;
  // Removes the graph's files (regular files, not links) that this census
  // did not write (written holds the paths it did), so that a census
  // without -g does not leave the graph of an earlier one beside its
  // files; one line for each, and false as remove_stale_groups.
  bool remove_stale_graph(const std::set<std::string>& written) const;

  // The temporary files of a folder: those of result files (and of the
  // probe of prove_writable), those of new journals, and spilled runs.
  enum class Temporaries { result_files, journals, spills };
  // The name of the runs of sorted squares spilled where a file without a
  // name cannot be made (a temporary beside it, unlinked at once).
  static constexpr const char* spill_name = "dravex-spill";
  // The sorted copy of a database that dravex-mpi's ranks read when the
  // database itself is not sorted: a temporary file beside this name.
  static constexpr const char* sorted_copy_name = "dravex-sorted.txt";
  // The folders of the shares of ranks (rank-K-of-N) in this folder.
  std::vector<std::string> share_folders() const;
  // Removes the temporary files of this kind that runs on this machine
  // left when they were killed (their process is gone), one line each.
  void remove_dead_temporaries(Temporaries which) const;
  // The names in the folder, as readdir gives them.
  std::vector<std::string> names() const;

 private:
  // The folders on the way to the folder, from the first, and the folder
  // itself; none for the working directory.
  std::vector<std::string> steps() const;

  std::string dir_;
};

// The lock of an output folder, held while a census writes its result
// files there: the file dravex.lock in the folder, locked with flock and
// holding who holds it ("process PID on HOST since TIME").  The file is
// made by the holder and removed when it lets go; one left by a killed
// run of this user is taken over, another user's is locked but left.
class Folder_lock {
 public:
  explicit Folder_lock(const Result_folder& folder) : path_(folder.path(file_name)), folder_(folder.name()) {}
  ~Folder_lock();
  Folder_lock(const Folder_lock&) = delete;
  Folder_lock& operator=(const Folder_lock&) = delete;

  // Takes the lock.  While another process holds it, says once on standard
  // error who does and waits, looking again every 100 ms, until stopping()
  // is true (then says it gave up).  False, with a line that says why, when
  // the lock could not be taken.
  bool take(const std::function<bool()>& stopping);

  static constexpr const char* file_name = "dravex.lock";

 private:
  std::string path_, folder_;
  int fd_ = -1;
  bool ours_ = false;  // the file is this user's: rewritten, and removed after
};
