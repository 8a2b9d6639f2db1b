/*
 * Reads byte ranges of a file by offset through a buffer of capacity bytes. A read of at most half
 * the capacity is copied from the window, refilled from that read's offset on a miss. Larger
 * reads, and every read when the buffer could not be allocated, go straight to the file. Only the
 * first failure is reported.
 */
#include "tav_io.h"

#include <cstring>
#include <new>  // std::nothrow

#include "diagnostics.h"  // report_message
#include "file_copy.h"    // read_file_at

ReadWindow::ReadWindow(int fd, uint64_t file_size, size_t capacity)
    : fd_(fd), file_size_(file_size), capacity_(capacity),
      window_(new (std::nothrow) unsigned char[capacity]) {}

void ReadWindow::report_failure(const char* message) {
  if (failed_) return;
  failed_ = true;
  if (*message != '\0') report_message(message);
}

void ReadWindow::report_incomplete_read(int64_t got) {
  report_failure(got < 0 ? "ERROR: Failed to read TAV"
                         : "ERROR: TAV file was cut short while it was read");
}

// Refills the window from offset, which lies within the file size.
int ReadWindow::fill(uint64_t offset) {
  uint64_t left = file_size_ - offset;
  size_t want = left < capacity_ ? static_cast<size_t>(left) : capacity_;
  // Cleared before reading, so a failed fill leaves no stale bytes that the hit test could match.
  window_filled_ = 0;
  int64_t got = read_file_at(fd_, window_.get(), want, offset);
  if (got != static_cast<int64_t>(want)) {
    report_incomplete_read(got);
    return -1;
  }
  window_start_ = offset;
  window_filled_ = want;
  return 0;
}

int ReadWindow::read(uint64_t offset, void* dest, uint64_t n) {
  // Checking n first keeps file_size_ - n from wrapping; a range not wholly inside the file gives
  // 0 without a message.
  if (n > file_size_ || offset > file_size_ - n) return 0;
  if (n == 0) return 1;
  if (window_ == nullptr || n > capacity_ / 2) {
    int64_t got = read_file_at(fd_, dest, static_cast<size_t>(n), offset);
    if (got == static_cast<int64_t>(n)) return 1;
    report_incomplete_read(got);
    return -1;
  }
  // A hit needs the whole range inside the filled part: with the window at 100 and 50 bytes
  // filled, a read of 10 at 140 hits, but a read of 11 refills from 140.
  bool hit = offset >= window_start_ && offset - window_start_ <= window_filled_ &&
             n <= window_filled_ - (offset - window_start_);
  if (!hit && fill(offset) != 0) return -1;
  memcpy(dest, window_.get() + (offset - window_start_), static_cast<size_t>(n));
  return 1;
}
