// Stripping signatures (-r) on archives assembled from fields, run against the
// real binary. Archives signed by the tool itself are stripped in
// offline_signing_test.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::FixtureEntry;
using tavtest::FixtureSignature;
using tavtest::get_be32;
using tavtest::put_be32;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

FixtureArchive unsigned_fixture(std::vector<FixtureEntry> entries) {
  FixtureArchive fixture;
  fixture.product_info = {{"beta", "1.0"}};
  fixture.entries = std::move(entries);
  return fixture;
}

FixtureArchive with_signatures(FixtureArchive fixture, std::vector<size_t> lengths) {
  for (size_t i = 0; i < lengths.size(); ++i)
    fixture.signatures.push_back(FixtureSignature{2, tavtest::byte_pattern(lengths[i], static_cast<unsigned>(i))});
  return fixture;
}

struct StripRoundTrip {
  const char* label;
  std::string source;
  std::string expected;
};


// A row names its case; the bytes are made by the test that runs it, not when
// the rows are registered: every test process registers them all.
struct StripRoundTripRow {
  const char* label;
};

void PrintTo(const StripRoundTripRow& c, std::ostream* os) { *os << c.label; }

StripRoundTrip round_trip(const std::string& label);

class StripRoundTripTest : public ::testing::TestWithParam<StripRoundTripRow> {};

TEST_P(StripRoundTripTest, WritesTheUnsignedArchive) {
  const StripRoundTrip c = round_trip(GetParam().label);
  TempDir dir;
  write_file(dir.file("in.tav"), c.source);
  auto result = run_tav({"-r", dir.file("in.tav"), dir.file("out.tav")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir.file("out.tav")), c.expected);
  EXPECT_EQ(read_file(dir.file("in.tav")), c.source);
}

std::vector<StripRoundTrip> round_trips() {
  std::vector<FixtureEntry> small = {FixtureEntry{"docs/a.txt", "hello"},
                                     FixtureEntry{"empty", ""}, FixtureEntry{"", "x", 0755}};
  FixtureArchive plain = unsigned_fixture(small);
  // Contents that fill the data region after the 4-byte block count and the
  // 104-byte product information block to exactly two copy pieces.
  FixtureArchive exact_pieces =
      unsigned_fixture({FixtureEntry{"a", tavtest::byte_pattern(2 * 4096 - 108 - 1000, 1)},
                        FixtureEntry{"b", tavtest::byte_pattern(1000, 2)}});

  // A data region long enough to be moved by the kernel, of no whole number
  // of pieces.
  FixtureArchive large = unsigned_fixture({FixtureEntry{"big", tavtest::byte_pattern(300 * 1024 + 5, 4)},
                                           FixtureEntry{"c", "see"}});

  FixtureArchive old_format;
  old_format.old_format = true;
  old_format.entries = {FixtureEntry{"a", tavtest::byte_pattern(5000, 3)}, FixtureEntry{"b", "bee"}};
  // The same archive in the new format: a count of 0 and no additional blocks.
  FixtureArchive old_as_new = old_format;
  old_as_new.old_format = false;

  // Bytes after the index, counted by the archive size: not copied, and the
  // output's size field is its real length.
  FixtureArchive trailing = with_signatures(plain, {256});
  trailing.after_index = "TRAILING";

  return {
      {"one_signature", with_signatures(plain, {256}).bytes(), plain.bytes()},
      {"two_signatures", with_signatures(plain, {256, 256}).bytes(), plain.bytes()},
      {"eight_signatures_of_varied_length",
       with_signatures(plain, {256, 512, 384, 4096, 256, 0, 1, 2048}).bytes(), plain.bytes()},
      // Stripping drops every entry the count names, also beyond eight.
      {"ten_signatures", with_signatures(plain, {256, 1, 2, 3, 4, 5, 6, 7, 8, 300}).bytes(),
       plain.bytes()},
      {"unsigned_is_copied_unchanged", plain.bytes(), plain.bytes()},
      {"data_region_of_exact_pieces", with_signatures(exact_pieces, {512}).bytes(),
       exact_pieces.bytes()},
      {"large_data_region", with_signatures(large, {256, 512}).bytes(), large.bytes()},
      {"old_format_becomes_new_format", old_format.bytes(), old_as_new.bytes()},
      {"bytes_after_the_index", trailing.bytes(), plain.bytes()},
  };
}

StripRoundTrip round_trip(const std::string& label) {
  for (StripRoundTrip& c : round_trips())
    if (label == c.label) return c;
  throw std::logic_error("no round trip named " + label);
}

INSTANTIATE_TEST_SUITE_P(
    Strip, StripRoundTripTest,
    ::testing::Values(StripRoundTripRow{"one_signature"}, StripRoundTripRow{"two_signatures"},
                      StripRoundTripRow{"eight_signatures_of_varied_length"},
                      StripRoundTripRow{"ten_signatures"},
                      StripRoundTripRow{"unsigned_is_copied_unchanged"},
                      StripRoundTripRow{"data_region_of_exact_pieces"},
                      StripRoundTripRow{"large_data_region"},
                      StripRoundTripRow{"old_format_becomes_new_format"},
                      StripRoundTripRow{"bytes_after_the_index"}),
    tavtest::CaseLabel());

