#include "file_copy.h"

#include <fcntl.h>      // copy_file_range, splice, F_SETPIPE_SZ (with _GNU_SOURCE, on in g++)
#include <sys/types.h>  // off_t, loff_t
#include <unistd.h>     // pread, read, write, lseek, pipe2

#include <cerrno>

#include "pause_point.h"
#include "owners.h"  // UniqueFd, MallocPtr

namespace {

// The kernel is asked for at most this much per call, so a signal or a slow
// device never holds one call for long.
constexpr uint64_t KERNEL_COPY_STEP = uint64_t{1} << 30;
// The read/write fallback moves pieces of this size: large enough that the
// partly written page at each piece's end is rare.
constexpr size_t FALLBACK_PIECE = 1 << 20;
// A copy whose source and target positions sit at different offsets within a
// page goes through a pipe of this size: see copy_through_pipe.
constexpr uint64_t PAGE_SIZE_FOR_ALIGNMENT = 4096;
constexpr int COPY_PIPE_SIZE = 1 << 20;
constexpr uint64_t COPY_PIPE_BYTES = uint64_t{1} << 20;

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

// The two ends of a pipe, both closed on every path.
struct CopyPipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Writes out what is left in the pipe, with plain reads and writes, after its
// splice into the target stopped. Returns 0, or -1 when a write fails.
int drain_pipe(int pipe_read, int out_fd, uint64_t pending, uint64_t* copied) {
  unsigned char piece[64 * 1024];
  while (pending > 0) {
    size_t want = pending < sizeof piece ? static_cast<size_t>(pending) : sizeof piece;
    ssize_t got = read(pipe_read, piece, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    size_t written = 0;
    int status = write_file_all(out_fd, piece, static_cast<size_t>(got), &written);
    *copied += written;
    if (status != 0) return -1;
    pending -= static_cast<uint64_t>(got);
  }
  return 0;
}

// Moves bytes through a pipe of our own: into it the kernel only takes
// references to the source's cached pages, out of it into the target it copies
// them once. copy_file_range does the same through a pipe of 16 pages, and
// when source and target sit at different offsets within a page, every 64 KiB
// then ends in a partly written target page; a pipe of 1 MiB makes those rare,
// and the copy as fast as an aligned one. Like copy_in_kernel, it stops at the
// first call that moves nothing and returns FILE_COPY_OK, with *copied telling
// how far it got, for the caller's read/write to carry on; only a failed write
// of bytes already taken from the source is final: FILE_COPY_WRITE_FAILED.
int copy_through_pipe(int in_fd, uint64_t* in_offset, int out_fd, uint64_t length,
                      uint64_t* copied) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return FILE_COPY_OK;
  CopyPipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  // A smaller pipe (the limit for unprivileged users can be lower) still works.
  (void)fcntl(pipe.write_end.get(), F_SETPIPE_SZ, COPY_PIPE_SIZE);
  while (*copied < length) {
    uint64_t remaining = length - *copied;
    loff_t offset = static_cast<loff_t>(*in_offset);
    size_t want = static_cast<size_t>(remaining < COPY_PIPE_BYTES ? remaining : COPY_PIPE_BYTES);
    ssize_t taken = splice(in_fd, &offset, pipe.write_end.get(), nullptr, want, SPLICE_F_MOVE);
    if (taken < 0 && errno == EINTR) continue;
    if (taken <= 0) return FILE_COPY_OK;  // the caller's read/write carries on
    *in_offset += static_cast<uint64_t>(taken);
    uint64_t pending = static_cast<uint64_t>(taken);
    while (pending > 0) {
      ssize_t put = splice(pipe.read_end.get(), nullptr, out_fd, nullptr,
                           static_cast<size_t>(pending), SPLICE_F_MOVE);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // The target refused a splice or its write failed: the bytes already
        // in the pipe go out with plain writes, which tell the two apart.
        if (drain_pipe(pipe.read_end.get(), out_fd, pending, copied) != 0)
          return FILE_COPY_WRITE_FAILED;
        return FILE_COPY_OK;
      }
      pending -= static_cast<uint64_t>(put);
      *copied += static_cast<uint64_t>(put);
    }
  }
  return FILE_COPY_OK;
}

// Whether the source and target positions sit at the same offset within a
// page. A target without a position (a pipe) counts as aligned: it takes
// copy_file_range's refusal and the fallback.
bool positions_aligned(uint64_t in_offset, int out_fd) {
  off_t out_position = lseek(out_fd, 0, SEEK_CUR);
  if (out_position < 0) return true;
  return in_offset % PAGE_SIZE_FOR_ALIGNMENT ==
         static_cast<uint64_t>(out_position) % PAGE_SIZE_FOR_ALIGNMENT;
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
  if (length == 0) return FILE_COPY_OK;
  pause_point(PAUSE_COPYING);
  // Below a pipe's worth, setting up the pipe costs more than the partly
  // written pages it saves.
  if (length < COPY_PIPE_BYTES || positions_aligned(*in_offset, out_fd)) {
    copy_in_kernel(in_fd, in_offset, out_fd, length, copied);
  } else if (copy_through_pipe(in_fd, in_offset, out_fd, length, copied) != FILE_COPY_OK) {
    return FILE_COPY_WRITE_FAILED;
  }
  if (*copied == length) return FILE_COPY_OK;
  // Without memory for the large piece, a small one on the stack still works.
  MallocPtr<unsigned char> large(static_cast<unsigned char*>(malloc(FALLBACK_PIECE)));
  unsigned char small[64 * 1024];
  unsigned char* piece = large ? large.get() : small;
  size_t piece_size = large ? FALLBACK_PIECE : sizeof small;
  while (*copied < length) {
    uint64_t remaining = length - *copied;
    size_t want = remaining < piece_size ? static_cast<size_t>(remaining) : piece_size;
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
