// Private copies: the bytes of a pipe or a file, read once into an unnamed
// file that has no name anywhere, within a size limit.
#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat
#include <unistd.h>    // pipe, write, close, pread

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "private_copy.h"
#include "owners.h"  // UniqueFd
#include "testsupport.h"

using tavtest::byte_pattern;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// What the copy holds, read through its descriptor from offset 0.
std::string copy_content(int fd) {
  struct stat status;
  EXPECT_EQ(fstat(fd, &status), 0);
  std::string bytes(static_cast<size_t>(status.st_size), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// Copies what a writer thread puts into a pipe, limit bytes at most.
int copy_from_pipe(const std::string& bytes, uint64_t limit) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t put = write(ends[1], bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;  // the reader stopped early
      done += static_cast<size_t>(put);
    }
    close(ends[1]);
  });
  int copy = make_private_copy(ends[0], "the pipe", limit);
  close(ends[0]);
  writer.join();
  return copy;
}

TEST(PrivateCopyTest, HoldsWhatWasReadUnderNoName) {
  std::string bytes = byte_pattern(3 << 20, 5);  // more than one piece of the copy
  UniqueFd from_pipe(copy_from_pipe(bytes, bytes.size()));
  ASSERT_GE(from_pipe.get(), 0);
  EXPECT_EQ(lseek(from_pipe.get(), 0, SEEK_CUR), 0);
  EXPECT_TRUE(copy_content(from_pipe.get()) == bytes);  // 3 MiB: not printed
  struct stat status;
  ASSERT_EQ(fstat(from_pipe.get(), &status), 0);
  EXPECT_EQ(status.st_nlink, 0u);  // nothing can open it by a name
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  TempDir dir;
  write_file(dir.file("in"), "abc");
  UniqueFd source(open(dir.file("in").c_str(), O_RDONLY));
  UniqueFd from_file(make_private_copy(source.get(), "in", 3));
  ASSERT_GE(from_file.get(), 0);
  write_file(dir.file("in"), "xyz");  // the same file rewritten afterwards
  EXPECT_EQ(copy_content(from_file.get()), "abc");
}

TEST(PrivateCopyTest, RefusesMoreThanTheLimit) {
  Diagnostics messages;
  DiagnosticsScope collecting(messages);
  EXPECT_EQ(copy_from_pipe(byte_pattern(100, 1), 99), -1);
  EXPECT_EQ(messages.messages,
            (std::vector<std::string>{
                "ERROR: the pipe is larger than 99 bytes, the largest size allowed"}));

  // A file is measured before anything is read.
  messages.messages.clear();
  TempDir dir;
  write_file(dir.file("in"), "abcd");
  UniqueFd source(open(dir.file("in").c_str(), O_WRONLY));  // not readable: never read
  EXPECT_EQ(make_private_copy(source.get(), "in", 3), -1);
  EXPECT_EQ(messages.messages,
            (std::vector<std::string>{"ERROR: in is larger than 3 bytes, the largest size allowed"}));
}

}  // namespace
