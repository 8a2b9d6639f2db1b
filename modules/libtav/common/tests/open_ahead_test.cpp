// Opening ahead: every result comes back in the order of its request and
// tells what opening that file at that moment would have, whoever opened it;
// a run ended early leaves no descriptor open, and the next run starts clean.
#include <dirent.h>    // opendir, readdir
#include <fcntl.h>     // O_RDONLY, O_NOFOLLOW, AT_FDCWD
#include <sys/stat.h>  // mkdir, S_ISREG
#include <unistd.h>    // symlink

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "file_copy.h"  // read_file_at
#include "open_ahead.h"
#include "testsupport.h"

using tavtest::TempDir;
using tavtest::write_file;

namespace {

constexpr int OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
constexpr uint32_t READ_LIMIT = 4096;

size_t open_descriptor_count() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// What one request should find.
struct Expected {
  std::string name;
  std::string content;
  int open_error;
  bool regular;
};

// A folder of files of every kind a run meets: sizes on both sides of the
// read limit and empty ones, a missing name, a folder, a link (refused by
// O_NOFOLLOW).
struct Fixture {
  TempDir dir;
  std::vector<Expected> expected;
  std::vector<AheadRequest> requests;

  std::vector<std::string> paths;

  Fixture() {
    for (unsigned i = 0; i < 300; ++i) {
      std::string name = "f" + std::to_string(1000 + i);
      if (i == 40) {
        expected.push_back({name, "", ENOENT, false});
        continue;
      }
      if (i == 41) {
        EXPECT_EQ(mkdir(dir.file(name).c_str(), 0755), 0);
        expected.push_back({name, "", 0, false});
        continue;
      }
      if (i == 42) {
        EXPECT_EQ(symlink("f1000", dir.file(name).c_str()), 0);
        expected.push_back({name, "", ELOOP, false});
        continue;
      }
      size_t size = i % 10 == 0 ? READ_LIMIT + i : i % 7 == 0 ? READ_LIMIT : (i * 13) % 900;
      std::string content = tavtest::byte_pattern(size, i);
      write_file(dir.file(name), content);
      expected.push_back({name, content, 0, true});
    }
    for (const Expected& e : expected) paths.push_back(dir.file(e.name));
    for (const std::string& path : paths)
      requests.push_back(AheadRequest{AT_FDCWD, path.c_str(), OPEN_FLAGS, -1});
  }
};

// Checks one result against what its request should find; its content comes
// from its bytes or its descriptor.
void check_result(AheadResult& result, const Expected& e, uint32_t read_limit) {
  SCOPED_TRACE(e.name);
  ASSERT_EQ(result.open_error, e.open_error);
  if (e.open_error != 0) return;
  ASSERT_EQ(result.stat_error, 0);
  ASSERT_EQ(S_ISREG(result.status.st_mode), e.regular);
  if (!e.regular) {
    EXPECT_FALSE(result.has_bytes);
    EXPECT_GE(result.fd.get(), 0);
    return;
  }
  EXPECT_EQ(static_cast<size_t>(result.status.st_size), e.content.size());
  bool small = e.content.size() <= read_limit;
  ASSERT_EQ(result.has_bytes, small);
  if (small) {
    EXPECT_EQ(result.fd.get(), -1) << "a file read whole stays open";
    ASSERT_EQ(result.length, e.content.size());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(result.bytes), result.length) ==
                e.content);
  } else {
    std::string read(e.content.size(), '\0');
    ASSERT_EQ(read_file_at(result.fd.get(), read.data(), read.size(), 0),
              static_cast<int64_t>(read.size()));
    EXPECT_TRUE(read == e.content);
  }
}

class OpenAheadTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OpenAheadTest, ResultsComeInOrderAsAnOpenAtThatMomentWouldFindThem) {
  Fixture fixture;
  OpenAhead ahead(GetParam());
  // Twice: a second run on the same opener starts where nothing is left.
  for (int round = 0; round < 2; ++round) {
    AheadRun run(ahead, fixture.requests.data(), fixture.requests.size());
    for (const Expected& e : fixture.expected) check_result(run.take(), e, GetParam());
  }
}

TEST_P(OpenAheadTest, RunEndedEarlyClosesWhatWasOpenedAhead) {
  Fixture fixture;
  size_t before = open_descriptor_count();
  {
    OpenAhead ahead(GetParam());
    {
      AheadRun run(ahead, fixture.requests.data(), fixture.requests.size());
      for (size_t i = 0; i < 20; ++i) check_result(run.take(), fixture.expected[i], GetParam());
    }
    EXPECT_EQ(open_descriptor_count(), before) << "a descriptor outlived its run";
    // A descriptor moved out is the caller's, and the rest still close.
    AheadRun run(ahead, fixture.requests.data(), fixture.requests.size());
    UniqueFd kept;
    for (size_t i = 0; i < 11; ++i) {
      AheadResult& result = run.take();
      if (i == 10) kept = std::move(result.fd);
    }
    ASSERT_GE(kept.get(), 0);  // f1010 is larger than any read limit
    // The opener goes with its run unfinished.
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

// Lookups follow links, as stat does, and open nothing.
TEST(OpenAheadLookup, TakesTheStatusOfWhatTheNameLeadsTo) {
  TempDir dir;
  write_file(dir.file("file"), "12345");
  ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
  std::vector<std::string> paths{dir.file("file"), dir.file("link"), dir.file("missing")};
  std::vector<AheadRequest> requests;
  for (int copy = 0; copy < 10; ++copy)
    for (const std::string& path : paths)
      requests.push_back(AheadRequest{AT_FDCWD, path.c_str(), 0, -1, true});
  OpenAhead ahead(READ_LIMIT);
  AheadRun run(ahead, requests.data(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    AheadResult& result = run.take();
    EXPECT_EQ(result.fd.get(), -1);
    if (i % 3 == 2) {
      EXPECT_EQ(result.open_error, ENOENT);
    } else {
      EXPECT_EQ(result.open_error, 0);
      EXPECT_TRUE(S_ISREG(result.status.st_mode));
      EXPECT_EQ(result.status.st_size, 5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ReadLimits, OpenAheadTest, ::testing::Values(0u, READ_LIMIT),
                         [](const ::testing::TestParamInfo<uint32_t>& limit) {
                           return limit.param == 0 ? std::string("opens_only")
                                                  : std::string("reads_small_files");
                         });

}  // namespace
