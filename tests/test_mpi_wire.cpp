// dravex-mpi's messages as bytes: every message decodes to what was
// encoded, and a message cut short or damaged is refused whole.
#include <gtest/gtest.h>

#include <functional>

#include "helpers.h"
#include "journal.h"
#include "mpi_wire.h"

using namespace testing_helpers;

namespace {

TEST(MpiWire, StartRoundTripsAndRefusesWrongSizesAndZeros) {
  const Wire_start start{480, 3, 17};
  const std::string bytes = encode_start(start);
  ASSERT_EQ(bytes.size(), wire_start_bytes);
  Wire_start back;
  ASSERT_TRUE(decode_start(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.trans_limit, 480);
  EXPECT_EQ(back.workers, 3u);
  EXPECT_EQ(back.chunk, 17u);
  for (size_t size = 0; size < bytes.size(); size++)
    EXPECT_FALSE(decode_start(bytes.data(), size, back)) << size;
  const std::string longer = bytes + "x";
  EXPECT_FALSE(decode_start(longer.data(), longer.size(), back));
  for (const Wire_start& bad :
       {Wire_start{0, 1, 1}, Wire_start{-5, 1, 1}, Wire_start{10, 0, 1}, Wire_start{10, 1, 0}}) {
    const std::string b = encode_start(bad);
    EXPECT_FALSE(decode_start(b.data(), b.size(), back))
        << bad.trans_limit << " " << bad.workers << " " << bad.chunk;
  }
}

TEST(MpiWire, ChunkRoundTripsAndRefusesPartsAndSymbolsOutOfRange) {
  const std::vector<Square> squares = read_squares(data_path("oeis_examples.txt"));
  std::string chunk;
  append_square(chunk, 7, squares[0]);
  // Positions beyond 32 bits: a database of more than 4.29 x 10^9 squares.
  append_square(chunk, (uint64_t{1} << 32) + 7, squares[1]);
  ASSERT_EQ(chunk.size(), 2 * wire_square_bytes);
  std::vector<Wire_square> back;
  ASSERT_TRUE(decode_chunk(chunk.data(), chunk.size(), back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].position, 7u);
  EXPECT_EQ(back[0].square, squares[0]);
  EXPECT_EQ(back[1].position, (uint64_t{1} << 32) + 7);
  EXPECT_EQ(back[1].square, squares[1]);
  // The empty chunk says that no square is left.
  back.clear();
  EXPECT_TRUE(decode_chunk(chunk.data(), 0, back));
  EXPECT_TRUE(back.empty());
  for (size_t size : {size_t{1}, wire_square_bytes - 1, wire_square_bytes + 1, chunk.size() - 1}) {
    EXPECT_FALSE(decode_chunk(chunk.data(), size, back)) << size;
    EXPECT_TRUE(back.empty()) << size;
  }
  // A cell of the second square out of range: nothing is taken.
  std::string damaged = chunk;
  damaged[wire_square_bytes + 8 + 99] = 10;
  EXPECT_FALSE(decode_chunk(damaged.data(), damaged.size(), back));
  EXPECT_TRUE(back.empty());
}

TEST(MpiWire, ReportRoundTripsItsRecordsAndRefusesDamage) {
  const std::vector<Square> squares = read_squares(data_path("oeis_examples.txt"));
  std::string records;
  encode_record(3, 116, {squares[1]}, records);
  encode_record(9, -1, {}, records);
  std::string message;
  encode_report(25, -1, records, message);
  ASSERT_EQ(message.size(), wire_report_head_bytes + records.size());

  Wire_report report;
  ASSERT_TRUE(decode_report(message.data(), message.size(), report));
  EXPECT_EQ(report.head.want, 25u);
  EXPECT_EQ(report.head.final_state, -1);
  EXPECT_EQ(std::string(report.records, report.head.record_bytes), records);
  // The records inside are the journal's: they decode to what went in.
  std::vector<Journal_record> taken;
  EXPECT_EQ(decode_records(report.records, report.head.record_bytes, 10,
                           [&](Journal_record& r) { taken.push_back(r); }),
            records.size());
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].position, 3u);
  EXPECT_EQ(taken[0].mates, MateList{squares[1]});
  EXPECT_EQ(taken[1].transversals, -1);

  // Every message cut short, or longer than its head says, is refused.
  for (size_t size = 0; size < message.size(); size++)
    EXPECT_FALSE(decode_report(message.data(), size, report)) << size;
  const std::string longer = message + "x";
  EXPECT_FALSE(decode_report(longer.data(), longer.size(), report));
  // A final state that no signal has, a size that disagrees.
  struct Damage {
    size_t at;
    char byte;
  } damages[] = {{4, 65}, {4, static_cast<char>(0xfe)}, {8, 1}};
  for (const Damage& d : damages) {
    std::string damaged = message;
    damaged[d.at] = static_cast<char>(damaged[d.at] + d.byte);
    EXPECT_FALSE(decode_report(damaged.data(), damaged.size(), report)) << d.at;
  }
  // The last report of a rank stopped by SIGTERM.
  encode_report(0, 15, "", message);
  ASSERT_TRUE(decode_report(message.data(), message.size(), report));
  EXPECT_EQ(report.head.final_state, 15);
  EXPECT_EQ(report.head.record_bytes, 0u);
}

