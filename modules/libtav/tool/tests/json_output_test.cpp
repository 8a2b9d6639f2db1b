// tav --json -t and --json -T: every document is parsed, validated against
// doc/tav-json.schema.json with a real validator, and compared with the test's
// own reading of the archive it built.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // parsing the documents

#include "json_listing.h"
#include "json_output.h"  // base64_encode
#include "testsupport.h"

using nlohmann::json;
using tavtest::byte_string;
using tavtest::ListedEntry;
using tavtest::listed_entries;
using tavtest::parse_valid;
using tavtest::read_index;
using tavtest::FixtureArchive;
using tavtest::FixtureEntry;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// What -T must say of the header, from the parts the archive was built from.
json expected_header(const FixtureArchive& archive) {
  if (archive.old_format)
    return {{"signature_block", false},
            {"signature_count", 0},
            {"signatures", json::array()},
            {"additional_block_count", 0}};
  json signatures = json::array();
  for (size_t i = 0; i < archive.signatures.size(); ++i) {
    const auto& s = archive.signatures[i];
    signatures.push_back({{"index", i},
                          {"algorithm_id", s.algorithm_id},
                          {"length", s.bytes.size()},
                          {"bits", s.bytes.size() * 8},
                          {"empty", s.bytes.find_first_not_of('\0') == std::string::npos}});
  }
  return {{"signature_block", true},
          {"signature_count", archive.signatures.size()},
          {"signatures", signatures},
          {"additional_block_count", (archive.product_info ? 1 : 0) + archive.blocks.size()}};
}

// The archive is made by the test that runs the row, not when the rows are
// registered: every test process registers them all.
struct ArchiveCase {
  const char* label;
  std::string file_name;
  FixtureArchive (*make_archive)();
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.label; }

FixtureArchive unsigned_archive() {
  FixtureArchive a;
  a.product_info = {{"beta", "1.0"}};
  a.entries = {{"docs/a.txt", "hello", 0644},
               {"b", "", 0},
               {"na\xC3\xAFve \xE2\x9C\x93 \xF0\x9F\x93\xA6.txt", "x", 0600},  // valid UTF-8
               {"quote\" back\\ tab\t line\n esc\x1B[31m del\x7F", "yz", 0755},
               {"big", tavtest::byte_pattern(5000, 3), 0100755}};
  return a;
}

FixtureArchive signed_archive() {
  FixtureArchive a;
  a.signatures = {{2, tavtest::byte_pattern(256, 1)},
                  {2, tavtest::byte_pattern(512, 2)},
                  {7, tavtest::byte_pattern(300, 4)}};
  a.product_info = {{"release", "153.7"}};
  a.blocks = {tavtest::raw_block(12, 5, "four")};
  a.entries = {{"a", "first", 0644}, {"b", "", 0755}, {"abc", "third", 0700}};
  return a;
}

FixtureArchive old_format_archive() {
  FixtureArchive a;
  a.old_format = true;
  // The header of an old-format archive ends at 8: these bytes sit where a
  // signature count would be.
  a.entries = {{"docs/a.txt", "hello world, a longer content", 0644}, {"x", "", 0}};
  return a;
}

FixtureArchive names_not_utf8() {
  FixtureArchive a;
  a.signatures = {{2, tavtest::byte_pattern(256, 5)}};
  a.product_info = {{"chan\xFF", "1.\xFE"}};
  a.entries = {{"caf\xE9.txt", "latin-1", 0644},
               {"\xFF\xFE", "", 0600},
               {"\xED\xA0\x80 surrogate", "s", 0644},
               {"\xC0\xAF overlong", "o", 0644},
               {"cut \xE2\x9C", "c", 0644},
               {"caf\xC3\xA9.txt", "utf-8", 0644}};
  return a;
}

FixtureArchive signed_without_blocks() {
  FixtureArchive a;
  a.signatures = {{2, tavtest::byte_pattern(384, 6)}};
  a.entries = {{"only", "content", 0400}};
  return a;
}

FixtureArchive many_entries() {
  FixtureArchive a;
  a.product_info = {{"c", "1"}};
  for (int i = 0; i < 2000; ++i)
    a.entries.push_back({"dir/file" + std::to_string(i), std::string(static_cast<size_t>(i % 5), 'x'),
                         0644});
  return a;
}

