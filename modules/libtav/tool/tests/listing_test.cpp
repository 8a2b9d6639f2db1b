// tav -t against real archive files: exact listing, messages and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive_internal.h"
#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// Header line that every successful listing prints first; an archive with an empty index prints
// this line alone.
const char* const kHeader = "SIZE\tMODE\tNAME\n";
// Single message for every input that loads but does not parse as an archive; such cases exit with
// 255 and write nothing on standard output.
const char* const kNotAnArchive = "ERROR: not a TAV archive, or its index is damaged: archive.tav\n";

// Index entry whose offset, length and flags are written as given, with no content bytes behind
// it; the flags come out as the MODE column, so 0100755 is printed whole.
tavtest::FixtureEntry raw(uint32_t offset, uint32_t length, uint32_t flags, const char* name) {
  return tavtest::index_only_entry(offset, length, flags, name);
}

// An archive whose index entries carry any offsets and lengths, contents
// absent: the listing reads the index only. The index begins at 256 after
// zeros, so that contents may lie in [20, 256) (the zeros at 16 are read as a
// signature count of 0), or [8, 256) when the first entry's offset is 8.
std::string raw_archive(const std::vector<tavtest::FixtureEntry>& entries,
                        const std::string& index_tail = "") {
  FixtureArchive archive;
  archive.old_format = true;
  archive.content_start = 256;
  archive.entries = entries;
  archive.index_tail = index_tail;
  return archive.bytes();
}

// Current-layout archive with a product information block and real contents, unlike raw_archive,
// whose contents are absent.
std::string fixture(const std::vector<tavtest::FixtureEntry>& entries) {
  FixtureArchive archive;
  archive.product_info = {{"beta", "1.0"}};
  archive.entries = entries;
  return archive.bytes();
}

// One row of the table: make writes the archive and may be null, so no file exists; status, out
// and err are each compared exactly.
struct ListingCase {
  const char* label;
  std::function<void(const std::string& path)> make;  // writes the archive at path
  int status;
  std::string out;
  std::string err;
};

// Makes gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.label; }

class ListingTest : public ::testing::TestWithParam<ListingCase> {};

