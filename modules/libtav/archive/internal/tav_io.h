// Reads by offset from an archive file: the one read window that the layout
// reader and an open archive both read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Reads from a file of a known length through a window of recently read
// bytes, so that the many small reads of a header walk or of a cursor loop
// cost one system call per window; a read larger than half the window goes
// straight to its destination. The first failure is reported (diagnostics.h),
// a read that comes back short as the file having been cut short; later
// failures report nothing. The file stays its owner's.
class ReadWindow {
 public:
  // Without memory for a window of capacity bytes every read goes straight
  // to the file (has_window() tells).
  ReadWindow(int fd, uint64_t file_size, size_t capacity);
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

  // 1 with the n bytes at offset copied, 0 when the file size does not hold
  // them (nothing read), -1 when the read failed (reported).
  int read(uint64_t offset, void* dest, uint64_t n);
  // Reports a read that brought got bytes (-1: an error) of more asked for.
  void report_incomplete_read(int64_t got);
  // Reports message (one line; "" only marks the reads failed) unless a
  // failure was reported already.
  void report_failure(const char* message);

  bool failed() const { return failed_; }
  bool has_window() const { return window_ != nullptr; }
  int fd() const { return fd_; }
  uint64_t file_size() const { return file_size_; }

 private:
  int fill(uint64_t offset);

  int fd_;
  uint64_t file_size_;
  bool failed_ = false;  // a failure has been reported
  size_t capacity_;
  std::unique_ptr<unsigned char[]> window_;
  uint64_t window_start_ = 0;
  size_t window_filled_ = 0;
};
