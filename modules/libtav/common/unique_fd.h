// The one owner of a file descriptor: every descriptor the program opens is
// held by a UniqueFd, so every exit path closes it exactly once.
#pragma once

#include <errno.h>
#include <stdio.h>   // fdopen
#include <unistd.h>  // close

// Owns one file descriptor and closes it when it goes. Movable, not copyable:
// a move hands the descriptor on and leaves the source owning nothing.
//
// A negative value owns nothing and is never closed: -1, or AT_FDCWD as the
// starting point of a walk that relative opens begin from.
//
// Closing through reset(), an assignment or the destructor keeps errno, so a
// descriptor given up after a failure never changes the error reported
// afterwards. close_checked() is for a descriptor written to, where a failed
// close loses data as a failed write does.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Hands the descriptor to a new owner (a stream, a directory stream, a
  // caller); this one then owns nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (errno kept) and takes fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes the descriptor now: 0, or -1 with errno from the close. Owns
  // nothing afterwards either way; nothing held is 0.
  int close_checked() {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

// A stream over fd that takes the descriptor over. Null with errno from
// fdopen when it cannot be made; the descriptor is closed then.
inline FILE* stream_owning(UniqueFd fd, const char* mode) {
  FILE* stream = fdopen(fd.get(), mode);
  if (stream != nullptr) fd.release();
  return stream;
}