// The old-format case spelled out in offsets, not only by comparison with the
// fixture builder.
TEST(Strip, MovesEveryOffsetOfAnOldFormatArchiveByTwelve) {
  TempDir dir;
  FixtureArchive old_format;
  old_format.old_format = true;
  old_format.entries = {FixtureEntry{"a", "alpha"}, FixtureEntry{"b", "beta"}};
  std::string source = old_format.bytes();
  write_file(dir.file("in.tav"), source);
  ASSERT_EQ(run_tav({"-r", dir.file("in.tav"), dir.file("out.tav")}).status, 0);
  std::string out = read_file(dir.file("out.tav"));
  uint32_t index_offset = get_be32(source, 4);
  ASSERT_EQ(out.size(), source.size() + 12);
  EXPECT_EQ(out.substr(0, 4), "TAV1");
  EXPECT_EQ(get_be32(out, 4), index_offset + 12);
  EXPECT_EQ(tavtest::get_be64(out, 8), source.size() + 12);
  EXPECT_EQ(get_be32(out, 16), 0u);
  EXPECT_EQ(out.substr(20, index_offset - 8), source.substr(8, index_offset - 8));
  EXPECT_EQ(get_be32(out, index_offset + 12 + 4), 8u + 12);       // a
  EXPECT_EQ(get_be32(out, index_offset + 12 + 4 + 14), 13u + 12);  // b
}

// ---- Failures ----

struct StripFailure {
  const char* label;
  std::string source;
  std::string err;
};

void PrintTo(const StripFailure& c, std::ostream* os) { *os << c.label; }

class StripFailureTest : public ::testing::TestWithParam<StripFailure> {};

TEST_P(StripFailureTest, FailsWithItsMessageAndLeavesNoOutput) {
  const StripFailure& c = GetParam();
  TempDir dir;
  write_file(dir.file("in.tav"), c.source);
  auto result = run_tav({"-r", dir.file("in.tav"), dir.file("out.tav")});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
  EXPECT_FALSE(tavtest::file_exists(dir.file("out.tav")));
  EXPECT_EQ(read_file(dir.file("in.tav")), c.source);
}

std::vector<StripFailure> strip_failures() {
  FixtureArchive plain = unsigned_fixture({FixtureEntry{"a", "hello"}});
  std::string signed2 = with_signatures(plain, {256, 256}).bytes();
  uint32_t index_offset = get_be32(signed2, 4);

  std::string appended = signed2 + "appended after signing";
  std::string offset_past_end =
      tavtest::patch(signed2).index_offset(static_cast<uint32_t>(signed2.size() + 1));
  std::string offset_in_signatures = tavtest::patch(signed2).index_offset(100);
  // The format test reads the first entry through the real index offset, so
  // these keep it and lie only in the fields that the strip itself reads.
  std::string index_too_long =
      tavtest::patch(signed2).index_size(get_be32(signed2, index_offset) + 1);
  // A second signature entry whose length field (0xFFFFFF00) lies in the
  // contents of an archive that has one: the skip runs past the end of the file.
  FixtureArchive one_signature;
  one_signature.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 0)}};
  one_signature.entries = {FixtureEntry{"a", std::string("\0\0\0\2\xff\xff\xff\0rest", 12)}};
  std::string signature_past_end = tavtest::patch(one_signature.bytes()).signature_count(2);
  // A file that ends where a signature length is to be read, its size field
  // matching. Its last bytes still hold a first index entry at the index
  // offset, so that the format test passes.
  FixtureArchive ends_at_length;
  ends_at_length.index_offset = 20;
  ends_at_length.signature_count = 2;  // entries from 20 on
  // Algorithm ID 0 and length 0: read as an index, the index size and the
  // first content offset.
  ends_at_length.signatures = {FixtureSignature{0, ""}};
  ends_at_length.with_index = false;
  // The second algorithm ID; the file ends before its length.
  put_be32(ends_at_length.after_index, 2);

  return {
      {"appended_after_signing", appended, "ERROR: Source TAV is not of the right size\n"},
      // The format test reads the first index entry and so already refuses an
      // index offset past the end of the file.
      {"index_offset_past_the_end", offset_past_end,
       "ERROR: could not determine if TAV is old or new.\n"},
      {"index_offset_inside_the_signatures", offset_in_signatures,
       "ERROR: Index offset is too small.\n"},
      {"index_longer_than_the_file", index_too_long, "ERROR: Could not read index\n"},
      {"signature_past_the_end", signature_past_end, "ERROR: Index offset is too small.\n"},
      {"ends_where_a_length_is_read", ends_at_length.bytes(),
       "ERROR: Could not read signatures length.\n"},
      {"not_an_archive", "TAV1", "ERROR: could not determine if TAV is old or new.\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Strip, StripFailureTest, ::testing::ValuesIn(strip_failures()),
                         tavtest::CaseLabel());

// What a failed run does to a file already at the output path, and an output
// that is the source, are rows of the writers' table
// (tool/tests/atomic_output_test.cpp).

// Into a pipe the kernel copy is refused; the read/write fallback carries the
// large data region instead.
TEST(Strip, LargeDataRegionIntoAPipe) {
  TempDir dir;
  FixtureArchive large = unsigned_fixture({FixtureEntry{"big", tavtest::byte_pattern(200 * 1024 + 3, 5)}});
  write_file(dir.file("in.tav"), with_signatures(large, {256}).bytes());
  auto result = run_tav({"-r", dir.file("in.tav"), "/dev/stdout"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out == large.bytes());
}

TEST(Strip, ReportsAnOutputThatCouldNotBeWritten) {
  TempDir dir;
  write_file(dir.file("in.tav"),
             with_signatures(unsigned_fixture({FixtureEntry{"a", "x"}}), {256}).bytes());
  auto result = run_tav({"-r", dir.file("in.tav"), "/dev/full"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: could not write target file: /dev/full: No space left on device\n");
}

}  // namespace