class JsonArchiveTest : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(JsonArchiveTest, ListingMatchesTheArchive) {
  const ArchiveCase& c = GetParam();
  const FixtureArchive archive = c.make_archive();
  TempDir dir;
  const std::string bytes = archive.bytes();
  write_file(dir.file(c.file_name), bytes);
  auto result = run_tav({"--json", "-t", c.file_name}, tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  json document = parse_valid(result.out);
  EXPECT_EQ(document.at("operation"), "list");
  EXPECT_EQ(byte_string(document, "archive"), c.file_name);
  EXPECT_EQ(listed_entries(document), read_index(bytes));
}

TEST_P(JsonArchiveTest, DetailedInformationMatchesTheArchive) {
  const ArchiveCase& c = GetParam();
  const FixtureArchive archive = c.make_archive();
  TempDir dir;
  const std::string bytes = archive.bytes();
  write_file(dir.file(c.file_name), bytes);
  auto result = run_tav({"--json", "-T", c.file_name}, tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  json document = parse_valid(result.out);
  EXPECT_EQ(document.at("operation"), "info");
  EXPECT_EQ(byte_string(document, "archive"), c.file_name);
  EXPECT_EQ(document.at("header"), expected_header(archive));
  const json& product = document.at("product_information");
  if (archive.old_format || !archive.product_info) {
    EXPECT_TRUE(product.is_null()) << product;
  } else {
    ASSERT_TRUE(product.is_object()) << product;
    EXPECT_EQ(byte_string(product, "channel_name"), archive.product_info->first);
    EXPECT_EQ(byte_string(product, "product_version"), archive.product_info->second);
  }
  EXPECT_EQ(listed_entries(document), read_index(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, JsonArchiveTest,
    ::testing::Values(ArchiveCase{"unsigned", "a.tav", unsigned_archive},
                      ArchiveCase{"signed_three_slots", "signed.tav", signed_archive},
                      ArchiveCase{"old_format", "old.tav", old_format_archive},
                      ArchiveCase{"names_not_utf8", "arch\xFF.tav", names_not_utf8},
                      ArchiveCase{"signed_without_blocks", "s.tav", signed_without_blocks},
                      ArchiveCase{"many_entries", "many.tav", many_entries}),
    tavtest::CaseLabel());

// A name that is not UTF-8 is written with U+FFFD for the bytes that are not,
// and its exact bytes in base64; a valid one has no base64 beside it.
TEST(JsonNames, InvalidBytesAreReplacedAndKeptInBase64) {
  TempDir dir;
  FixtureArchive a;
  a.old_format = true;
  a.entries = {{"caf\xE9.txt", "", 0644}};
  write_file(dir.file("a.tav"), a.bytes());
  auto result = run_tav({"--json", "-t", "a.tav"}, tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(result.status, 0);
  json document = parse_valid(result.out);
  json entry = document.at("entries").at(0);
  EXPECT_EQ(entry.at("name"), "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(entry.at("name_base64"), "Y2Fm6S50eHQ=");
  EXPECT_FALSE(document.contains("archive_base64"));
}

// The base64 beside a name: the vectors of RFC 4648 (every remainder of a
// three-byte group), and bytes with NUL and high bits, which must be encoded
// by their count, not up to the first NUL.
TEST(JsonNames, Base64OfEveryRemainder) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {std::string("a\0\xFF\xFE", 4), "YQD//g=="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << text;
}

// The exact text: one line for the head, one per entry, then the end.
TEST(JsonDocument, ExactText) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  FixtureArchive a;
  a.product_info = {{"beta", "1.0"}};
  a.entries = {{"a", "hello", 0644}, {"b", "", 0}};  // buckets: b 13, a 250
  write_file(dir.file("x.tav"), a.bytes());
  auto list = run_tav({"--json", "-t", "x.tav"}, options);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out,
            "{\"operation\":\"list\",\"archive\":\"x.tav\",\"entries\":[\n"
            "{\"name\":\"b\",\"size\":0,\"mode\":0,\"offset\":133},\n"
            "{\"name\":\"a\",\"size\":5,\"mode\":420,\"offset\":128}\n"
            "]}\n");
  auto info = run_tav({"-C", ".", "--json", "-T", "x.tav"}, options);
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out,
            "{\"operation\":\"info\",\"archive\":\"x.tav\","
            "\"header\":{\"signature_block\":true,\"signature_count\":0,\"signatures\":[],"
            "\"additional_block_count\":1},"
            "\"product_information\":{\"channel_name\":\"beta\",\"product_version\":\"1.0\"},"
            "\"entries\":[\n"
            "{\"name\":\"b\",\"size\":0,\"mode\":0,\"offset\":133},\n"
            "{\"name\":\"a\",\"size\":5,\"mode\":420,\"offset\":128}\n"
            "]}\n");
}

// Where the text report -T stops early with status 0, the document holds the
// entries listed so far and is still whole; messages go to standard error.
// The listing -t fails on the same files, with and without --json, printing
// nothing on standard output.
struct PartialCase {
  const char* label;
  std::string bytes;
  std::vector<std::string> names;  // listed by -T, in order
  std::string err;                 // of -T
  std::string list_err;            // of -t
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.label; }

class JsonPartialTest : public ::testing::TestWithParam<PartialCase> {};

TEST_P(JsonPartialTest, ReportsWhatTheTextReportReports) {
  const PartialCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("a.tav"), c.bytes);
  auto text = run_tav({"-T", "a.tav"}, tavtest::in_dir(dir.path().string()));
  auto result = run_tav({"--json", "-T", "a.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, text.status);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, c.err);
  for (const json& document : tavtest::parse_all_valid({result.out})) {
    std::vector<std::string> names;
    for (const ListedEntry& e : listed_entries(document)) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_P(JsonPartialTest, ListingFailsAsTheTextListingFails) {
  const PartialCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("a.tav"), c.bytes);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-t", "a.tav"}, std::vector<std::string>{"--json", "-t", "a.tav"}}) {
    SCOPED_TRACE(args.front());
    auto result = run_tav(args, tavtest::in_dir(dir.path().string()));
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.list_err);
  }
}

const std::string kNotAnArchive = "ERROR: not a TAV archive, or its index is damaged: a.tav\n";

// Index entries with any fields, contents absent, the index at 256 after
// zeros: contents may lie in [20, 256), the zeros at 16 read as a signature
// count of 0.
std::string old_format_index(const std::vector<FixtureEntry>& entries,
                             const std::string& index_tail = "") {
  FixtureArchive a;
  a.old_format = true;
  a.content_start = 256;
  a.entries = entries;
  a.index_tail = index_tail;
  return a.bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonPartialTest,
    ::testing::Values(
        PartialCase{"collision_stops_the_list",
                    old_format_index({tavtest::index_only_entry(0, 0, 0644, "a"),
                                      tavtest::index_only_entry(109, 10, 0644, "abc"),
                                      tavtest::index_only_entry(100, 10, 0644, "b")}),
                    {"b"}, "ERROR: file content collision in tav_enum_items()\n",
                    "ERROR: file content collision in tav_enum_items()\n"},
        PartialCase{"index_with_leftover_bytes",
                    old_format_index({tavtest::index_only_entry(20, 1, 0644, "a")}, "x"), {}, "",
                    kNotAnArchive},
        PartialCase{"not_an_archive", "just some text, not an archive\n", {}, "", kNotAnArchive},
        PartialCase{"empty_file", "", {}, "", kNotAnArchive}),
    tavtest::CaseLabel());

// Where -T prints no information lines, header and product information are null.
TEST(JsonDetailedInfo, UnreadableHeaderIsNull) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  ASSERT_EQ(run_tav({"-H", "c", "-V", "1", "-c", "empty.tav"}, options).status, 0);
  // Nine signature entries: one more than the information accepts. Its
  // contents lie after the ninth, so the listing is whole.
  FixtureArchive nine;
  nine.signatures.assign(9, {2, std::string(256, 's')});
  nine.product_info = {{"c", "1"}};
  nine.entries = {{"a", "x", 0644}};
  write_file(dir.file("nine.tav"), nine.bytes());
  std::vector<std::string> outputs;
  for (const char* archive : {"empty.tav", "nine.tav"}) {
    SCOPED_TRACE(archive);
    auto result = run_tav({"--json", "-T", archive}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    outputs.push_back(result.out);
  }
  for (const json& document : tavtest::parse_all_valid(outputs)) {
    SCOPED_TRACE(document.at("archive"));
    EXPECT_TRUE(document.at("header").is_null());
    EXPECT_TRUE(document.at("product_information").is_null());
  }
}

// Failures keep their status and messages, and print no document.
TEST(JsonFailures, StatusAndMessagesAsWithoutJson) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  write_file(dir.file("big.tav"), "");
  std::filesystem::resize_file(dir.file("big.tav"), 524288001);
  for (const char* operation : {"-t", "-T"}) {
    SCOPED_TRACE(operation);
    auto missing = run_tav({"--json", operation, "nope.tav"}, options);
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "ERROR: could not open file in tav_open()\n"
              "nope.tav: No such file or directory\n");
    auto too_big = run_tav({"--json", operation, "big.tav"}, options);
    EXPECT_EQ(too_big.status, 255);
    EXPECT_EQ(too_big.out, "");
    EXPECT_EQ(too_big.err, "ERROR: TAV exceeds maximum size (524288001)\n");
  }
}

TEST(JsonFailures, UnwritableOutputFails) {
  TempDir dir;
  write_file(dir.file("a.tav"), unsigned_archive().bytes());
  for (const char* operation : {"-t", "-T"}) {
    auto result = tavtest::run_program(
        {"sh", "-c", std::string("exec \"") + tavtest::tav_binary() + "\" --json " + operation +
                         " a.tav > /dev/full"},
        tavtest::in_dir(dir.path().string()));
    EXPECT_EQ(result.status, 255) << operation;
    EXPECT_EQ(result.err, "ERROR: could not write the listing\n") << operation;
  }
}

TEST(JsonOption, HelpNamesIt) {
  auto result = run_tav({"--help"});
  EXPECT_EQ(result.status, 0);
  const size_t line = result.out.find("\n  --json ");
  ASSERT_NE(line, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(line, result.out.find('\n', line + 1) - line),
            "\n  --json" + std::string(23, ' ') +
                "print one JSON document instead of text (-t, -T, -v)");
}

}  // namespace
