// The open archive: opening a file within the size limit, reading its bytes by
// offset, parsing its index into enumeration order, enumerating the entries
// with the content collision check, disposal, and the bounds-checked cursor
// reads.
//
// Nothing but the index is held in memory. Reads go to the file with pread,
// so an archive cut short while it is read shows as a short read, which fails
// the read with a message; no mapping can fault.
#include <fcntl.h>     // open, fcntl
#include <sys/mman.h>  // memfd_create
#include <sys/stat.h>  // fstat
#include <unistd.h>    // pread, write, close, copy_file_range

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>  // std::bad_alloc, std::nothrow
#include <vector>

#include "archive_internal.h"
#include "claimed_ranges.h"
#include "regular_file.h"  // open_regular_file
#include "tav_io.h"
#include "tav_resources.h"

// Recently read bytes, so that the many small reads of a header walk or of a
// cursor loop cost one system call per window, and what the reads met.
struct TavReadState {
  static constexpr size_t WINDOW_SIZE = 128 * 1024;
  uint64_t window_start = 0;
  size_t window_filled = 0;
  bool failed = false;  // a failure has been reported
  off_t opened_size = 0;
  timespec opened_mtime{};
  unsigned char window[WINDOW_SIZE];
};

namespace {

// The smallest byte count that the parse loop takes as the start of another
// entry: the three fixed fields, one name byte and its NUL. A lone 13-byte
// entry (empty name) therefore only parses when more bytes follow it.
constexpr uint64_t PARSE_STEP_MIN = TAV_INDEX_ENTRY_MIN_SIZE + 1;

// Piece size of the copies that do not go through the kernel.
constexpr size_t COPY_PIECE = 256 * 1024;

void report_failure(const TavArchive* archive, const char* message) {
  if (archive->reader->failed) return;
  archive->reader->failed = true;
  fputs(message, stderr);
}

int read_failed(const TavArchive* archive, ReadOutcome outcome) {
  report_failure(archive, read_failure_message(outcome));
  return -1;
}

// Makes the archive record around an open descriptor, which it then owns.
// 0, or 2 when memory runs out (the descriptor is closed).
int new_archive(int fd, uint64_t size, TavArchivePtr* out) {
  TavArchivePtr archive(static_cast<TavArchive*>(calloc(1, sizeof(TavArchive))));
  if (!archive) {
    close(fd);
    return 2;
  }
  archive->fd = fd;
  archive->size = size;
  archive->reader = new (std::nothrow) TavReadState;
  if (archive->reader == nullptr) {
    fprintf(stderr, "ERROR: TAV buffer could not be allocated\n");
    return 2;
  }
  struct stat status;
  if (fstat(fd, &status) == 0) {
    archive->reader->opened_size = status.st_size;
    archive->reader->opened_mtime = status.st_mtim;
  }
  *out = std::move(archive);
  return 0;
}

// A regular file is read in place. Its length is what the file system reports
// now; a byte beyond it means the file grew while it was being measured.
int open_regular(int fd, TavArchive** out) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    fprintf(stderr, "ERROR: Failed to read TAV\n");
    return 1;
  }
  uint64_t length = static_cast<uint64_t>(status.st_size);
  if (length > TAV_MAX_SIZE) {
    close(fd);
    fprintf(stderr, "ERROR: TAV exceeds maximum size (%lli)\n", static_cast<long long>(length));
    return 3;
  }
  unsigned char extra;
  ReadOutcome beyond = pread_full(fd, &extra, length, 1);
  if (beyond != ReadOutcome::SHORT) {
    close(fd);
    // A kernel pseudo-file (under /proc, say) reports 0 bytes whatever it holds.
    if (beyond == ReadOutcome::COMPLETE && length == 0)
      fprintf(stderr,
              "ERROR: TAV file reports a size of 0 bytes but holds more: its size is unknown\n");
    else if (beyond == ReadOutcome::COMPLETE)
      fprintf(stderr, "ERROR: File is larger than buffer (%lli)\n", static_cast<long long>(length));
    else
      fprintf(stderr, "ERROR: Failed to read TAV\n");
    return 1;
  }
  TavArchivePtr archive;
  int status_code = new_archive(fd, length, &archive);
  if (status_code != 0) return status_code;
  *out = archive.release();
  return 0;
}

// The length of the stream, with the stream rewound to its start; -1 when it
// cannot be told (a pipe, for example).
int64_t stream_length(FILE* file) {
  int64_t length = -1;
  if (fseeko(file, 0, SEEK_END) == 0) length = ftello(file);
  rewind(file);
  return length < 0 ? -1 : length;
}

