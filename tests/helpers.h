// Shared fixtures of the tests: reading squares, independent checks of
// Latin properties, relabellings, and running the program from outside.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kvio.h"

namespace testing_helpers {

inline std::string data_path(const std::string& name) { return std::string(TEST_DATA_DIR) + "/" + name; }

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// One square per 100 digits, in text order (no sorting, no de-duplication).
inline std::vector<Square> read_squares_text(const std::string& text) {
  std::vector<Square> out;
  Square s{};
  int n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') continue;
    s[n++] = static_cast<uint8_t>(ch - '0');
    if (n == 100) {
      out.push_back(s);
      n = 0;
    }
  }
  return out;
}

inline std::vector<Square> read_squares(const std::string& path) {
  return read_squares_text(read_file(path));
}

// One square as its 100 digits on one line.
inline std::string digits_of(const Square& s) {
  std::string d;
  for (uint8_t x : s) d += static_cast<char>('0' + x);
  return d;
}

// The addition table modulo 10: Latin, not diagonal, without transversals.
inline Square cyclic_square() {
  Square s;
  for (int r = 0; r < 10; r++)
    for (int c = 0; c < 10; c++) s[10 * r + c] = static_cast<uint8_t>((r + c) % 10);
  return s;
}

inline Square square_from_rows(const std::vector<std::string>& rows) {
  Square s{};
  int n = 0;
  for (const auto& row : rows)
    for (char ch : row)
      if (ch >= '0' && ch <= '9') s[n++] = static_cast<uint8_t>(ch - '0');
  return s;
}

// Orthogonal: the 100 pairs (a, b) taken cell by cell are all different.
inline bool orthogonal(const Square& a, const Square& b) {
  bool seen[100] = {};
  for (int i = 0; i < 100; i++) {
    int pair = a[i] * 10 + b[i];
    if (seen[pair]) return false;
    seen[pair] = true;
  }
  return true;
}

// The most distinct pairs of symbols (a[c], b[c]) that two of mates form,
// counted with a set; -1 with fewer than two.
inline int most_distinct_pairs(const std::vector<Square>& mates) {
  int most = -1;
  for (size_t a = 0; a < mates.size(); a++)
    for (size_t b = a + 1; b < mates.size(); b++) {
      std::set<std::pair<int, int>> pairs;
      for (int c = 0; c < 100; c++) pairs.insert({mates[a][c], mates[b][c]});
      most = std::max(most, static_cast<int>(pairs.size()));
    }
  return most;
}

// Plain tests of the Latin and diagonal Latin properties, written apart
// from is_lk and is_dlk: every line sorted must read 0..9.
template <class Cell>
bool line_is_permutation(Cell cell) {
  std::vector<int> v;
  for (int k = 0; k < 10; k++) v.push_back(cell(k));
  std::sort(v.begin(), v.end());
  for (int k = 0; k < 10; k++)
    if (v[k] != k) return false;
  return true;
}

inline bool plainly_latin(const Square& s) {
  for (int i = 0; i < 10; i++) {
    if (!line_is_permutation([&](int k) { return s[10 * i + k]; })) return false;
    if (!line_is_permutation([&](int k) { return s[10 * k + i]; })) return false;
  }
  return true;
}

inline bool plainly_dlk(const Square& s) {
  return plainly_latin(s) && line_is_permutation([&](int k) { return s[11 * k]; }) &&
         line_is_permutation([&](int k) { return s[9 * k + 9]; });
}

// Transversals of a Latin square, diagonals ignored: one cell a row, row
// by row, in distinct columns with distinct symbols.
inline int plain_latin_transversals(const Square& s, int row = 0, int columns = 0, int symbols = 0) {
  if (row == 10) return 1;
  int n = 0;
  for (int c = 0; c < 10; c++) {
    const int x = s[10 * row + c];
    if (!(columns >> c & 1) && !(symbols >> x & 1))
      n += plain_latin_transversals(s, row + 1, columns | 1 << c, symbols | 1 << x);
  }
  return n;
}

using Perm = std::array<int, 10>;

inline Perm random_perm(std::mt19937& rng) {
  Perm p;
  for (int i = 0; i < 10; i++) p[i] = i;
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

// Row r of the result is row rows[r] of s; column c is column cols[c];
// every symbol x becomes syms[x].
inline Square isotope(const Square& s, const Perm& rows, const Perm& cols, const Perm& syms) {
  Square out{};
  for (int r = 0; r < 10; r++)
    for (int c = 0; c < 10; c++) out[10 * r + c] = static_cast<uint8_t>(syms[s[10 * rows[r] + cols[c]]]);
  return out;
}

// Conjugate k (0..5) of s: the roles of (row, column, symbol) permuted.
inline Square conjugate(const Square& s, int k) {
  static const int roles[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 1, 0}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}};
  Square out{};
  for (int r = 0; r < 10; r++)
    for (int c = 0; c < 10; c++) {
      int t[3] = {r, c, s[10 * r + c]};
      out[10 * t[roles[k][0]] + t[roles[k][1]]] = static_cast<uint8_t>(t[roles[k][2]]);
    }
  return out;
}

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

