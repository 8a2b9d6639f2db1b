// The content area: every entry of non-zero length lies between the end of the
// signature entries (8 in the old format) and the index offset. Each reader
// (-t, -T, both with --json, -x) and the writers that need no key (-r, -I,
// --prepare) accept or refuse the same crafted archives; a refused archive
// prints nothing on standard output, and a writer leaves no output and an
// existing output as it was. With them, what old-format archives are: no
// signature block, no additional blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json_listing.h"  // parse_valid
#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::FixtureEntry;
using tavtest::file_exists;
using tavtest::index_only_entry;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

constexpr uint32_t kSlot = 256;
// Three signature slots of 256 bytes end at 20 + 3 * (8 + 256).
constexpr uint32_t kSignaturesEnd = 20 + 3 * (8 + kSlot);
// Where slot 2's bytes begin.
constexpr uint32_t kThirdSlotBytes = 20 + 2 * (8 + kSlot) + 8;

// A new-format archive with three signature slots (bytes that sign nothing),
// product information, the content "hello" of "a", and then the entry
// "planted.sh" with the given fields, which only the index holds.
std::string three_slots_with(uint32_t offset, uint32_t length) {
  FixtureArchive a;
  for (unsigned i = 0; i < 3; ++i) a.signatures.push_back({2, tavtest::byte_pattern(kSlot, i)});
  a.product_info = {{"beta", "1.0"}};
  a.entries = {FixtureEntry{"a", "hello"}, index_only_entry(offset, length, 0755, "planted.sh")};
  return a.bytes();
}

// The index offset of the three-slot archive (its layout does not depend on
// the planted entry's fields).
uint32_t three_slots_index_offset() { return tavtest::get_be32(three_slots_with(0, 0), 4); }

// An old-format archive (its first entry, the empty "a", at offset 8) with
// 16 bytes of contents before the index, then the planted entry.
std::string old_format_with(uint32_t offset, uint32_t length) {
  FixtureArchive a;
  a.old_format = true;
  a.content_start = 8 + 16;
  a.entries = {index_only_entry(8, 0, 0644, "a"), index_only_entry(offset, length, 0755, "planted.sh")};
  return a.bytes();
}

struct AreaCase {
  const char* label;
  std::string bytes;
  bool accepted;
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.label; }

std::vector<AreaCase> area_cases() {
  const uint32_t index_offset = three_slots_index_offset();
  return {
      {"entry_in_a_signature_slot", three_slots_with(kThirdSlotBytes, 40), false},
      {"entry_ending_one_byte_into_the_signatures", three_slots_with(kSignaturesEnd - 1, 2),
       false},
      {"entry_from_the_end_of_the_signatures", three_slots_with(kSignaturesEnd, 8), true},
      {"entry_one_byte_past_the_index", three_slots_with(index_offset - 4, 5), false},
      {"entry_past_the_end_of_the_file", three_slots_with(0xFFFFFF00u, 0x200), false},
      {"empty_entry_in_a_slot", three_slots_with(kThirdSlotBytes, 0), true},
      {"empty_entry_anywhere", three_slots_with(0xFFFFFFF0u, 0), true},
      {"old_format_entry_at_8", old_format_with(8, 16), true},
      {"old_format_entry_below_8", old_format_with(4, 4), false},
      {"old_format_entry_into_the_index", old_format_with(9, 16), false},
  };
}

std::string refusal() { return "ERROR: entry planted.sh lies outside the content area\n"; }

class ContentAreaReaderTest : public ::testing::TestWithParam<AreaCase> {};

