// Loading archives from real files, parsing their index, enumerating entries
// with the content collision check, and the cursor reads.
#include <fcntl.h>  // open
#include <gtest/gtest.h>
#include <sys/mman.h>  // memfd_create
#include <unistd.h>    // pipe, lseek, read

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive_internal.h"
#include "claimed_ranges.h"
#include "diagnostics.h"
#include "file_copy.h"  // write_file_all
#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::index_entry_bytes;
using tavtest::patch;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

struct RawEntry {
  uint32_t offset;
  uint32_t length;
  uint32_t flags;
  std::string name;
};

// One index entry exactly as stored.
std::string entry_bytes(const RawEntry& e) {
  return index_entry_bytes(e.offset, e.length, e.flags, e.name);
}

// "TAV1", the index offset 8 and an index holding the given bytes. Content
// offsets need not point inside the file: the reader does not look at them.
std::string archive_with_index(const std::string& index_entries) {
  FixtureArchive archive;
  archive.old_format = true;
  archive.index_tail = index_entries;
  return archive.bytes();
}

// The entries' contents must lie in the content area, which runs from the end
// of the signature entries to the index: the index is put at content_end, after
// zeros, so that the area is [20, content_end) (a signature count of 0 at 16),
// or [8, content_end) when the first entry's offset is 8.
constexpr uint32_t CONTENT_END = 1024;

std::string archive_with_entries(const std::vector<RawEntry>& entries,
                                 uint32_t content_end = CONTENT_END) {
  FixtureArchive archive;
  archive.old_format = true;
  archive.content_start = content_end;
  for (const RawEntry& e : entries)
    archive.entries.push_back(tavtest::index_only_entry(e.offset, e.length, e.flags, e.name));
  return archive.bytes();
}

struct Visit {
  std::string name;
  uint32_t offset;
  uint32_t length;
  uint32_t flags;
};

struct Recorder {
  std::vector<Visit> visits;
  size_t stop_at = SIZE_MAX;  // visit number whose callback returns 5
};

int record_entry(TavArchive*, const TavEntry* entry, void* user) {
  Recorder* recorder = static_cast<Recorder*>(user);
  recorder->visits.push_back({entry->name, entry->offset, entry->length, entry->flags});
  return recorder->visits.size() == recorder->stop_at ? 5 : 0;
}

std::vector<std::string> names_of(const Recorder& recorder) {
  std::vector<std::string> names;
  for (const Visit& v : recorder.visits) names.push_back(v.name);
  return names;
}

// Opens bytes written to a real file, which lives as long as the archive.
class LoadedArchive {
 public:
  explicit LoadedArchive(const std::string& bytes) {
    path_ = dir_.file("archive.tav");
    write_file(path_, bytes);
    open_result_ = tav_open(path_.c_str(), &archive_);
  }
  TavArchive* get() const { return archive_.get(); }
  int open_result() const { return open_result_; }

 private:
  TempDir dir_;
  std::string path_;
  TavArchivePtr archive_;
  int open_result_ = -1;
};

// Enumerates with a recorder and returns the result together with the
// messages reported, each followed by a line end.
struct Enumeration {
  int result;
  Recorder recorder;
  std::string err;
};

Enumeration enumerate(TavArchive* archive, size_t stop_at = SIZE_MAX) {
  Enumeration e;
  e.recorder.stop_at = stop_at;
  Diagnostics messages;
  {
    DiagnosticsScope collecting(messages);
    e.result = tav_enum_items(archive, record_entry, &e.recorder);
  }
  for (const std::string& message : messages.messages) e.err += message + "\n";
  return e;
}

const char* const kCollision = "ERROR: file content collision in tav_enum_items()\n";

// ---- Loading ----

TEST(TavOpen, ZeroLengthFileLoadsButHasNoIndex) {
  LoadedArchive a("");
  ASSERT_EQ(a.open_result(), 0);
  EXPECT_EQ(a.get()->size(), 0u);
  Enumeration e = enumerate(a.get());
  EXPECT_EQ(e.result, -1);
  EXPECT_EQ(e.err, "");
  EXPECT_TRUE(e.recorder.visits.empty());
}