// tav runs inside the temporary folder, so messages name the archive as "archive.tav", as the
// expected text does.
TEST_P(ListingTest, PrintsExactly) {
  const ListingCase& c = GetParam();
  TempDir dir;
  if (c.make) c.make(dir.file("archive.tav"));
  auto result = run_tav({"-t", "archive.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

// content is captured by value, so the writer stays valid after the table is built and can run for
// each case later.
std::function<void(const std::string&)> bytes(const std::string& content) {
  return [content](const std::string& path) { write_file(path, content); };
}

// Bytes from a fixed seed: the same every run.
std::string random_bytes(size_t count) {
  // A fixed seed gives the same 4096 bytes every run; each byte is the low 8 bits of one generator
  // draw.
  std::mt19937 generator(20261214);
  std::string text(count, '\0');
  for (char& c : text) c = static_cast<char>(generator() & 0xff);
  return text;
}

// A tar file of one small file, made by tar.
void tar_file(const std::string& path) {
  // notes.txt is written beside the archive path, and -C makes tar store it under its bare name; a
  // failing tar ends this writer through ASSERT and fails the case.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  write_file(folder + "/notes.txt", "some notes\n");
  auto result = tavtest::run_program({"tar", "-cf", path, "-C", folder, "notes.txt"});
  ASSERT_EQ(result.status, 0) << result.err;
}

// Writes no data and extends the file to size, so a 524288000-byte input costs no real write; its
// zeros then fail to parse.
std::function<void(const std::string&)> sparse(uint64_t size) {
  return [size](const std::string& path) {
    write_file(path, "");
    std::filesystem::resize_file(path, size);
  };
}

// In bucket_order_with_modes, b is listed before a, so the order follows name buckets, not index
// order. In collision_fails_listing, abc at [109, 119) overlaps b at [100, 110). In
// adjacent_contents_list, abc starts at 110, exactly where b ends, and both list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingTest,
    ::testing::Values(
        ListingCase{"bucket_order_with_modes",
                    bytes(fixture({{"a", "hello", 0644}, {"b", "", 0}})), 0,
                    std::string(kHeader) + "0\t00\tb\n5\t0644\ta\n", ""},
        ListingCase{"bucket_order_whatever_index_order",
                    bytes(fixture({{"a", "1", 0600}, {"abc", "22", 0700}, {"b", "333", 0755}})),
                    0, std::string(kHeader) + "3\t0755\tb\n2\t0700\tabc\n1\t0600\ta\n", ""},
        ListingCase{"old_format", bytes([] {
                      // Old-format archive with real contents lists the same way as the current
                      // format.
                      FixtureArchive archive;
                      archive.old_format = true;
                      archive.entries = {{"docs/a.txt", "hello", 0644}};
                      return archive.bytes();
                    }()),
                    0, std::string(kHeader) + "5\t0644\tdocs/a.txt\n", ""},
        ListingCase{"fields_printed_whole",
                    bytes(raw_archive({raw(20, 236, 0100755, "big file\twith tab")})), 0,
                    std::string(kHeader) + "236\t0100755\tbig file\twith tab\n", ""},
        // What does not list whole fails as -x does, with nothing on standard output.
        ListingCase{"not_an_archive", bytes("just some text, not an archive\n"), 255, "",
                    kNotAnArchive},
        ListingCase{"empty_file", bytes(""), 255, "", kNotAnArchive},
        ListingCase{"random_bytes", bytes(random_bytes(4096)), 255, "", kNotAnArchive},
        ListingCase{"tar_file", tar_file, 255, "", kNotAnArchive},
        ListingCase{"magic_alone", bytes(std::string(TAV_MAGIC, TAV_MAGIC_SIZE)), 255, "",
                    kNotAnArchive},
        ListingCase{"bytes_after_the_index_ignored",
                    bytes(raw_archive({raw(20, 1, 0644, "a")}) + "x"), 0,
                    std::string(kHeader) + "1\t0644\ta\n", ""},
        ListingCase{"empty_index", bytes(raw_archive({})), 0, kHeader, ""},
        ListingCase{"index_with_leftover_bytes",
                    bytes(raw_archive({raw(20, 1, 0644, "a")}, "x")), 255, "", kNotAnArchive},
        ListingCase{"collision_fails_listing",
                    bytes(raw_archive({raw(0, 0, 0644, "a"), raw(109, 10, 0644, "abc"),
                                       raw(100, 10, 0644, "b")})),
                    255, "", "ERROR: file content collision in tav_enum_items()\n"},
        ListingCase{"duplicate_range_fails_listing",
                    bytes(raw_archive({raw(100, 10, 0644, "a"), raw(100, 10, 0644, "b")})), 255,
                    "", "ERROR: file content collision in tav_enum_items()\n"},
        ListingCase{"adjacent_contents_list",
                    bytes(raw_archive({raw(110, 10, 0644, "abc"), raw(100, 10, 0644, "b")})), 0,
                    std::string(kHeader) + "10\t0644\tb\n10\t0644\tabc\n", ""},
        ListingCase{"missing_file", nullptr, 255, "",
                    "ERROR: could not open file in tav_open()\n"
                    "archive.tav: No such file or directory\n"},
        // Loaded, and then found to be no archive: not refused for its size.
        ListingCase{"largest_size_loads", sparse(524288000), 255, "", kNotAnArchive},
        ListingCase{"one_byte_too_large", sparse(524288001), 255, "",
                    "ERROR: TAV exceeds maximum size (524288001)\n"}),
    tavtest::CaseLabel());

// Output that cannot be written makes the listing fail instead of reporting
// success.
TEST(Listing, UnwritableOutputFails) {
  TempDir dir;
  write_file(dir.file("a.tav"), fixture({{"a", "hello", 0644}}));
  // Every write to /dev/full fails; exec makes the shell's exit status tav's own.
  auto result = tavtest::run_program(
      {"sh", "-c", std::string("exec \"") + tavtest::tav_binary() + "\" -t a.tav > /dev/full"},
      tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: could not write the listing\n");
}

// Many entries list completely, once each, in bucket order.
TEST(Listing, ListsEveryEntryOfALargeArchive) {
  TempDir dir;
  std::vector<tavtest::FixtureEntry> entries;
  // 3000 names with content sizes cycling 0 to 6, so many lines differ only by name.
  for (int i = 0; i < 3000; ++i)
    entries.push_back({std::string("dir/file").append(std::to_string(i)), std::string(static_cast<size_t>(i % 7), 'x'),
                       0644});
  write_file(dir.file("big.tav"), fixture(entries));
  auto result = run_tav({"-t", "big.tav"}, tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the output at each newline; text after the last newline would be dropped, so a missing
  // final newline shows up as a wrong count.
  for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(result.out.substr(start, end - start));
  // One header line plus exactly one line per entry.
  ASSERT_EQ(lines.size(), entries.size() + 1);
  EXPECT_EQ(lines[0] + "\n", kHeader);
  std::vector<std::string> expected;
  for (const auto& e : entries)
    expected.push_back(std::to_string(e.content.size()) + "\t0644\t" + e.name);
  std::vector<std::string> listed(lines.begin() + 1, lines.end());
  // Sorting both lists compares them as multisets: every entry appears, and none appears twice,
  // whatever the order.
  std::vector<std::string> sorted_listed = listed;
  std::sort(sorted_listed.begin(), sorted_listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_listed, expected);
  // Bucket order means name_bucket never decreases along the listing; for example, a bucket of 7
  // followed by 5 fails at the second name.
  unsigned previous = 0;
  for (const std::string& line : listed) {
    // The name follows the last tab; these names hold no tab, so rfind finds the separator.
    std::string name = line.substr(line.rfind('\t') + 1);
    unsigned bucket = name_bucket(name.c_str());
    EXPECT_LE(previous, bucket) << name;
    previous = bucket;
  }
}

}  // namespace