TEST_P(ContentAreaReaderTest, EveryReaderAcceptsOrRefusesAlike) {
  const AreaCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("archive.tav"), c.bytes);
  auto options = tavtest::in_dir(dir.path().string());
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-t"}, {"-T"}, {"--json", "-t"}, {"--json", "-T"}}) {
    args.push_back("archive.tav");
    SCOPED_TRACE(args[args.size() - 2]);
    ToolResult r = run_tav(args, options);
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("planted.sh"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      // The listing may go on to say that the index cannot be listed.
      if (args[args.size() - 2] == "-t")
        EXPECT_EQ(r.err.substr(0, refusal().size()), refusal());
      else
        EXPECT_EQ(r.err, refusal());
    }
  }
  std::filesystem::create_directory(dir.file("out"));
  ToolResult x = run_tav({"-C", "out", "-x", "../archive.tav"}, options);
  if (c.accepted) {
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(file_exists(dir.file("out/planted.sh")));
  } else {
    EXPECT_EQ(x.status, 255);
    EXPECT_EQ(x.err, refusal() + "ERROR: not a TAV archive, or its index is damaged: ../archive.tav\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentAreaReaderTest, ::testing::ValuesIn(area_cases()),
                         tavtest::CaseLabel());

// -r and -I copy every content offset: a source with an entry outside the
// content area is refused, and an output that was there keeps its bytes.
// (Both refuse an old-format source for its own reason; -r turns it into the
// new format, so only the new-format rows run here.)
class ContentAreaWriterTest : public ::testing::TestWithParam<AreaCase> {};

TEST_P(ContentAreaWriterTest, StripAndImportRefuseWhatReadersRefuse) {
  const AreaCase& c = GetParam();
  if (c.bytes.substr(16, 4) != std::string("\0\0\0\3", 4)) GTEST_SKIP() << "old format";
  TempDir dir;
  write_file(dir.file("archive.tav"), c.bytes);
  auto options = tavtest::in_dir(dir.path().string());
  ASSERT_EQ(run_tav({"-n1", "-X", "archive.tav", "sig1.b64"}, options).status, 0);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-r", "archive.tav", "out.tav"}, {"-n1", "-I", "archive.tav", "sig1.b64", "out.tav"}}) {
    SCOPED_TRACE(args[0]);
    write_file(dir.file("out.tav"), "previous output");
    ToolResult r = run_tav(args, options);
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(read_file(dir.file("out.tav")), "previous output");
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, refusal());
      EXPECT_EQ(read_file(dir.file("out.tav")), "previous output");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentAreaWriterTest, ::testing::ValuesIn(area_cases()),
                         tavtest::CaseLabel());

// --prepare moves every content offset by the slots it adds, in 32-bit
// arithmetic: an entry past the end of the file would wrap into a slot.
struct PrepareCase {
  const char* label;
  std::vector<FixtureEntry> extra;  // after "a"
  bool old_format;
  bool accepted;
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.label; }

class ContentAreaPrepareTest : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(ContentAreaPrepareTest, RefusedBeforeAnyOutput) {
  const PrepareCase& c = GetParam();
  TempDir dir;
  FixtureArchive a;
  a.old_format = c.old_format;
  if (!c.old_format) a.product_info = {{"beta", "1.0"}};
  a.entries = {FixtureEntry{"a", "hello"}};
  a.entries.insert(a.entries.end(), c.extra.begin(), c.extra.end());
  write_file(dir.file("in.tav"), a.bytes());
  write_file(dir.file("out.tav"), "previous output");
  ToolResult r = run_tav({"--prepare", "2048", "in.tav", "out.tav"},
                         tavtest::in_dir(dir.path().string()));
  if (c.accepted) {
    EXPECT_EQ(r.status, 0) << r.err;
    ToolResult listed = run_tav({"-t", dir.file("out.tav")});
    EXPECT_EQ(listed.status, 0) << listed.err;
  } else {
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, refusal());
    EXPECT_EQ(read_file(dir.file("out.tav")), "previous output");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentAreaPrepareTest,
    ::testing::Values(
        // 0xFFFFFF00 + 264 + 12 wraps to 20: the slot's first bytes.
        PrepareCase{"wraps_into_the_slot", {index_only_entry(0xFFFFFF00u, 16, 0755, "planted.sh")},
                    false, false},
        PrepareCase{"old_format_wraps_into_the_slot",
                    {index_only_entry(0xFFFFFF00u, 16, 0755, "planted.sh")}, true, false},
        PrepareCase{"in_the_header", {index_only_entry(16, 4, 0755, "planted.sh")}, false, false},
        PrepareCase{"empty_past_the_end", {index_only_entry(0xFFFFFF00u, 0, 0755, "planted.sh")},
                    false, true},
        PrepareCase{"old_format_plain", {}, true, true}),
    tavtest::CaseLabel());

