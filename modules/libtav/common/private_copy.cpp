#include "private_copy.h"

#include <fcntl.h>     // open, O_TMPFILE
#include <sys/stat.h>  // fstat
#include <unistd.h>    // read, unlink

#include <cerrno>
#include <cstdio>
#include <cstdlib>  // getenv, mkostemp
#include <cstring>
#include <string>

#include "diagnostics.h"    // report_error
#include "file_copy.h"      // write_file_all
#include "owners.h"  // UniqueFd, MallocPtr

namespace {

constexpr size_t COPY_PIECE = 1 << 20;

const char* temporary_folder() {
  const char* dir = getenv("TMPDIR");
  return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}

// An unnamed file in dir; owning nothing (errno set) when it cannot be made.
UniqueFd open_unnamed_file(const char* dir) {
  UniqueFd fd(open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fd;
  // A file system without unnamed files: a private name, gone at once.
  std::string pattern = std::string(dir) + "/.tav-copy-XXXXXX";
  fd.reset(mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() >= 0 && unlink(pattern.c_str()) != 0) fd.reset();
  return fd;
}

int report_too_large(const char* source_name, uint64_t limit) {
  report_error("ERROR: %s is larger than %llu bytes, the largest size allowed", source_name,
               static_cast<unsigned long long>(limit));
  return -1;
}

int report_copy_failure(const char* source_name, const char* dir) {
  int saved = errno;
  report_error("ERROR: could not copy %s into a temporary file in %s: %s", source_name, dir,
               strerror(saved));
  return -1;
}

// Reads fd to its end into copy. 0, or -1 after the reason.
int copy_all(int fd, int copy, const char* source_name, uint64_t limit, const char* dir) {
  MallocPtr<unsigned char> piece(static_cast<unsigned char*>(malloc(COPY_PIECE)));
  if (piece == nullptr) {
    errno = ENOMEM;
    return report_copy_failure(source_name, dir);
  }
  uint64_t total = 0;
  for (;;) {
    ssize_t got = read(fd, piece.get(), COPY_PIECE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      report_error("ERROR: could not read %s: %s", source_name, strerror(errno));
      return -1;
    }
    if (got == 0) return 0;
    total += static_cast<uint64_t>(got);
    if (total > limit) return report_too_large(source_name, limit);
    errno = 0;
    if (write_file_all(copy, piece.get(), static_cast<size_t>(got), nullptr) != 0) {
      if (errno == 0) errno = ENOSPC;  // a write that took nothing: the file system is full
      return report_copy_failure(source_name, dir);
    }
  }
}

}  // namespace

int make_private_copy(int fd, const char* source_name, uint64_t limit) {
  struct stat source;
  if (fstat(fd, &source) == 0 && S_ISREG(source.st_mode) &&
      static_cast<uint64_t>(source.st_size) > limit)
    return report_too_large(source_name, limit);
  const char* dir = temporary_folder();
  UniqueFd copy = open_unnamed_file(dir);
  if (copy.get() < 0) {
    report_error("ERROR: could not make a temporary file in %s: %s", dir, strerror(errno));
    return -1;
  }
  if (copy_all(fd, copy.get(), source_name, limit, dir) != 0) return -1;
  if (lseek(copy.get(), 0, SEEK_SET) != 0) return report_copy_failure(source_name, dir);
  return copy.release();
}
