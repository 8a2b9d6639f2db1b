// Opening an archive as a regular file: see regular_file.h.
#include "regular_file.h"

#include <fcntl.h>     // open, fcntl, O_* flags
#include <sys/stat.h>  // fstat
#include <unistd.h>    // close

#include <cerrno>

#include "terminal_text.h"  // printable

int open_regular_file(const char* path, int access_flags) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  int fd = open(path, access_flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EISDIR) return -1;
    report_not_regular_file(path);  // a directory opened for writing
    return NOT_A_REGULAR_FILE;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    report_not_regular_file(path);
    return NOT_A_REGULAR_FILE;
  }
  // A regular file never blocks; the flag is dropped so that the descriptor
  // behaves as a plain open's would wherever it goes.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FILE* open_regular_stream(const char* path, bool* refused) {
  *refused = false;
  int fd = open_regular_file(path, O_RDONLY);
  if (fd == NOT_A_REGULAR_FILE) {
    *refused = true;
    return nullptr;
  }
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return stream;
}

void report_not_regular_file(const char* path) {
  fprintf(stderr, "ERROR: not a regular file: %s\n", printable(stderr, path).c_str());
}