// A stream that is not a regular file (a pipe, a stream in memory) cannot be
// read by offset: its bytes are copied once into an anonymous memory file,
// read to its end as a whole-file load would read it.
int open_stream_copy(FILE* file, TavArchive** out) {
  uint64_t limit = TAV_MAX_SIZE;
  int64_t length = stream_length(file);
  if (length < 0) {
    fprintf(stderr, "Warning: TAV size could not be determined\n");
  } else if (static_cast<uint64_t>(length) > TAV_MAX_SIZE) {
    fprintf(stderr, "ERROR: TAV exceeds maximum size (%lli)\n", static_cast<long long>(length));
    return 3;
  } else {
    limit = static_cast<uint64_t>(length);
  }
  int fd = memfd_create("tav-archive", MFD_CLOEXEC);
  MallocPtr<unsigned char> piece(static_cast<unsigned char*>(malloc(COPY_PIECE)));
  if (fd < 0 || piece == nullptr) {
    if (fd >= 0) close(fd);
    fprintf(stderr, "ERROR: TAV buffer could not be allocated\n");
    return 2;
  }
  uint64_t copied = 0;
  while (copied < limit) {
    size_t want = limit - copied < COPY_PIECE ? static_cast<size_t>(limit - copied) : COPY_PIECE;
    size_t got = fread(piece.get(), 1, want, file);
    if (got > 0 && write_full(fd, piece.get(), got) != 0) {
      close(fd);
      fprintf(stderr, "ERROR: TAV buffer could not be allocated\n");
      return 2;
    }
    copied += got;
    if (got < want) break;
  }
  if (fgetc(file) != EOF) {
    close(fd);
    fprintf(stderr, "ERROR: File is larger than buffer (%lli)\n", static_cast<long long>(limit));
    return 1;
  }
  if (ferror(file)) {
    close(fd);
    fprintf(stderr, "ERROR: Failed to read TAV\n");
    return 1;
  }
  TavArchivePtr archive;
  int status = new_archive(fd, copied, &archive);
  if (status != 0) return status;
  *out = archive.release();
  return 0;
}

// Reads through the window: the window is refilled from offset on a miss.
int read_windowed(const TavArchive* archive, void* dest, uint64_t offset, size_t n) {
  TavReadState* state = archive->reader;
  bool hit = offset >= state->window_start && offset - state->window_start <= state->window_filled &&
             n <= state->window_filled - (offset - state->window_start);
  if (!hit) {
    uint64_t left = archive->size - offset;
    size_t want = left < TavReadState::WINDOW_SIZE ? static_cast<size_t>(left)
                                                   : TavReadState::WINDOW_SIZE;
    state->window_filled = 0;
    ReadOutcome outcome = pread_full(archive->fd, state->window, offset, want);
    if (outcome != ReadOutcome::COMPLETE) return read_failed(archive, outcome);
    state->window_start = offset;
    state->window_filled = want;
  }
  memcpy(dest, state->window + (offset - state->window_start), n);
  return 0;
}

// Where each index entry starts (relative to the index) and its bucket, in
// index order, and the content ranges of the non-empty entries.
struct IndexScan {
  std::vector<uint32_t> starts;
  std::vector<uint8_t> buckets;
  std::vector<uint64_t> ranges;  // pack_range(offset, length)
};

// Walks the index entries in [index, end) and records each entry. 0 when the
// entries fill the index exactly.
int scan_index_entries(const unsigned char* index, const unsigned char* end, IndexScan& scan) {
  const unsigned char* cursor = index;
  while (static_cast<uint64_t>(end - cursor) >= PARSE_STEP_MIN) {
    const char* name = reinterpret_cast<const char*>(cursor + TAV_INDEX_ENTRY_FIXED_SIZE);
    const void* nul = memchr(name, '\0', static_cast<size_t>(end - (cursor + TAV_INDEX_ENTRY_FIXED_SIZE)));
    if (nul == nullptr) return -1;
    size_t name_length = static_cast<size_t>(static_cast<const char*>(nul) - name);
    scan.starts.push_back(static_cast<uint32_t>(cursor - index));
    scan.buckets.push_back(static_cast<uint8_t>(city_hash64(name, name_length)));
    uint32_t length = read_be32(cursor + 4);
    if (length != 0) scan.ranges.push_back(pack_range(read_be32(cursor), length));
    cursor = static_cast<const unsigned char*>(nul) + 1;
  }
  return cursor == end ? 0 : -1;
}

// Puts the entry starts in enumeration order: a stable counting sort by bucket.
uint32_t* order_by_bucket(const IndexScan& scan) {
  size_t bucket_begin[TAV_BUCKET_COUNT + 1] = {};
  for (uint8_t bucket : scan.buckets) ++bucket_begin[bucket + 1];
  for (unsigned b = 1; b <= TAV_BUCKET_COUNT; ++b) bucket_begin[b] += bucket_begin[b - 1];
  auto* ordered = static_cast<uint32_t*>(malloc((scan.starts.size() + 1) * sizeof(uint32_t)));
  if (ordered == nullptr) return nullptr;
  for (size_t i = 0; i < scan.starts.size(); ++i) ordered[bucket_begin[scan.buckets[i]]++] = scan.starts[i];
  return ordered;
}