TEST(MpiWire, HelloRoundTripsAndRefusesWrongSizes) {
  const Wire_hello hello{64, 0x0123456789abcdefull, "1.1.0", std::string("-co\0db.txt\0", 11)};
  const std::string bytes = encode_hello(hello);
  Wire_hello back;
  ASSERT_TRUE(decode_hello(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.threads, 64u);
  EXPECT_EQ(back.fingerprint, 0x0123456789abcdefull);
  EXPECT_EQ(back.version, "1.1.0");
  EXPECT_EQ(back.command_line, hello.command_line);
  // Cut anywhere, it is refused, but where an older build's hello ends:
  // after the version, without a command line.
  const size_t older = 16 + hello.version.size();
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_EQ(decode_hello(bytes.data(), size, back), size == older) << size;
    if (size == older) {
      EXPECT_EQ(back.command_line, "");
    }
  }
  const std::string longer = bytes + "x";
  EXPECT_FALSE(decode_hello(longer.data(), longer.size(), back));
}

// The messages of a census of a file every rank reads: each decodes to
// what was encoded, and each message cut short anywhere, or with a byte
// more, is refused.
TEST(MpiWire, ShareMessagesRoundTripAndRefuseEveryCut) {
  std::string ranges;
  append_range(ranges, {5, 3});
  append_range(ranges, {(uint64_t{1} << 32) + 1, 1});
  std::vector<Wire_range> r;
  ASSERT_TRUE(decode_ranges(ranges.data(), ranges.size(), r));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].first, (uint64_t{1} << 32) + 1);
  for (const Wire_range bad : {Wire_range{4, 0}, Wire_range{UINT64_MAX, 2}}) {
    std::string b = ranges;
    append_range(b, bad);
    r.clear();
    EXPECT_FALSE(decode_ranges(b.data(), b.size(), r)) << bad.first << " " << bad.count;
    EXPECT_TRUE(r.empty()) << "nothing taken";
  }

  Wire_surveyed surveyed;
  surveyed.ok = true;
  surveyed.squares = 131073;
  surveyed.hashes = {1, 2, UINT64_MAX};
  surveyed.sum = 0xfedcba9876543210;
  Wire_surveyed failed;
  failed.why = "square 5 sorts before the one before it";
  Wire_share share;
  share.trans_limit = 480;
  share.workers = 3;
  share.squares = uint64_t{5} << 32;
  share.database = 0x1234;
  share.lines = true;
  share.input = "/data/db.txt";
  share.output = "/data/out";
  share.adopt = {"/data/out/rank-1-of-4/dravex-0000000000001234.journal", "x"};
  Wire_tally tally;
  tally.done = 9;
  tally.transversals = 1234;
  tally.mates = 2;
  tally.shard = 1;
  tally.taken = 0x0123456789abcdef;
  tally.notes = {{7, -1}, {(uint64_t{1} << 33), 9000}};
  std::string tally_bytes;
  encode_tally(tally, tally_bytes);

  struct Case {
    const char* name;
    std::string bytes;
    std::function<bool(const char*, size_t)> decode;
  } cases[] = {
      {"surveyed", encode_surveyed(surveyed),
       [&](const char* d, size_t n) {
         Wire_surveyed back;
         return decode_surveyed(d, n, back) && back.ok && back.squares == surveyed.squares &&
                back.hashes == surveyed.hashes && back.sum == surveyed.sum;
       }},
      {"surveyed, failed", encode_surveyed(failed),
       [&](const char* d, size_t n) {
         Wire_surveyed back;
         return decode_surveyed(d, n, back) && !back.ok && back.why == failed.why && back.hashes.empty();
       }},
      {"share", encode_share(share),
       [&](const char* d, size_t n) {
         Wire_share back;
         return decode_share(d, n, back) && back.trans_limit == 480 && back.workers == 3 &&
                back.squares == share.squares && back.database == 0x1234 && back.lines &&
                back.input == share.input && back.output == share.output && back.adopt == share.adopt;
       }},
      {"tally", tally_bytes,
       [&](const char* d, size_t n) {
         Wire_tally back;
         return decode_tally(d, n, back) && back.done == 9 && back.transversals == 1234 && back.mates == 2 &&
                back.shard == 1 && back.taken == tally.taken && back.notes.size() == 2 &&
                back.notes[1].position == (uint64_t{1} << 33) && back.notes[1].transversals == 9000 &&
                back.notes[0].transversals == -1;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.decode(c.bytes.data(), c.bytes.size())) << c.name;
    const std::string longer = c.bytes + "x";
    EXPECT_FALSE(c.decode(longer.data(), longer.size())) << c.name << ", a byte more";
    // The tally's and the surveyed message's lists end where the message
    // does: a cut at a whole entry is a shorter list, not a fault, so
    // those cuts are left out.
    for (size_t size = 0; size < c.bytes.size(); size++) {
      const bool whole_hash_left = std::string(c.name) == "surveyed" && size >= c.bytes.size() - 24 &&
                                   (c.bytes.size() - size) % 8 == 0;
      if (!whole_hash_left) {
        EXPECT_FALSE(c.decode(c.bytes.data(), size)) << c.name << " cut to " << size;
      }
    }
  }
}

}  // namespace