// ---- Old-format archives ----

// An old-format archive whose first content reads, from offset 16, like a
// signature count of 0, an additional-block count of 1 and a product
// information block: none of it is a header.
std::string old_format_lookalike() {
  std::string content = std::string(8, 'c');
  tavtest::put_be32(content, 0);
  tavtest::put_be32(content, 1);
  content += tavtest::product_info_block("fake", "6.6");
  FixtureArchive a;
  a.old_format = true;
  a.entries = {FixtureEntry{"payload", content}};
  return a.bytes();
}

TEST(OldFormat, DetailedInfoHasNoSignaturesAndNoAdditionalBlocks) {
  TempDir dir;
  std::string bytes = old_format_lookalike();
  write_file(dir.file("old.tav"), bytes);
  const std::string size = std::to_string(8 + 4 + 4 + 104);
  ToolResult text = run_tav({"-T", dir.file("old.tav")});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "\nSIZE\tMODE\tNAME\n" + size + "\t0644\tpayload\n");

  ToolResult json = run_tav({"--json", "-T", dir.file("old.tav")});
  EXPECT_EQ(json.status, 0) << json.err;
  nlohmann::json document = tavtest::parse_valid(json.out);
  EXPECT_EQ(document.at("header"), (nlohmann::json{{"signature_block", false},
                                                   {"signature_count", 0},
                                                   {"signatures", nlohmann::json::array()},
                                                   {"additional_block_count", 0}}));
  EXPECT_TRUE(document.at("product_information").is_null());
}

TEST(OldFormat, ExportAndImportRefuseBeforeWritingAnything) {
  TempDir dir;
  write_file(dir.file("old.tav"), old_format_lookalike());
  // A signature text that -I would otherwise decode: any 4 base64 characters.
  write_file(dir.file("sig.b64"), "AAAA");
  auto options = tavtest::in_dir(dir.path().string());

  ToolResult fresh = run_tav({"-n0", "-X", "old.tav", "new.b64"}, options);
  EXPECT_EQ(fresh.status, 255);
  EXPECT_EQ(fresh.err, "ERROR: The TAV file is in the old format so has no signature to export.\n");
  EXPECT_FALSE(file_exists(dir.file("new.b64")));

  write_file(dir.file("out.b64"), "previous");
  ToolResult exported = run_tav({"-n0", "-X", "old.tav", "out.b64"}, options);
  EXPECT_EQ(exported.status, 255);
  EXPECT_EQ(read_file(dir.file("out.b64")), "previous");

  for (const char* out : {"new.tav", "out.tav"}) {
    SCOPED_TRACE(out);
    if (std::string(out) == "out.tav") write_file(dir.file(out), "previous");
    ToolResult imported = run_tav({"-n0", "-I", "old.tav", "sig.b64", out}, options);
    EXPECT_EQ(imported.status, 255);
    EXPECT_EQ(imported.err,
              "ERROR: The TAV file is in the old format so has no signature to import.\n");
    if (std::string(out) == "out.tav")
      EXPECT_EQ(read_file(dir.file(out)), "previous");
    else
      EXPECT_FALSE(file_exists(dir.file(out)));
  }
  EXPECT_EQ(read_file(dir.file("old.tav")), old_format_lookalike());
}

}  // namespace