// Checks every entry, puts them in enumeration order and prepares the claims.
int parse_index_entries(TavArchive* archive, const unsigned char* index, const unsigned char* end) {
  try {
    IndexScan scan;
    if (scan_index_entries(index, end, scan) != 0) return -1;
    std::unique_ptr<ClaimedRanges> ranges(new ClaimedRanges);
    if (prepare_claims(ranges.get(), scan.ranges) != 0) return -1;
    uint32_t* ordered = order_by_bucket(scan);
    if (ordered == nullptr) return -1;
    archive->entry_starts = ordered;
    archive->entry_count = scan.starts.size();
    archive->ranges = ranges.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Checks the header and the index bounds, reads the index and orders its
// entries. A failed parse keeps nothing, so that a retry starts afresh.
int parse_index(TavArchive* archive) {
  const uint64_t size = archive->size;
  unsigned char header[TAV_ARCHIVE_SIZE_POS];
  if (size < TAV_ARCHIVE_SIZE_POS || tav_read_at(archive, header, 0, sizeof header) != 0 ||
      memcmp(header, TAV_MAGIC, TAV_MAGIC_SIZE) != 0)
    return -1;
  uint64_t index_offset = read_be32(header + TAV_INDEX_OFFSET_POS);
  if (index_offset > size - 4) return -1;
  unsigned char field[4];
  if (tav_read_at(archive, field, index_offset, sizeof field) != 0) return -1;
  uint64_t index_size = read_be32(field);
  if (index_size > size - 4 - index_offset) return -1;
  MallocPtr<unsigned char> index(static_cast<unsigned char*>(malloc(index_size + 1)));
  if (index == nullptr || tav_read_at(archive, index.get(), index_offset + 4, index_size) != 0)
    return -1;
  if (parse_index_entries(archive, index.get(), index.get() + index_size) != 0) return -1;
  archive->index = index.release();
  return 0;
}

int report_collision() {
  fprintf(stderr, "ERROR: file content collision in tav_enum_items()\n");
  return 1;
}

TavEntry entry_at(const TavArchive* archive, uint64_t k) {
  unsigned char* fields = archive->index + archive->entry_starts[k];
  return TavEntry{read_be32(fields), read_be32(fields + 4), read_be32(fields + 8),
                  reinterpret_cast<char*>(fields + TAV_INDEX_ENTRY_FIXED_SIZE)};
}

// Marks the claims an earlier enumeration only counted: the first non-empty
// entries in enumeration order. They cannot collide with each other; only
// running out of memory fails (with the collision message, as when a claim
// cannot be recorded).
int record_counted_claims(TavArchive* archive) {
  ClaimedRanges* ranges = archive->ranges;
  for (uint64_t k = 0; k < archive->entry_count && ranges->unrecorded_claims > 0; ++k) {
    TavEntry entry = entry_at(archive, k);
    if (entry.length == 0) continue;
    if (claim_range(ranges, entry.offset, entry.length) != 0) return report_collision();
    --ranges->unrecorded_claims;
  }
  return 0;
}

}  // namespace

void tav_report_open_failure(const char* path, int error) {
  fprintf(stderr, "ERROR: could not open file in tav_open()\n");
  report_path_error(path, error);
}

int tav_open(const char* path, TavArchive** out) {
  *out = nullptr;
  // Only a regular file is opened: a FIFO or a device would block the open or
  // never end (refused with its message).
  int fd = open_regular_file(path, O_RDONLY);
  if (fd == NOT_A_REGULAR_FILE) return 1;
  if (fd < 0) {
    tav_report_open_failure(path, errno);
    return 1;
  }
  return open_regular(fd, out);
}

int tav_open_fd(int fd, TavArchive** out) {
  *out = nullptr;
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    fprintf(stderr, "ERROR: Failed to read TAV\n");
    return 1;
  }
  return open_regular(own, out);
}

int tav_load_buffer(FILE* file, TavArchive** out) {
  *out = nullptr;
  int fd = fileno(file);
  struct stat status;
  if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    rewind(file);
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      fprintf(stderr, "ERROR: Failed to read TAV\n");
      return 1;
    }
    return open_regular(own, out);
  }
  return open_stream_copy(file, out);
}

