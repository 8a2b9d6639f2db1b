// Opening an archive as a regular file: see regular_file.h.
#include "regular_file.h"

#include <fcntl.h>     // open, fcntl, O_* flags
#include <sys/stat.h>  // fstat
#include <unistd.h>    // isatty, lseek

#include <cerrno>
#include <cstring>
#include <string>

#include "diagnostics.h"   // report_error
#include "private_copy.h"  // make_private_copy
#include "unique_fd.h"     // UniqueFd

namespace {

bool reserved = false;
uint64_t reserved_limit = 0;
int standard_input_source = -1;  // standard input itself, or its private copy

// The descriptor that "-" reads: resolved on the first open.
// NOT_A_REGULAR_FILE after reporting why it cannot be read.
int resolve_standard_input() {
  if (standard_input_source >= 0) return standard_input_source;
  if (isatty(STDIN_FILENO)) {
    report_message("ERROR: standard input is a terminal, not an archive");
    return NOT_A_REGULAR_FILE;
  }
  struct stat status;
  if (fstat(STDIN_FILENO, &status) != 0) {
    report_error("ERROR: could not read standard input: %s", strerror(errno));
    return NOT_A_REGULAR_FILE;
  }
  if (S_ISREG(status.st_mode)) {
    standard_input_source = STDIN_FILENO;
    return standard_input_source;
  }
  if (S_ISDIR(status.st_mode)) {
    report_not_regular_file("-");
    return NOT_A_REGULAR_FILE;
  }
  int copy = make_private_copy(STDIN_FILENO, "standard input", reserved_limit);
  if (copy < 0) return NOT_A_REGULAR_FILE;
  standard_input_source = copy;
  return standard_input_source;
}

// A descriptor of its own for the file behind source, at offset 0: reopened
// through /proc where that works (a position of its own), else a duplicate
// set back to the start.
int open_standard_input() {
  int source = resolve_standard_input();
  if (source < 0) return source;
  std::string link = "/proc/self/fd/" + std::to_string(source);
  UniqueFd reopened(open(link.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (reopened.get() >= 0) {
    struct stat reached;
    struct stat expected;
    if (fstat(reopened.get(), &reached) == 0 && fstat(source, &expected) == 0 &&
        reached.st_dev == expected.st_dev && reached.st_ino == expected.st_ino)
      return reopened.release();
    reopened.reset();
  }
  UniqueFd duplicate(fcntl(source, F_DUPFD_CLOEXEC, 0));
  if (duplicate.get() < 0 || lseek(duplicate.get(), 0, SEEK_SET) != 0) {
    report_error("ERROR: could not read standard input: %s", strerror(errno));
    return NOT_A_REGULAR_FILE;
  }
  return duplicate.release();
}

}  // namespace

bool is_standard_input(const char* path) { return path != nullptr && strcmp(path, "-") == 0; }

void reserve_standard_input(uint64_t limit) {
  reserved = true;
  reserved_limit = limit;
}

bool standard_input_reserved() { return reserved; }

int open_regular_file(const char* path, int access_flags) {
  if (reserved && is_standard_input(path) && (access_flags & O_ACCMODE) == O_RDONLY)
    return open_standard_input();
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  UniqueFd fd(open(path, access_flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != EISDIR) return -1;
    report_not_regular_file(path);  // a directory opened for writing
    return NOT_A_REGULAR_FILE;
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode)) {
    fd.reset();
    report_not_regular_file(path);
    return NOT_A_REGULAR_FILE;
  }
  // A regular file never blocks; the flag is dropped so that the descriptor
  // behaves as a plain open's would wherever it goes.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

FILE* open_regular_stream(const char* path, bool* refused) {
  *refused = false;
  int fd = open_regular_file(path, O_RDONLY);
  if (fd == NOT_A_REGULAR_FILE) {
    *refused = true;
    return nullptr;
  }
  if (fd < 0) return nullptr;
  return stream_owning(UniqueFd(fd), "rb");
}

void report_not_regular_file(const char* path) {
  report_error("ERROR: not a regular file: %s", path);
}
