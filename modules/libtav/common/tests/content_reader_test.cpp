// The reader of creation's contents, on each backend: the output is every
// file's bytes in the order added, more files than the window of reads in
// flight, small and large ones mixed; a file shorter than its recorded length
// fails at that file, with everything before it written and nothing after.
#include <fcntl.h>   // open
#include <unistd.h>  // close

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "content_reader.h"
#include "file_copy.h"
#include "testsupport.h"

using tavtest::read_file;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

struct BackendCase {
  const char* label;
  ReadBackend backend;
  ReadBackend carried_by;  // the backend that must have done the reads
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.label; }

class ContentReaderTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    if (GetParam().carried_by == ReadBackend::Uring && !uring_usable())
      GTEST_SKIP() << "io_uring is not built in or the kernel refuses it here";
  }
};

// Sizes around the limits that matter: empty, one byte, a page, just below
// and at the size from which the kernel copies.
std::vector<size_t> file_sizes(size_t count) {
  const size_t pattern[] = {0, 1, 300, 4096, 4097, 65535, 65536, 70000, 17, 2048};
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(pattern[(i * 7) % 10]);
  return sizes;
}

// Adds each file to a reader writing to out_path and returns the reader's
// results: the status of the last call, and the tag of a failed read.
struct CopyResult {
  int status;
  uint64_t failed_tag;
  ReadBackend used;
};

CopyResult copy_files(const std::vector<std::string>& paths, const std::vector<uint32_t>& lengths,
                      const std::string& out_path, ReadBackend backend) {
  FILE* out = fopen(out_path.c_str(), "wb");
  EXPECT_NE(out, nullptr);
  CopyResult result{FILE_COPY_OK, 0, ReadBackend::Plain};
  {
    ContentReader reader(out, backend);
    for (size_t i = 0; i < paths.size() && result.status == FILE_COPY_OK; ++i) {
      int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << paths[i];
      result.status = reader.add(fd, lengths[i], i);
    }
    if (result.status == FILE_COPY_OK) result.status = reader.finish();
    result.failed_tag = reader.failed_tag();
    result.used = reader.backend_used();
  }
  fclose(out);
  return result;
}

TEST_P(ContentReaderTest, WritesEveryFileInOrder) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<uint32_t> lengths;
  std::string expected;
  std::vector<size_t> sizes = file_sizes(300);  // several windows' worth
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string content = tavtest::byte_pattern(sizes[i], static_cast<unsigned>(i));
    paths.push_back(dir.file("f" + std::to_string(i)));
    write_file(paths.back(), content);
    lengths.push_back(static_cast<uint32_t>(sizes[i]));
    expected += content;
  }
  CopyResult result = copy_files(paths, lengths, dir.file("out"), GetParam().backend);
  EXPECT_EQ(result.status, FILE_COPY_OK);
  EXPECT_TRUE(read_file(dir.file("out")) == expected) << "the output differs";
  // Forced backends read every small file themselves; the automatic one finds
  // these files in the page cache and reads them at once.
  EXPECT_EQ(static_cast<int>(result.used), static_cast<int>(GetParam().carried_by));
}

// The file at position 150 holds one byte less than recorded: the run fails
// there, whichever read completes first, and the output holds exactly the
// files before it.
TEST_P(ContentReaderTest, ShortFileFailsAtItsPlace) {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<uint32_t> lengths;
  std::string before;
  const size_t short_one = 150;
  for (size_t i = 0; i < 300; ++i) {
    std::string content = tavtest::byte_pattern(100 + i, static_cast<unsigned>(i));
    paths.push_back(dir.file("f" + std::to_string(i)));
    write_file(paths.back(), i == short_one ? content.substr(1) : content);
    lengths.push_back(static_cast<uint32_t>(content.size()));
    if (i < short_one) before += content;
  }
  CopyResult result = copy_files(paths, lengths, dir.file("out"), GetParam().backend);
  EXPECT_EQ(result.status, FILE_COPY_READ_FAILED);
  EXPECT_EQ(result.failed_tag, short_one);
  EXPECT_TRUE(read_file(dir.file("out")) == before) << "the output differs";
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ContentReaderTest,
    ::testing::Values(BackendCase{"plain", ReadBackend::Plain, ReadBackend::Plain},
                      BackendCase{"threads", ReadBackend::Threads, ReadBackend::Threads},
                      BackendCase{"uring", ReadBackend::Uring, ReadBackend::Uring},
                      BackendCase{"automatic", ReadBackend::Automatic, ReadBackend::Plain}),
    tavtest::CaseLabel());

}  // namespace