int tav_enum_items(TavArchive* archive, TavItemCallback callback, void* user) {
  if (!archive->index_parsed) {
    if (parse_index(archive) != 0) return -1;
    archive->index_parsed = 1;
  }
  // Each non-empty entry claims its content range before its callback runs. When
  // nothing is claimed yet and the index has no collision at all, no claim can
  // collide: the claims are only counted.
  ClaimedRanges* ranges = archive->ranges;
  const bool count_only = ranges->index_disjoint && ranges->unrecorded_claims == 0 &&
                          ranges->plain_claimed.empty() && ranges->ends_claimed.empty();
  if (!count_only && record_counted_claims(archive) != 0) return 1;
  for (uint64_t k = 0; k < archive->entry_count; ++k) {
    // Entries are read a little ahead: enumeration order jumps across the index.
    constexpr uint64_t PREFETCH_DISTANCE = 16;
    if (k + PREFETCH_DISTANCE < archive->entry_count)
      __builtin_prefetch(archive->index + archive->entry_starts[k + PREFETCH_DISTANCE]);
    TavEntry entry = entry_at(archive, k);
    if (entry.length != 0) {
      if (count_only) {
        ++ranges->unrecorded_claims;
      } else if (claim_range(ranges, entry.offset, entry.length) != 0) {
        return report_collision();
      }
    }
    int result = callback(archive, &entry, user);
    if (result != 0) return result;
  }
  return 0;
}

void tav_dispose(TavArchive* archive) {
  if (archive == nullptr) return;
  if (archive->fd >= 0) close(archive->fd);
  delete archive->reader;
  free(archive->index);
  free(archive->entry_starts);
  delete archive->ranges;
  free(archive);
}

int tav_read_at(const TavArchive* archive, void* dest, uint64_t offset, uint64_t n) {
  if (n == 0) return 0;
  if (n <= TavReadState::WINDOW_SIZE / 2) return read_windowed(archive, dest, offset, static_cast<size_t>(n));
  ReadOutcome outcome = pread_full(archive->fd, dest, offset, static_cast<size_t>(n));
  return outcome == ReadOutcome::COMPLETE ? 0 : read_failed(archive, outcome);
}

bool tav_failure_reported(const TavArchive* archive) { return archive->reader->failed; }

int tav_copy_to_fd(const TavArchive* archive, uint64_t offset, uint64_t n, int out_fd) {
  loff_t in = static_cast<loff_t>(offset);
  uint64_t left = n;
  while (left > 0) {
    size_t chunk = left < (uint64_t{1} << 30) ? static_cast<size_t>(left) : size_t{1} << 30;
    ssize_t moved = copy_file_range(archive->fd, &in, out_fd, nullptr, chunk, 0);
    if (moved > 0) {
      left -= static_cast<uint64_t>(moved);
      continue;
    }
    if (moved == 0) return read_failed(archive, ReadOutcome::SHORT);
    if (errno == EINTR) continue;
    // Refused for this pair of files (across file systems, a pipe, an old
    // kernel): the bytes go through user space instead.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF || errno == ETXTBSY || errno == EPERM)
      break;
    return -1;
  }
  if (left == 0) return 0;
  MallocPtr<unsigned char> piece(static_cast<unsigned char*>(malloc(COPY_PIECE)));
  if (piece == nullptr) return -1;
  uint64_t position = static_cast<uint64_t>(in);
  while (left > 0) {
    size_t want = left < COPY_PIECE ? static_cast<size_t>(left) : COPY_PIECE;
    ReadOutcome outcome = pread_full(archive->fd, piece.get(), position, want);
    if (outcome != ReadOutcome::COMPLETE) return read_failed(archive, outcome);
    if (write_full(out_fd, piece.get(), want) != 0) return -1;
    position += want;
    left -= want;
  }
  return 0;
}

void tav_mark_changed(const TavArchive* archive) {
  report_failure(archive, "ERROR: TAV file changed while it was read\n");
}

int tav_check_unchanged(const TavArchive* archive) {
  if (archive->reader->failed) return -1;
  struct stat status;
  const TavReadState* state = archive->reader;
  if (fstat(archive->fd, &status) != 0 || status.st_size != state->opened_size ||
      status.st_mtim.tv_sec != state->opened_mtime.tv_sec ||
      status.st_mtim.tv_nsec != state->opened_mtime.tv_nsec) {
    tav_mark_changed(archive);
    return -1;
  }
  return 0;
}

int buf_read_exact(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n) {
  if (n > archive->size || *cursor > archive->size - n) return -1;
  if (tav_read_at(archive, dest, *cursor, n) != 0) return -1;
  *cursor += n;
  return 0;
}

int buf_read_upto(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n) {
  if (*cursor >= archive->size) return 0;
  uint64_t available = archive->size - *cursor;
  uint64_t count = n < available ? n : available;
  if (tav_read_at(archive, dest, *cursor, count) != 0) {
    *cursor = archive->size;
    return 0;
  }
  *cursor += count;
  return static_cast<int>(count);
}

int buf_skip(const TavArchive* archive, uint64_t* cursor, uint64_t n) {
  if (n > archive->size || *cursor > archive->size - n) return -1;
  *cursor += n;
  return 0;
}
