#include "file_copy.h"

#include <fcntl.h>      // copy_file_range (with _GNU_SOURCE, on by default in g++)
#include <sys/types.h>  // off_t, loff_t
#include <unistd.h>     // pread, write, lseek

#include <cerrno>

namespace {

// The kernel is asked for at most this much per call, so a signal or a slow
// device never holds one call for long.
constexpr uint64_t KERNEL_COPY_STEP = uint64_t{1} << 30;
// The read/write fallback moves pieces of this size.
constexpr size_t FALLBACK_PIECE = 64 * 1024;

// Moves what the kernel will move in place. Returns when everything is
// copied, or at the first call that moves nothing for any reason (refused
// across file systems or for a pipe, unsupported, an error, or the end of
// the source); the caller then carries on with read and write, which tell a
// real failure and its side apart.
void copy_in_kernel(int in_fd, uint64_t* in_offset, int out_fd, uint64_t length,
                    uint64_t* copied) {
  while (*copied < length) {
    uint64_t remaining = length - *copied;
    loff_t offset = static_cast<loff_t>(*in_offset);
    ssize_t moved = copy_file_range(in_fd, &offset, out_fd, nullptr,
                                    remaining < KERNEL_COPY_STEP ? remaining : KERNEL_COPY_STEP,
                                    0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return;
    *in_offset += static_cast<uint64_t>(moved);
    *copied += static_cast<uint64_t>(moved);
  }
}

}  // namespace

int64_t read_file_at(int fd, void* buffer, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, static_cast<unsigned char*>(buffer) + done, length - done,
                        static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int write_file_all(int fd, const void* buffer, size_t length, size_t* written) {
  size_t done = 0;
  while (done < length) {
    ssize_t put = write(fd, static_cast<const unsigned char*>(buffer) + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (written != nullptr) *written = done;
      return -1;
    }
    done += static_cast<size_t>(put);
  }
  if (written != nullptr) *written = done;
  return 0;
}

int copy_file_bytes(int in_fd, uint64_t* in_offset, int out_fd, uint64_t length,
                    uint64_t* copied) {
  *copied = 0;
  copy_in_kernel(in_fd, in_offset, out_fd, length, copied);
  unsigned char piece[FALLBACK_PIECE];
  while (*copied < length) {
    uint64_t remaining = length - *copied;
    size_t want = remaining < FALLBACK_PIECE ? static_cast<size_t>(remaining) : FALLBACK_PIECE;
    int64_t got = read_file_at(in_fd, piece, want, *in_offset);
    if (got <= 0) return FILE_COPY_READ_FAILED;
    *in_offset += static_cast<uint64_t>(got);
    size_t written = 0;
    int status = write_file_all(out_fd, piece, static_cast<size_t>(got), &written);
    *copied += written;
    if (status != 0) return FILE_COPY_WRITE_FAILED;
    // A short read means the source ended; the loop's next read reports it.
  }
  return FILE_COPY_OK;
}

int resync_stream_position(FILE* stream) {
  off_t position = lseek(fileno(stream), 0, SEEK_CUR);
  if (position < 0) return errno == ESPIPE ? 0 : -1;
  return fseeko(stream, position, SEEK_SET);
}

int copy_stream_bytes(FILE* source, FILE* target, uint64_t length, uint64_t* copied) {
  *copied = 0;
  if (length == 0) return FILE_COPY_OK;
  if (fflush(target) != 0) return FILE_COPY_WRITE_FAILED;
  off_t start = ftello(source);
  if (start < 0) return FILE_COPY_READ_FAILED;
  uint64_t in_offset = static_cast<uint64_t>(start);
  int status = copy_file_bytes(fileno(source), &in_offset, fileno(target), length, copied);
  if (status != FILE_COPY_OK) return status;
  if (fseeko(source, static_cast<off_t>(in_offset), SEEK_SET) != 0) return FILE_COPY_READ_FAILED;
  if (resync_stream_position(target) != 0) return FILE_COPY_WRITE_FAILED;
  return FILE_COPY_OK;
}
