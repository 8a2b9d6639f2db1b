// Whole reads and writes on descriptors, resumed after interruptions and
// partial transfers.
#pragma once

#include <unistd.h>  // pread, write

#include <cerrno>
#include <cstddef>
#include <cstdint>

enum class ReadOutcome { COMPLETE, SHORT, ERROR };

// Reads n bytes at offset. SHORT when the file ends first.
inline ReadOutcome pread_full(int fd, void* dest, uint64_t offset, size_t n) {
  auto* out = static_cast<unsigned char*>(dest);
  while (n > 0) {
    ssize_t got = pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::ERROR;
    }
    if (got == 0) return ReadOutcome::SHORT;
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return ReadOutcome::COMPLETE;
}

inline int write_full(int fd, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, bytes, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

// The message for a read that did not complete: the file is shorter than it
// was when it was measured, or cannot be read.
inline const char* read_failure_message(ReadOutcome outcome) {
  return outcome == ReadOutcome::SHORT ? "ERROR: TAV file was cut short while it was read\n"
                                       : "ERROR: Failed to read TAV\n";
}