// A random map of the group, written apart from the code under test: a
// permutation p of rows and columns with p(9 - i) = 9 - p(i), then maybe a
// transposition, then maybe the rows reversed; and a relabelling.
inline Square random_dls_image(const Square& s, std::mt19937& rng) {
  int pairs[5] = {0, 1, 2, 3, 4};
  std::shuffle(pairs, pairs + 5, rng);
  int p[10];
  for (int i = 0; i < 5; i++) {
    const bool flip = rng() & 1;
    p[i] = flip ? 9 - pairs[i] : pairs[i];
    p[9 - i] = 9 - p[i];
  }
  const bool transpose = rng() & 1, reverse = rng() & 1;
  const Perm symbols = random_perm(rng);
  Square out{};
  for (int r = 0; r < 10; r++)
    for (int c = 0; c < 10; c++) {
      int R = p[r], C = p[c];
      if (transpose) std::swap(R, C);
      if (reverse) R = 9 - R;
      out[10 * R + C] = static_cast<uint8_t>(symbols[s[10 * r + c]]);
    }
  return out;
}

// Runs a shell command line in dir, capturing its two streams.
inline RunResult run_in(const std::string& dir, const std::string& command) {
  std::string out_file = dir + ".stdout", err_file = dir + ".stderr";
  std::string line = "cd '" + dir + "' && " + command + " >'" + out_file + "' 2>'" + err_file + "'";
  int status = std::system(line.c_str());
  RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_file), read_file(err_file)};
  std::remove(out_file.c_str());
  std::remove(err_file.c_str());
  return r;
}

// A fresh, empty directory for one test.
inline std::string scratch_dir(const std::string& name) {
  std::string dir = std::string(TEST_SCRATCH_DIR) + "/" + name;
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  return dir;
}

inline std::string dravex_bin() { return DRAVEX_BIN; }

inline std::vector<std::string> split_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Standard error without the census's opening, progress and closing
// lines, which name the version, the workers and the time (and without
// the time of a closure's rounds).
// The rows of a tab-separated file, without its header, as cells.
inline std::vector<std::vector<std::string>> rows_of(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  const std::vector<std::string> lines = split_lines(read_file(path));
  for (size_t i = 1; i < lines.size(); i++) {
    std::vector<std::string> cells;
    std::istringstream in(lines[i]);
    for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
    if (!lines[i].empty() && lines[i].back() == '\t') cells.push_back("");
    rows.push_back(cells);
  }
  return rows;
}

// A closure's round line without its time (", 0.3 s" after the mates);
// any other line as it is.
inline std::string without_round_time(std::string line) {
  const size_t mates = line.find(" mates found, ");
  if (line.rfind("Closure round ", 0) != 0 || mates == std::string::npos) return line;
  const size_t from = mates + 12, to = line.find(" s", from);
  return to == std::string::npos ? line : line.erase(from, to + 2 - from);
}

inline std::string without_census_line(const std::string& err) {
  std::istringstream in(err);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Census done: ", 0) != 0 && line.rfind("dravex " DRAVEX_VERSION ": census of ", 0) != 0 &&
        line.rfind("Progress: ", 0) != 0)
      out += without_round_time(line) + "\n";
  return out;
}

// The transversal-rich squares, each followed by its first conjugates up
// to conjugate count - 1: enough that a census on one worker takes
// seconds.  A sanitizer build is slower by far, and a quarter of them do.
inline std::string costly_database(int count) {
  std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  brown.resize(brown.size() / 4);
#endif
  std::string db;
  for (const Square& s : brown)
    for (int k = 0; k < count; k++) db += digits_of(conjugate(s, k)) + "\n";
  return db;
}

// The fixture squares, a few transversal-rich ones and one that is not
// diagonal: every kind of record.
inline std::vector<Square> mixed_squares() {
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
  for (size_t i = 0; i < brown.size(); i += 50) squares.push_back(brown[i]);
  squares.push_back(cyclic_square());
  return squares;
}

// Every result file of a folder (out_*), each its name and its bytes.
inline std::string files_of(const std::string& dir) {
  std::string all;
  for (const std::string& f : split_lines(run_in(dir, "ls").out))
    if (f.rfind("out_", 0) == 0) all += f + "\n" + read_file(dir + "/" + f);
  return all;
}

// In a child process: moves into dir, sends standard output to out (-1:
// to the file run.out there) and standard error to the file err_name
// there, and runs argv.
[[noreturn]] inline void exec_in(const std::string& dir, const std::vector<std::string>& argv, int out,
                                 const char* err_name) {
  if (chdir(dir.c_str()) != 0) _exit(126);
  if (out < 0) out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(err_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Starts argv in dir without waiting, its streams going to run.out and
// run.err there.
inline pid_t start_in(const std::string& dir, const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) exec_in(dir, argv, -1, "run.err");
  return pid;
}

// The name of the one census journal in dir (dravex-HASH.journal), or "".
inline std::string journal_in(const std::string& dir) {
  for (const std::string& f : split_lines(run_in(dir, "ls").out))
    if (f.rfind("dravex-", 0) == 0 && f.size() == 31 && f.compare(23, 8, ".journal") == 0) return f;
  return "";
}

// Waits until the journal in dir holds records beyond its header: the
// census is under way and has written some of its work.
inline bool journal_has_records(const std::string& dir) {
  for (int i = 0; i < 6000; i++) {
    struct stat st;
    const std::string name = journal_in(dir);
    if (!name.empty() && stat((dir + "/" + name).c_str(), &st) == 0 && st.st_size > 200) return true;
    usleep(10000);
  }
  return false;
}

// A new folder under /tmp that everyone may write, sticky as /tmp is: a
// folder users share.
inline std::string shared_sticky_folder() {
  char name[] = "/tmp/dravex_shared_XXXXXX";
  if (mkdtemp(name) == nullptr) return "";
  chmod(name, 01777);
  return name;
}

// The exit code of a child, or 1000 + the signal that ended it.
inline int wait_exit_code(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace testing_helpers
