// Copies between descriptors: through copy_file_range when source and target
// positions share their offset within a page or the region is small, through
// a pipe of our own for a large region when they do not, and with read/write
// where the kernel refuses. Each path must
// move the same bytes, stop at a short source as a read failure, and report a
// full file system as a write failure.
#include <fcntl.h>     // open
#include <signal.h>    // signal, sigaction
#include <sys/wait.h>  // waitpid
#include <sys/stat.h>  // mkdir
#include <unistd.h>    // pipe, read, write, close, lseek

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "file_copy.h"
#include "scoped_mount.h"
#include "output_guard.h"
#include "testsupport.h"

using tavtest::byte_pattern;
using tavtest::read_file;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

struct CopyCase {
  const char* label;
  uint64_t in_offset;
  size_t out_position;  // bytes written to the target before the copy
  uint64_t length;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class FileCopyTest : public ::testing::TestWithParam<CopyCase> {};

// The source holds more than the copy takes, so a copy that runs past its
// length shows in the target.
TEST_P(FileCopyTest, MovesExactlyTheRegion) {
  const CopyCase& c = GetParam();
  TempDir dir;
  std::string source = byte_pattern(static_cast<size_t>(c.in_offset + c.length + 5000), 7);
  write_file(dir.file("src"), source);
  UniqueFd in(open(dir.file("src").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(in.get(), 0);
  ASSERT_GE(out.get(), 0);
  std::string head(c.out_position, 'h');
  ASSERT_EQ(write_file_all(out.get(), head.data(), head.size(), nullptr), 0);

  uint64_t in_offset = c.in_offset;
  uint64_t copied = 0;
  EXPECT_EQ(copy_file_bytes(in.get(), &in_offset, out.get(), c.length, &copied), FILE_COPY_OK);
  EXPECT_EQ(copied, c.length);
  EXPECT_EQ(in_offset, c.in_offset + c.length);
  EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(c.out_position + c.length));
  EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 0);  // the source's own position is not used
  std::string expected = head + source.substr(static_cast<size_t>(c.in_offset),
                                              static_cast<size_t>(c.length));
  EXPECT_TRUE(read_file(dir.file("out")) == expected);
}

constexpr uint64_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Copies, FileCopyTest,
    ::testing::Values(
        CopyCase{"aligned_at_zero", 0, 0, 3 * kMiB + 123},
        CopyCase{"aligned_past_a_page", 4096 + 20, 20, 2 * kMiB},
        // The source sits 264 bytes further into its page than the target:
        // a signature dropped from the front of an archive.
        CopyCase{"source_ahead_within_a_page", 284, 20, 3 * kMiB + 123},
        CopyCase{"target_ahead_within_a_page", 20, 284, 2 * kMiB + 1},
        CopyCase{"misaligned_one_byte", 1, 0, 100},
        CopyCase{"misaligned_empty", 7, 3, 0}),
    tavtest::CaseLabel());

// A source that ends inside the region, on each path: what did arrive is in
// the target and counted, and the copy is a read failure.
TEST(FileCopy, ShortSourceIsAReadFailureOnEveryPath) {
  TempDir dir;
  std::string source = byte_pattern(static_cast<size_t>(kMiB + 777), 3);
  write_file(dir.file("src"), source);
  for (size_t out_position : {size_t{0}, size_t{13}}) {
    UniqueFd in(open(dir.file("src").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string head(out_position, 'h');
    ASSERT_EQ(write_file_all(out.get(), head.data(), head.size(), nullptr), 0);
    uint64_t in_offset = 0;
    uint64_t copied = 0;
    EXPECT_EQ(copy_file_bytes(in.get(), &in_offset, out.get(), 2 * kMiB, &copied),
              FILE_COPY_READ_FAILED)
        << out_position;
    EXPECT_EQ(copied, source.size()) << out_position;
    EXPECT_TRUE(read_file(dir.file("out")) == head + source) << out_position;
  }
}

// A target on a file system that fills up, aligned and not: a write failure
// with the system's reason in errno.
TEST(FileCopy, FullFileSystemIsAWriteFailureOnEveryPath) {
  TempDir dir;
  write_file(dir.file("src"), byte_pattern(static_cast<size_t>(2 * kMiB), 4));
  std::string mount_point = dir.file("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  ScopedTmpfs mount(mount_point, "size=256k");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  for (size_t out_position : {size_t{0}, size_t{13}}) {
    std::string target = mount_point + "/out";
    UniqueFd in(open(dir.file("src").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string head(out_position, 'h');
    ASSERT_EQ(write_file_all(out.get(), head.data(), head.size(), nullptr), 0);
    uint64_t in_offset = 0;
    uint64_t copied = 0;
    errno = 0;
    EXPECT_EQ(copy_file_bytes(in.get(), &in_offset, out.get(), 2 * kMiB, &copied),
              FILE_COPY_WRITE_FAILED)
        << out_position;
    EXPECT_EQ(errno, ENOSPC) << out_position;
    EXPECT_LT(copied, 2 * kMiB) << out_position;
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
}

// A pipe as target has no position: the kernel copy refuses it and read/write
// carries the bytes, whatever the source's offset.
TEST(FileCopy, PipeTargetGetsTheBytes) {
  TempDir dir;
  std::string source = byte_pattern(static_cast<size_t>(kMiB + 4321), 5);
  write_file(dir.file("src"), source);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  std::string received;
  std::thread reader([&] {
    char piece[65536];
    ssize_t got;
    while ((got = read(read_end.get(), piece, sizeof piece)) > 0)
      received.append(piece, static_cast<size_t>(got));
  });
  {
    UniqueFd in(open(dir.file("src").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd write_end(ends[1]);
    uint64_t in_offset = 300;
    uint64_t copied = 0;
    EXPECT_EQ(copy_file_bytes(in.get(), &in_offset, write_end.get(), source.size() - 300, &copied),
              FILE_COPY_OK);
    EXPECT_EQ(copied, source.size() - 300);
  }
  reader.join();
  EXPECT_TRUE(received == source.substr(300));
}

}  // namespace

namespace {

void count_alarm(int) {}

// Opening an output takes over the signals left at their default action, so
// that they remove its temporary, but leaves alone a signal the program
// ignores or handles itself. Run in a child: the takeover happens once per
// process, and this process may have done it already.
TEST(OutputSignalsTest, OnlySignalsAtTheirDefaultActionAreTakenOver) {
  tavtest::TempDir dir;
  std::string path = dir.path().string() + "/out";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGALRM, count_alarm);
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR1, SIG_DFL);
    OutputGuard guard;
    FilePtr out(open_output(path.c_str(), "wb", guard));
    if (!out) _exit(10);
    struct sigaction alarm_action, hangup_action, user_action;
    sigaction(SIGALRM, nullptr, &alarm_action);
    sigaction(SIGHUP, nullptr, &hangup_action);
    sigaction(SIGUSR1, nullptr, &user_action);
    if (alarm_action.sa_handler != count_alarm) _exit(11);
    if (hangup_action.sa_handler != SIG_IGN) _exit(12);
    if (user_action.sa_handler == SIG_DFL || user_action.sa_handler == SIG_IGN) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not opened, 11: handler replaced, 12: ignored signal "
                                       "taken over, 13: default signal not taken over";
}

}  // namespace
