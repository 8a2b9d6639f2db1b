// The descriptor owner: every way of giving a descriptor up closes it exactly
// once, and a moved-from or released owner never closes a number that has
// been handed out again meanwhile.
#include <errno.h>
#include <fcntl.h>   // open, fcntl(F_GETFD)
#include <unistd.h>  // close

#include <gtest/gtest.h>

#include <utility>

#include "unique_fd.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_null(int flags = O_RDONLY) { return open("/dev/null", flags | O_CLOEXEC); }

// Once the owner under test has closed fd, a new open gets the same number
// (the lowest free one); an owner that closed again later would close that
// one. The fixture hands out such a reused descriptor and closes it at the end.
class UniqueFdTest : public ::testing::Test {
 protected:
  // Opens a descriptor that must get number fd, which was just closed.
  void reuse(int fd) {
    reused_ = open_null();
    ASSERT_EQ(reused_, fd) << "the closed number was not handed out again";
  }
  void TearDown() override {
    if (reused_ >= 0) close(reused_);
  }
  int reused_ = -1;
};

TEST_F(UniqueFdTest, DestructorCloses) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  { UniqueFd owner(fd); }
  EXPECT_FALSE(is_open(fd));
}

TEST_F(UniqueFdTest, MoveHandsOnAndTheSourceClosesNothing) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  UniqueFd source(fd);
  {
    UniqueFd moved(std::move(source));
    EXPECT_EQ(moved.get(), fd);
    EXPECT_EQ(source.get(), -1);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
  reuse(fd);
  source.reset();  // owns nothing: the reused number stays open
  EXPECT_TRUE(is_open(fd));
}

TEST_F(UniqueFdTest, MoveAssignmentClosesWhatTheTargetHeld) {
  int first = open_null();
  int second = open_null();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFd target(first);
  UniqueFd source(second);
  target = std::move(source);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(target.get(), second);
  EXPECT_EQ(source.get(), -1);
  UniqueFd& alias = target;
  target = std::move(alias);  // onto itself: keeps the descriptor
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(target.get(), second);
}

TEST_F(UniqueFdTest, ReleaseGivesTheDescriptorAwayOpen) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  int released = -1;
  {
    UniqueFd owner(fd);
    released = owner.release();
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_EQ(released, fd);
  EXPECT_TRUE(is_open(fd));
  UniqueFd again(released);  // closed once more by its new owner only
}

TEST_F(UniqueFdTest, ResetClosesTheOldAndTakesTheNew) {
  int first = open_null();
  int second = open_null();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFd owner(first);
  owner.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  owner.reset(second);  // the same number: kept, not closed
  EXPECT_TRUE(is_open(second));
  owner.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(owner.get(), -1);
}

TEST_F(UniqueFdTest, StartingDirectoryIsNeverClosed) {
  // AT_FDCWD stands for the working directory in a walk: the owner holds it
  // and gives it back, and a real descriptor taken after it is owned.
  UniqueFd walked(AT_FDCWD);
  EXPECT_EQ(walked.get(), AT_FDCWD);
  int fd = open_null(O_RDONLY);
  ASSERT_GE(fd, 0);
  walked.reset(fd);
  EXPECT_TRUE(is_open(fd));
  walked.reset(AT_FDCWD);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(walked.get(), AT_FDCWD);
}

TEST_F(UniqueFdTest, ClosingAfterAFailureKeepsErrno) {
  // A number closed behind the owner's back makes its own close fail (EBADF):
  // the error the caller is about to report must still be there.
  int fd = open_null();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  UniqueFd owner(fd);
  errno = ENOSPC;
  owner.reset();
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(UniqueFdTest, CheckedCloseReportsTheCloseResult) {
  int fd = open_null(O_WRONLY);
  ASSERT_GE(fd, 0);
  UniqueFd written(fd);
  EXPECT_EQ(written.close_checked(), 0);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(written.get(), -1);
  EXPECT_EQ(written.close_checked(), 0);  // nothing held any more

  int gone = open_null();
  ASSERT_GE(gone, 0);
  ASSERT_EQ(close(gone), 0);
  UniqueFd failing(gone);
  errno = 0;
  EXPECT_EQ(failing.close_checked(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(failing.get(), -1);
}

TEST_F(UniqueFdTest, StreamOwningTakesTheDescriptorOrClosesIt) {
  int fd = open_null(O_WRONLY);
  ASSERT_GE(fd, 0);
  FILE* stream = stream_owning(UniqueFd(fd), "w");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fileno(stream), fd);
  EXPECT_TRUE(is_open(fd));
  EXPECT_EQ(fclose(stream), 0);
  EXPECT_FALSE(is_open(fd));

  // A mode the descriptor was not opened for: no stream, errno from fdopen,
  // and the descriptor closed.
  int write_only = open_null(O_WRONLY);
  ASSERT_GE(write_only, 0);
  errno = 0;
  EXPECT_EQ(stream_owning(UniqueFd(write_only), "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(is_open(write_only));
}

}  // namespace
