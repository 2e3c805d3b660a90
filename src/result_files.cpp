#include "result_files.h"

#include <set>
#include <string>

#include "census.h"
#include "result_folder.h"
#include "safe_file.h"
#include "stop_signals.h"

void write_ortogon(std::ostream& os, const Census& census) {
  for (size_t i = 0; i < census.size(); i++) {
    if (census.transversals(i) < 0) continue;  // not a DLS
    const Squares_view mates = census.mates(i);
    os << "DLK(" << static_cast<uint64_t>(mates.size()) << "):\r\n";
    out_kvadrat(os, census.square(i));
    uint32_t number = 1;
    for (const Square& m : mates) {
      os << "mate#" << number++ << "\r\n";
      out_kvadrat(os, m);
    }
  }
}

void write_group(std::ostream& os, const Census& census, const std::vector<uint32_t>& positions) {
  for (uint32_t i : positions) out_kvadrat(os, census.square(i));
}

void write_mate_forms(std::ostream& os, const Census& census) {
  for (const Square& s : census.forms()) out_kvadrat(os, s);
}

void write_census_table(std::ostream& os, const Census& census) {
  os << "position\tsquare\tdls\ttransversals\tmates\tbest_mate_pair\tmate_forms\n";
  std::string row;
  for (size_t i = 0; i < census.size(); i++) {
    row = std::to_string(i + 1) + "\t";
    for (uint8_t d : census.square(i)) row += static_cast<char>('0' + d);
    const int32_t transversals = census.transversals(i);
    if (transversals < 0) {
      row += "\t0\t\t\t\t\n";
    } else {
      const size_t mates = census.mates(i).size();
      row += "\t1\t" + std::to_string(transversals) + "\t" + std::to_string(mates) + "\t";
      size_t first, second;
      const int32_t best = best_mate_pair(census.mates(i), first, second);
      if (best >= 0) row += std::to_string(best);
      row += "\t";
      for (size_t m = 0; m < mates; m++)
        row += (m ? "," : "") + std::to_string(census.mate_form_index(i, m) + 1);
      row += "\n";
    }
    os << row;
  }
}

bool write_result_files(const Result_folder& folder, const Census& census, int& stopped,
                        const std::function<void(const std::string& path, bool written)>& after_file) {
  folder.make();
  folder.remove_dead_temporaries();
  std::set<uint32_t> groups;
  for (const auto& [n, group] : census.groups()) groups.insert(n);
  folder.remove_stale_groups(groups);
  // From here a stop signal is a request: the file in hand is finished, so
  // that no name is left without its file or with half of one.
  Stop_signals signals;
  bool all_written = true;
  auto write = [&](const std::string& file_name, const std::function<void(std::ostream&)>& body) {
    if (stop_signal() != 0) return;
    const std::string path = folder.path(file_name);
    const bool written = replace_file(path, body);
    all_written = all_written && written;
    after_file(path, written);
  };
  write("out_ortogon.txt", [&](std::ostream& os) { write_ortogon(os, census); });
  for (const auto& entry : census.groups()) {
    const std::vector<uint32_t>& group = entry.second;
    write("out_kf_" + std::to_string(entry.first) + ".txt",
          [&](std::ostream& os) { write_group(os, census, group); });
  }
  write("out_kf_mates.txt", [&](std::ostream& os) { write_mate_forms(os, census); });
  write("out_census.tsv", [&](std::ostream& os) { write_census_table(os, census); });
  stopped = stop_signal();
  return all_written && stopped == 0;
}
