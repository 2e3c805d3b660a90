#include "result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "census_results.h"
#include "result_folder.h"
#include "safe_file.h"
#include "stop.h"

void write_ortogon(std::ostream& os, const Census_results& results) {
  for (size_t i = 0; i < results.size(); i++) {
    if (results.transversals(i) < 0) continue;  // not a DLS
    const Squares_view mates = results.mates(i);
    os << "DLK(" << static_cast<uint64_t>(mates.size()) << "):\r\n";
    out_kvadrat(os, results.square(i));
    uint32_t number = 1;
    for (const Square& m : mates) {
      os << "mate#" << number++ << "\r\n";
      out_kvadrat(os, m);
    }
  }
}

void write_group(std::ostream& os, const Census_results& results, const std::vector<uint32_t>& positions) {
  for (uint32_t i : positions) out_kvadrat(os, results.square(i));
}

void write_mate_forms(std::ostream& os, const Census_results& results) {
  for (const Square& s : results.forms()) out_kvadrat(os, s);
}

void write_census_table(std::ostream& os, const Census_results& results) {
  os << "position\tsquare\tdls\ttransversals\tmates\tbest_mate_pair\tmate_forms\n";
  std::string row;
  for (size_t i = 0; i < results.size(); i++) {
    row = std::to_string(i + 1) + "\t";
    for (uint8_t d : results.square(i)) row += static_cast<char>('0' + d);
    const int32_t transversals = results.transversals(i);
    if (transversals < 0) {
      row += "\t0\t\t\t\t\n";
    } else {
      const size_t mates = results.mates(i).size();
      row += "\t1\t" + std::to_string(transversals) + "\t" + std::to_string(mates) + "\t";
      size_t first, second;
      const int32_t best = best_mate_pair(results.mates(i), first, second);
      if (best >= 0) row += std::to_string(best);
      row += "\t";
      for (size_t m = 0; m < mates; m++)
        row += (m ? "," : "") + std::to_string(results.mate_form_index(i, m) + 1);
      row += "\n";
    }
    os << row;
  }
}

bool write_result_files(
    const Result_folder& folder, const Census_results& results, Stop& stop, bool& stopped,
    const std::function<void(const std::string& path, const std::string& failure)>& after_file,
    const std::function<void(const std::string& tmp)>& written_beside) {
  // From here a stop signal is a request: the writing ends between two
  // files and takes back what it wrote.
  Stop::Listening listening(stop);
  folder.make();
  // One census at a time writes into a folder, so that two never
  // interleave their files.
  Folder_lock lock(folder);
  stopped = false;
  if (!lock.take([&] { return stop.requested(); })) {
    stopped = true;
    return false;
  }
  folder.remove_dead_temporaries(Result_folder::Temporaries::result_files);

  // Every file is written beside its name first; only when all of them are
  // on the disk do they go into place, so that a full disk or a stop
  // leaves the earlier census whole.
  struct File {
    std::string path, tmp;
    bool in_place = false;
  };
  std::vector<File> files;
  std::string failed, failure;
  auto write = [&](const std::string& file_name, const std::function<void(std::ostream&)>& body) {
    if (!failed.empty() || stop.requested()) return;
    File f{folder.path(file_name), "", false};
    int error = 0;
    if (write_beside(f.path, f.tmp, body, &error)) {
      files.push_back(f);
      if (written_beside) written_beside(f.tmp);
    } else {
      failed = f.path;
      failure = reason_of(error);
    }
  };
  write("out_ortogon.txt", [&](std::ostream& os) { write_ortogon(os, results); });
  std::set<uint32_t> groups;
  for (const auto& entry : results.groups()) {
    const std::vector<uint32_t>& group = entry.second;
    groups.insert(entry.first);
    write("out_kf_" + std::to_string(entry.first) + ".txt",
          [&](std::ostream& os) { write_group(os, results, group); });
  }
  write("out_kf_mates.txt", [&](std::ostream& os) { write_mate_forms(os, results); });
  write("out_census.tsv", [&](std::ostream& os) { write_census_table(os, results); });
  stopped = stop.requested();
  // A name held by a folder cannot take a file: found before any file
  // goes into place.
  for (const File& f : files) {
    struct stat st;
    if (failed.empty() && ::lstat(f.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      failed = f.path;
      failure = reason_of(EISDIR);
    }
  }
  if (!failed.empty() || stopped) {
    for (const File& f : files) ::unlink(f.tmp.c_str());
    if (!failed.empty()) after_file(failed, failure.empty() ? reason_of(EIO) : failure);
    return false;
  }
  // The renames, a few microseconds each, are not interrupted.
  bool all_in_place = true;
  for (File& f : files) {
    f.in_place = std::rename(f.tmp.c_str(), f.path.c_str()) == 0;
    if (!f.in_place) {
      after_file(f.path, reason_of(errno));
      ::unlink(f.tmp.c_str());
      all_in_place = false;
    }
  }
  sync_path(folder.name(), O_RDONLY | O_DIRECTORY);
  // The groups of an earlier census go last: until the new files are in
  // place, they are part of a whole census.
  all_in_place = folder.remove_stale_groups(groups) && all_in_place;
  for (const File& f : files)
    if (f.in_place) after_file(f.path, "");
  return all_in_place;
}