TEST(TavOpen, LoadsTheWholeFile) {
  std::string bytes = archive_with_entries({{0, 0, 0644, "x"}}) + "trailing bytes";
  LoadedArchive a(bytes);
  ASSERT_EQ(a.open_result(), 0);
  ASSERT_EQ(a.get()->size(), bytes.size());
  std::string read(bytes.size(), '\0');
  uint64_t cursor = 0;
  ASSERT_EQ(buf_read_exact(a.get(), read.data(), &cursor, read.size()), 0);
  EXPECT_EQ(read, bytes);
}

TEST(TavOpen, MissingFileGivesMessageAndCode1) {
  TempDir dir;
  write_file(dir.file("other.tav"), "TAV1");
  TavArchivePtr archive;
  ASSERT_EQ(tav_open(dir.file("other.tav").c_str(), &archive), 0);  // must be reset to none
  std::string path = dir.file("missing.tav");
  Diagnostics messages;
  int result = 0;
  {
    DiagnosticsScope collecting(messages);
    result = tav_open(path.c_str(), &archive);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(archive.get(), nullptr);
  EXPECT_EQ(messages.messages, (std::vector<std::string>{"ERROR: could not open file in tav_open()",
                                                          path + ": No such file or directory"}));
}

// A directory opens as a stream on this system but is no archive: depending on
// the file system its end position is huge (too large) or reading it fails.
TEST(TavOpen, DirectoryIsRefused) {
  TempDir dir;
  TavArchivePtr archive;
  Diagnostics messages;
  int result = 0;
  {
    DiagnosticsScope collecting(messages);
    result = tav_open(dir.path().c_str(), &archive);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(archive.get(), nullptr);
  EXPECT_EQ(messages.messages,
            (std::vector<std::string>{"ERROR: not a regular file: " + dir.path().string()}));
}

// Sparse files keep the size boundary cheap to test.
TEST(TavOpen, SizeLimitBoundary) {
  TempDir dir;
  std::string path = dir.file("big.tav");
  write_file(path, "");
  std::filesystem::resize_file(path, TAV_MAX_SIZE);
  TavArchivePtr archive;
  ASSERT_EQ(tav_open(path.c_str(), &archive), 0);
  EXPECT_EQ(archive->size(), TAV_MAX_SIZE);

  std::filesystem::resize_file(path, TAV_MAX_SIZE + 1);
  Diagnostics messages;
  int result = 0;
  {
    DiagnosticsScope collecting(messages);
    result = tav_open(path.c_str(), &archive);
  }
  EXPECT_EQ(result, 3);
  EXPECT_EQ(archive.get(), nullptr);
  EXPECT_EQ(messages.messages,
            (std::vector<std::string>{"ERROR: TAV exceeds maximum size (524288001)"}));
}

// A descriptor that cannot be read by offset (a pipe) is refused at once,
// without waiting for a writer.
TEST(TavLoadBuffer, PipeIsRefused) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  TavArchivePtr archive;
  Diagnostics messages;
  int result = 0;
  {
    DiagnosticsScope collecting(messages);
    result = tav_load_buffer(read_end.get(), &archive);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(archive.get(), nullptr);
  EXPECT_EQ(messages.messages, (std::vector<std::string>{"ERROR: Failed to read TAV"}));
}

// The file may be positioned anywhere; the archive reads from its start. The
// descriptor stays the caller's: open after the archive is gone, at its position.
TEST(TavLoadBuffer, ReadsFromTheStartAndLeavesTheDescriptor) {
  TempDir dir;
  std::string bytes = archive_with_entries({{0, 0, 0600, "x"}});
  write_file(dir.file("a.tav"), bytes);
  UniqueFd file(open(dir.file("a.tav").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  ASSERT_EQ(lseek(file.get(), 7, SEEK_SET), 7);
  TavArchivePtr archive;
  ASSERT_EQ(tav_load_buffer(file.get(), &archive), 0);
  EXPECT_EQ(archive->size(), bytes.size());
  EXPECT_NE(archive->fd(), file.get());
  char magic[4];
  uint64_t cursor = 0;
  ASSERT_EQ(buf_read_exact(archive.get(), magic, &cursor, sizeof magic), 0);
  EXPECT_EQ(std::string(magic, 4), "TAV1");
  archive.reset();
  char next = 0;
  EXPECT_EQ(read(file.get(), &next, 1), 1);
  EXPECT_EQ(next, bytes[7]);
}

// ---- Index parsing ----

struct ParseCase {
  std::string label;
  std::string bytes;
  int result;
  std::vector<std::string> names;  // in enumeration order, when the parse succeeds
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

std::vector<ParseCase> parse_cases() {
  std::string one = entry_bytes({0, 0, 0644, "one"});
  std::string empty_name = entry_bytes({0, 0, 0644, ""});
  std::string base = archive_with_index(one);
  std::vector<ParseCase> cases = {
      {"well_formed", base, 0, {"one"}},
      {"bytes_after_the_index_are_ignored", base + "extra", 0, {"one"}},
      {"seven_bytes", std::string("TAV1\0\0\0", 7), -1, {}},
      {"header_only_index_offset_past_the_end", std::string("TAV1\0\0\0\x08", 8), -1, {}},
      {"wrong_magic", "TAV2" + base.substr(4), -1, {}},
      {"empty_index", archive_with_index(""), 0, {}},
      {"index_size_field_ends_the_file",
       patch(base + std::string(4, '\0')).index_offset(static_cast<uint32_t>(base.size())), 0, {}},
      {"index_offset_three_bytes_before_the_end",
       patch(base + std::string(3, '\0')).index_offset(static_cast<uint32_t>(base.size())), -1, {}},
      {"index_offset_far_past_the_end", patch(base).index_offset(0xFFFFFFFFu), -1, {}},
      {"index_one_byte_longer_than_the_file",
       patch(base).index_size(static_cast<uint32_t>(one.size() + 1)), -1, {}},
      {"huge_index_size", patch(base).index_size(0xFFFFFFFFu), -1, {}},
      {"shorter_index_size_cuts_the_name", patch(base).index_size(static_cast<uint32_t>(one.size() - 1)),
       -1, {}},
      {"name_without_NUL", archive_with_index(one.substr(0, one.size() - 1)), -1, {}},
      {"empty_name_before_the_last_entry", archive_with_index(empty_name + one), 0, {"", "one"}},
      {"empty_name_as_the_last_entry", archive_with_index(one + empty_name), -1, {}},
      {"empty_name_alone", archive_with_index(empty_name), -1, {}},
  };
  // 1 to 13 bytes after the last whole entry never parse, whatever they hold.
  for (size_t extra = 1; extra <= 13; ++extra) {
    std::string count = std::to_string(extra);
    cases.push_back({"leftover_bytes_" + count, archive_with_index(one + std::string(extra, 'z')), -1, {}});
    cases.push_back({"leftover_with_NUL_" + count, archive_with_index(one + std::string(extra, '\0')), -1, {}});
  }
  return cases;
}

class IndexParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IndexParseTest, ParsesOrRejects) {
  const ParseCase& c = GetParam();
  LoadedArchive a(c.bytes);
  ASSERT_EQ(a.open_result(), 0);
  Enumeration e = enumerate(a.get());
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(names_of(e.recorder), c.names);
  EXPECT_EQ(a.get()->index_parsed(), c.result == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexParseTest, ::testing::ValuesIn(parse_cases()),
                         tavtest::CaseLabel());

// A failed parse leaves no entries behind, so nothing can be listed twice.
TEST(IndexParse, FailedParseKeepsNoEntries) {
  LoadedArchive a(archive_with_index(entry_bytes({0, 0, 0644, "a"}) + "zz"));
  ASSERT_EQ(a.open_result(), 0);
  EXPECT_EQ(enumerate(a.get()).result, -1);
  EXPECT_EQ(enumerate(a.get()).result, -1);
  EXPECT_FALSE(a.get()->index_parsed());
}

TEST(IndexParse, KeepsFieldsAndLongNames) {
  std::string long_name(5000, 'n');
  LoadedArchive a(archive_with_entries({{0x00010203, 0x00040506, 0100755, long_name}}, 0x00050709));
  ASSERT_EQ(a.open_result(), 0);
  Enumeration e = enumerate(a.get());
  ASSERT_EQ(e.result, 0);
  ASSERT_EQ(e.recorder.visits.size(), 1u);
  const Visit& v = e.recorder.visits[0];
  EXPECT_EQ(v.name, long_name);
  EXPECT_EQ(v.offset, 0x00010203u);
  EXPECT_EQ(v.length, 0x00040506u);
  EXPECT_EQ(v.flags, 0100755u);
}

// ---- Enumeration order ----

TEST(Enumeration, VisitsBucketsInOrderWhateverTheIndexOrder) {
  const std::vector<std::vector<std::string>> orders = {
      {"a", "b", "abc"}, {"abc", "a", "b"}, {"b", "abc", "a"}};
  for (const auto& order : orders) {
    std::vector<RawEntry> entries;
    for (const std::string& name : order) entries.push_back({0, 0, 0644, name});
    LoadedArchive a(archive_with_entries(entries));
    ASSERT_EQ(a.open_result(), 0);
    Enumeration e = enumerate(a.get());
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(names_of(e.recorder), (std::vector<std::string>{"b", "abc", "a"}));
  }
}

// Entries of one bucket keep their index order: two names that share a bucket,
// and one name that occurs twice.
TEST(Enumeration, KeepsIndexOrderWithinABucket) {
  std::string first = "n0";
  std::string second;
  for (int i = 1; second.empty(); ++i) {
    std::string candidate = std::string("n").append(std::to_string(i));
    if (name_bucket(candidate.c_str()) == name_bucket(first.c_str())) second = candidate;
  }
  LoadedArchive a(archive_with_entries(
      {{0, 0, 1, second}, {0, 0, 2, first}, {0, 0, 3, second}, {0, 0, 4, first}}));
  ASSERT_EQ(a.open_result(), 0);
  Enumeration e = enumerate(a.get());
  ASSERT_EQ(e.result, 0);
  ASSERT_EQ(e.recorder.visits.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(e.recorder.visits[i].flags, i + 1);
}

TEST(Enumeration, CallbackResultStopsAtOnce) {
  LoadedArchive a(archive_with_entries({{0, 0, 0, "a"}, {0, 0, 0, "b"}, {0, 0, 0, "abc"}}));
  ASSERT_EQ(a.open_result(), 0);
  Enumeration e = enumerate(a.get(), 2);
  EXPECT_EQ(e.result, 5);
  EXPECT_EQ(names_of(e.recorder), (std::vector<std::string>{"b", "abc"}));
}

// ---- Content collisions ----

struct CollisionCase {
  const char* label;
  std::vector<RawEntry> entries;  // listed in bucket order b, abc, a
  int result;
  std::vector<std::string> visited;
};

void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.label; }

class CollisionTest : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(CollisionTest, StopsAtTheSecondClaimOfAByte) {
  const CollisionCase& c = GetParam();
  LoadedArchive a(archive_with_entries(c.entries));
  ASSERT_EQ(a.open_result(), 0);
  Enumeration e = enumerate(a.get());
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.err, c.result == 1 ? kCollision : "");
  EXPECT_EQ(names_of(e.recorder), c.visited);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollisionTest,
    ::testing::Values(
        CollisionCase{"one_shared_byte", {{109, 10, 0, "abc"}, {100, 10, 0, "b"}}, 1, {"b"}},
        CollisionCase{"adjacent_ranges", {{110, 10, 0, "abc"}, {100, 10, 0, "b"}}, 0, {"b", "abc"}},
        CollisionCase{"index_order_does_not_matter",
                      {{100, 10, 0, "b"}, {109, 10, 0, "abc"}}, 1, {"b"}},
        CollisionCase{"third_entry_collides_with_the_first",
                      {{100, 10, 0, "b"}, {200, 1, 0, "abc"}, {105, 1, 0, "a"}}, 1, {"b", "abc"}},
        CollisionCase{"empty_entries_at_the_same_offset",
                      {{100, 0, 0, "b"}, {100, 0, 0, "abc"}, {100, 0, 0, "a"}}, 0,
                      {"b", "abc", "a"}},
        CollisionCase{"empty_entry_inside_a_range",
                      {{100, 10, 0, "b"}, {105, 0, 0, "abc"}}, 0, {"b", "abc"}},
        CollisionCase{"same_name_same_range", {{25, 5, 0, "a"}, {25, 5, 0, "a"}}, 1, {"a"}}),
    tavtest::CaseLabel());

// Claimed ranges persist, so a second enumeration stops at the first entry
// that has content, after visiting the empty ones before it.
TEST(Enumeration, SecondEnumerationCollidesAtFirstContent) {
  LoadedArchive a(archive_with_entries({{0, 0, 0, "b"}, {100, 5, 0, "abc"}, {200, 5, 0, "a"}}));
  ASSERT_EQ(a.open_result(), 0);
  Enumeration first = enumerate(a.get());
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(names_of(first.recorder), (std::vector<std::string>{"b", "abc", "a"}));
  Enumeration second = enumerate(a.get());
  EXPECT_EQ(second.result, 1);
  EXPECT_EQ(second.err, kCollision);
  EXPECT_EQ(names_of(second.recorder), std::vector<std::string>{"b"});
}

// A large index of disjoint ranges in scattered order parses and enumerates in
// full; with one overlapping entry added the enumeration stops.
TEST(Enumeration, ManyDisjointRanges) {
  std::vector<RawEntry> entries;
  const uint32_t content_end = 20 + 20000 * 10;
  for (uint32_t i = 0; i < 20000; ++i)
    entries.push_back(
        {20 + (i * 7919u % 20000u) * 10u, 10, 0644, std::string("f").append(std::to_string(i))});
  {
    LoadedArchive a(archive_with_entries(entries, content_end));
    ASSERT_EQ(a.open_result(), 0);
    Enumeration e = enumerate(a.get());
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.recorder.visits.size(), entries.size());
  }
  entries.push_back({12345, 1, 0644, "overlap"});
  LoadedArchive a(archive_with_entries(entries, content_end));
  ASSERT_EQ(a.open_result(), 0);
  Enumeration e = enumerate(a.get());
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.err, kCollision);
  EXPECT_LT(e.recorder.visits.size(), entries.size());
}

// A model of enumeration as plainly defined: an archive with a non-empty
// entry outside the content area of archive_with_entries is refused before any
// visit (the first such entry in index order named once); otherwise entries in
// bucket order, each non-empty one compared with every range claimed before
// (the four-way test, 32-bit sums), claims kept across enumerations.
class EnumerationModel {
 public:
  explicit EnumerationModel(const std::vector<RawEntry>& entries) : order_(entries) {
    const uint64_t begin = entries[0].offset == 8 ? 8 : 20;
    for (const RawEntry& e : entries) {
      if (e.length != 0 && (e.offset < begin || uint64_t{e.offset} + e.length > CONTENT_END)) {
        outside_ = e.name;
        break;
      }
    }
    std::stable_sort(order_.begin(), order_.end(), [](const RawEntry& x, const RawEntry& y) {
      return name_bucket(x.name.c_str()) < name_bucket(y.name.c_str());
    });
  }

  bool refused() const { return outside_.has_value(); }
  // What the first enumeration prints when the archive is refused.
  std::string refusal() const {
    return "ERROR: entry " + outside_.value() + " lies outside the content area\n";
  }

  // The result and the names visited, for a callback that returns 5 at visit
  // number stop_at.
  std::pair<int, std::vector<std::string>> enumerate(size_t stop_at) {
    std::vector<std::string> visited;
    if (refused()) return {-1, visited};
    for (const RawEntry& e : order_) {
      if (e.length != 0) {
        for (const RawEntry& c : claimed_)
          if (collide(e, c)) return {1, visited};
        claimed_.push_back(e);
      }
      visited.push_back(e.name);
      if (visited.size() == stop_at) return {5, visited};
    }
    return {0, visited};
  }

 private:
  static bool within(uint32_t x, uint32_t low, uint32_t high) { return low <= x && x <= high; }
  static bool collide(const RawEntry& n, const RawEntry& c) {
    uint32_t b = n.offset, e = n.offset + n.length - 1;
    uint32_t cs = c.offset, d = c.offset + c.length - 1;
    return within(b, cs, d) || within(cs, b, e) || within(e, cs, d) || within(d, b, e);
  }
  std::vector<RawEntry> order_;
  std::vector<RawEntry> claimed_;
  std::optional<std::string> outside_;
};

// Repeated enumerations, stopped by the callback at random points, agree with
// the model, on archives with and without collisions, and on archives refused
// for an entry outside the content area (wrapping ranges among them).
TEST(Enumeration, AgreesWithPlainModel) {
  auto random = [engine = std::mt19937(7)]() mutable { return static_cast<uint32_t>(engine()); };
  const char* const names[] = {"a", "b", "abc", "c", "d", "e", "dir/f", "n0"};
  int disjoint_archives = 0;
  int colliding_archives = 0;
  int refused_archives = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<RawEntry> entries(1 + random() % 10);
    for (RawEntry& e : entries) {
      bool near_top = random() % 25 == 0;
      e.offset = near_top ? 0xFFFFFFFFu - random() % 30 : random() % 300;
      e.length = random() % 4 == 0 ? 0 : 1 + random() % 40;
      e.flags = 0644;
      e.name = names[random() % 8];
    }
    std::string bytes = archive_with_entries(entries);
    UniqueFd file(memfd_create("archive", MFD_CLOEXEC));
    ASSERT_EQ(write_file_all(file.get(), bytes.data(), bytes.size(), nullptr), 0);
    TavArchivePtr archive;
    ASSERT_EQ(tav_load_buffer(file.get(), &archive), 0);
    std::vector<uint64_t> ranges;
    for (const RawEntry& e : entries)
      if (e.length != 0) ranges.push_back(pack_range(e.offset, e.length));
    ClaimedRanges claims;
    ASSERT_EQ(prepare_claims(&claims, ranges), 0);
    const bool index_disjoint = claims.index_disjoint;

    EnumerationModel model(entries);
    for (int pass = 0; pass < 3; ++pass) {
      size_t stop_at = random() % 3 == 0 ? 1 + random() % entries.size() : SIZE_MAX;
      Enumeration got = enumerate(archive.get(), stop_at);
      auto [result, visited] = model.enumerate(stop_at);
      ASSERT_EQ(got.result, result) << "round " << round << " pass " << pass;
      ASSERT_EQ(names_of(got.recorder), visited) << "round " << round << " pass " << pass;
      if (model.refused())
        ASSERT_EQ(got.err, pass == 0 ? model.refusal() : "");
      else
        ASSERT_EQ(got.err, result == 1 ? kCollision : "");
      if (pass == 0)
        (model.refused() ? refused_archives
                         : index_disjoint ? disjoint_archives : colliding_archives)++;
    }
  }
  EXPECT_GT(disjoint_archives, 200);
  EXPECT_GT(colliding_archives, 200);
  EXPECT_GT(refused_archives, 200);
}

// ---- Cursor reads ----

TEST(CursorReads, StayInsideTheBuffer) {
  LoadedArchive a("0123456789");
  ASSERT_EQ(a.open_result(), 0);
  const TavArchive* archive = a.get();
  char out[4096] = {};

  uint64_t cursor = 0;
  EXPECT_EQ(buf_read_upto(archive, out, &cursor, sizeof out), 10);
  EXPECT_EQ(std::string(out, 10), "0123456789");
  EXPECT_EQ(cursor, 10u);
  EXPECT_EQ(buf_read_upto(archive, out, &cursor, sizeof out), 0);
  EXPECT_EQ(cursor, 10u);

  cursor = 6;
  EXPECT_EQ(buf_read_upto(archive, out, &cursor, 3), 3);
  EXPECT_EQ(std::string(out, 3), "678");
  EXPECT_EQ(cursor, 9u);

  cursor = 10;
  EXPECT_EQ(buf_read_exact(archive, out, &cursor, 0), 0);
  EXPECT_EQ(cursor, 10u);
  EXPECT_EQ(buf_skip(archive, &cursor, 0), 0);
  EXPECT_EQ(buf_read_exact(archive, out, &cursor, 1), -1);
  EXPECT_EQ(cursor, 10u);

  cursor = 3;
  EXPECT_EQ(buf_read_exact(archive, out, &cursor, 7), 0);
  EXPECT_EQ(std::string(out, 7), "3456789");
  EXPECT_EQ(cursor, 10u);

  // Counts and cursors that would overflow a sum are refused, cursor unchanged.
  const uint64_t huge = UINT64_MAX - 2;
  struct {
    uint64_t cursor;
    uint64_t n;
  } refused[] = {{4, 7}, {0, 11}, {1, huge}, {huge, 1}, {11, 0}, {UINT64_MAX, 0}};
  for (auto r : refused) {
    cursor = r.cursor;
    EXPECT_EQ(buf_read_exact(archive, out, &cursor, r.n), -1) << r.cursor << "+" << r.n;
    EXPECT_EQ(buf_skip(archive, &cursor, r.n), -1) << r.cursor << "+" << r.n;
    EXPECT_EQ(cursor, r.cursor);
  }
  cursor = UINT64_MAX;
  EXPECT_EQ(buf_read_upto(archive, out, &cursor, huge), 0);

  cursor = 2;
  EXPECT_EQ(buf_skip(archive, &cursor, 8), 0);
  EXPECT_EQ(cursor, 10u);
}

}  // namespace
