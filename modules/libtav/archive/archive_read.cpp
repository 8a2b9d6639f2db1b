// The open archive: loading a file within the size limit, reading its bytes by
// offset, parsing its index into enumeration order, enumerating the entries
// with the content collision check, and the bounds-checked cursor reads.
//
// Nothing but the index is held in memory. Reads go to the file with pread,
// so an archive cut short while it is read shows as a short read, which fails
// the read with a message; no mapping can fault.
#include <fcntl.h>     // fcntl, F_DUPFD_CLOEXEC
#include <sys/stat.h>  // fstat

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>  // std::bad_alloc, std::nothrow
#include <vector>

#include "archive_internal.h"
#include "claimed_ranges.h"
#include "diagnostics.h"    // report_error, report_message
#include "file_copy.h"     // copy_file_bytes, read_file_at
#include "regular_file.h"  // open_regular_file
#include "tav_io.h"
#include "tav_layout.h"    // the content-range rule

namespace {

// The smallest byte count that the parse loop takes as the start of another
// entry: the three fixed fields, one name byte and its NUL. A lone 13-byte
// entry (empty name) therefore only parses when more bytes follow it.
constexpr uint64_t PARSE_STEP_MIN = TAV_INDEX_ENTRY_MIN_SIZE + 1;

// The window of an open archive's reads: the many small reads of a header walk
// or of a cursor loop then cost one system call per window.
constexpr size_t ARCHIVE_WINDOW_SIZE = 128 * 1024;

// The length of the file open as fd, whose status is status, checked against
// the size limit and against what the file really holds: a byte beyond the
// length it reports means it grew while it was measured. 0, or
// tav_load_buffer's code after its message.
int measure_archive_file(int fd, const struct stat& status, uint64_t* length) {
  *length = static_cast<uint64_t>(status.st_size);
  if (*length > TAV_MAX_SIZE) {
    report_error("ERROR: TAV exceeds maximum size (%lli)", static_cast<long long>(*length));
    return 3;
  }
  unsigned char extra;
  int64_t beyond = read_file_at(fd, &extra, 1, *length);
  if (beyond == 0) return 0;
  // A kernel pseudo-file (under /proc, say) reports 0 bytes whatever it holds.
  if (beyond > 0 && *length == 0)
    report_message("ERROR: TAV file reports a size of 0 bytes but holds more: its size is unknown");
  else if (beyond > 0)
    report_error("ERROR: File is larger than buffer (%lli)", static_cast<long long>(*length));
  else
    report_message("ERROR: Failed to read TAV");
  return 1;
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
    scan.buckets.push_back(static_cast<uint8_t>(name_bucket(name, name_length)));
    uint32_t length = read_be32(cursor + 4);
    if (length != 0) scan.ranges.push_back(pack_range(read_be32(cursor), length));
    cursor = static_cast<const unsigned char*>(nul) + 1;
  }
  return cursor == end ? 0 : -1;
}

// Puts the entry starts in enumeration order: a stable counting sort by bucket.
std::vector<uint32_t> order_by_bucket(const IndexScan& scan) {
  size_t bucket_begin[TAV_BUCKET_COUNT + 1] = {};
  for (uint8_t bucket : scan.buckets) ++bucket_begin[bucket + 1];
  for (unsigned b = 1; b <= TAV_BUCKET_COUNT; ++b) bucket_begin[b] += bucket_begin[b - 1];
  std::vector<uint32_t> ordered(scan.starts.size());
  for (size_t i = 0; i < scan.starts.size(); ++i) ordered[bucket_begin[scan.buckets[i]]++] = scan.starts[i];
  return ordered;
}

// Checks the header and the index bounds, reads the index, checks every entry,
// puts them in enumeration order and prepares the claims. Null when the index
// is invalid or memory runs out; a failed parse keeps nothing, so that a retry
// starts afresh.
std::unique_ptr<TavIndex> parse_index(const TavArchive* archive) {
  // An entry outside the content area refuses the archive, whether or not the
  // rest of the index parses, as every operation that walks the index does.
  if (tav_check_content(archive) != 0) return nullptr;
  const uint64_t size = archive->size();
  unsigned char header[TAV_ARCHIVE_SIZE_POS];
  if (size < TAV_ARCHIVE_SIZE_POS || tav_read_at(archive, header, 0, sizeof header) != 0 ||
      memcmp(header, TAV_MAGIC, TAV_MAGIC_SIZE) != 0)
    return nullptr;
  uint64_t index_offset = read_be32(header + TAV_INDEX_OFFSET_POS);
  if (index_offset > size - 4) return nullptr;
  unsigned char field[4];
  if (tav_read_at(archive, field, index_offset, sizeof field) != 0) return nullptr;
  uint64_t index_size = read_be32(field);
  if (index_size > size - 4 - index_offset) return nullptr;
  try {
    auto index = std::make_unique<TavIndex>();
    index->bytes.resize(index_size);
    if (tav_read_at(archive, index->bytes.data(), index_offset + 4, index_size) != 0)
      return nullptr;
    const unsigned char* begin = index->bytes.data();
    IndexScan scan;
    if (scan_index_entries(begin, begin + index_size, scan) != 0 ||
        prepare_claims(&index->ranges, scan.ranges) != 0)
      return nullptr;
    index->entry_starts = order_by_bucket(scan);
    return index;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int report_collision() {
  report_message("ERROR: file content collision in tav_enum_items()");
  return 1;
}

TavEntry entry_at(TavIndex& index, uint64_t k) {
  unsigned char* fields = index.bytes.data() + index.entry_starts[k];
  return TavEntry{read_be32(fields), read_be32(fields + 4), read_be32(fields + 8),
                  reinterpret_cast<char*>(fields + TAV_INDEX_ENTRY_FIXED_SIZE)};
}

// Marks the claims an earlier enumeration only counted: the first non-empty
// entries in enumeration order. They cannot collide with each other; only
// running out of memory fails (with the collision message, as when a claim
// cannot be recorded).
int record_counted_claims(TavIndex& index) {
  ClaimedRanges* ranges = &index.ranges;
  for (uint64_t k = 0; k < index.entry_starts.size() && ranges->unrecorded_claims > 0; ++k) {
    TavEntry entry = entry_at(index, k);
    if (entry.length == 0) continue;
    if (claim_range(ranges, entry.offset, entry.length) != 0) return report_collision();
    --ranges->unrecorded_claims;
  }
  return 0;
}

}  // namespace

TavArchive::TavArchive(int fd) : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}

TavArchive::~TavArchive() = default;

void tav_dispose(TavArchive* archive) { delete archive; }

void tav_report_open_failure(const char* path, int error) {
  report_message("ERROR: could not open file in tav_open()");
  report_system_error(path, error);
}

int tav_open(const char* path, TavArchivePtr* out) {
  out->reset();
  // Only a regular file is opened: a FIFO or a device would block the open or
  // never end (refused with its message).
  int fd = open_regular_file(path, O_RDONLY);
  if (fd == NOT_A_REGULAR_FILE) return 1;
  if (fd < 0) {
    tav_report_open_failure(path, errno);
    return 1;
  }
  UniqueFd file(fd);
  return tav_load_buffer(file.get(), out);
}

int tav_load_buffer(int fd, TavArchivePtr* out) {
  out->reset();
  TavArchivePtr archive(new (std::nothrow) TavArchive(fd));
  if (archive == nullptr) return 2;
  struct stat opened;
  if (archive->fd() < 0 || fstat(archive->fd(), &opened) != 0) {
    report_message("ERROR: Failed to read TAV");
    return 1;
  }
  int status = measure_archive_file(archive->fd(), opened, &archive->size_);
  if (status != 0) return status;
  archive->opened_size_ = opened.st_size;
  archive->opened_mtime_sec_ = opened.st_mtim.tv_sec;
  archive->opened_mtime_nsec_ = opened.st_mtim.tv_nsec;
  archive->reader_.reset(new (std::nothrow) ReadWindow(archive->fd(), archive->size_,
                                                       ARCHIVE_WINDOW_SIZE));
  if (archive->reader_ == nullptr || !archive->reader_->has_window()) {
    report_message("ERROR: TAV buffer could not be allocated");
    return 2;
  }
  *out = std::move(archive);
  return 0;
}

const TavLayout& tav_archive_layout(const TavArchive* archive) {
  if (!archive->layout_read_) {
    tav_read_layout(archive->fd(), archive->size(), TAV_MAX_SIGNATURES, &archive->layout_);
    archive->layout_read_ = true;
    // Reported by the layout reader: the archive's own reads are marked
    // failed without a second message.
    if (archive->layout_.read_failed) archive->reader_->report_failure("");
  }
  return archive->layout_;
}

int tav_check_content(const TavArchive* archive) {
  if (archive->content_refused_) return 1;
  const TavLayout& layout = tav_archive_layout(archive);
  int result = layout.read_failed ? -1 : tav_check_content_ranges(archive->fd(), layout);
  // A read failure was reported by the layout reader: the archive's own
  // reads are marked failed without a second message.
  if (result < 0) archive->reader_->report_failure("");
  if (result > 0) archive->content_refused_ = true;
  return result;
}

int tav_parse_index(TavArchive* archive) {
  if (archive->index_ == nullptr) archive->index_ = parse_index(archive);
  if (archive->index_ != nullptr) return 0;
  return archive->content_refused_ ? 2 : -1;
}

int tav_enum_items(TavArchive* archive, TavItemCallback callback, void* user) {
  if (archive->index_ == nullptr) {
    archive->index_ = parse_index(archive);
    if (archive->index_ == nullptr) return -1;
  }
  TavIndex& index = *archive->index_;
  // Each non-empty entry claims its content range before its callback runs. When
  // nothing is claimed yet and the index has no collision at all, no claim can
  // collide: the claims are only counted.
  ClaimedRanges* ranges = &index.ranges;
  const bool count_only = ranges->index_disjoint && ranges->unrecorded_claims == 0 &&
                          ranges->plain_claimed.empty() && ranges->ends_claimed.empty();
  if (!count_only && record_counted_claims(index) != 0) return 1;
  const uint64_t entry_count = index.entry_starts.size();
  for (uint64_t k = 0; k < entry_count; ++k) {
    // Entries are read a little ahead: enumeration order jumps across the index.
    constexpr uint64_t PREFETCH_DISTANCE = 16;
    if (k + PREFETCH_DISTANCE < entry_count)
      __builtin_prefetch(index.bytes.data() + index.entry_starts[k + PREFETCH_DISTANCE]);
    TavEntry entry = entry_at(index, k);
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

int tav_check_index(TavArchive* archive) {
  if (archive->index_ == nullptr) {
    archive->index_ = parse_index(archive);
    if (archive->index_ == nullptr) return -1;
  }
  // A full enumeration claims every non-empty range, so it meets a collision
  // exactly when two ranges of the index collide.
  if (!archive->index_->ranges.index_disjoint) return report_collision();
  return 0;
}

int tav_walk_index(TavArchive* archive, TavItemCallback callback, void* user) {
  if (archive->index_ == nullptr) {
    archive->index_ = parse_index(archive);
    if (archive->index_ == nullptr) return -1;
  }
  // The parse checked that the entries fill the index exactly, each name
  // ending in its NUL.
  std::vector<unsigned char>& bytes = archive->index_->bytes;
  size_t position = 0;
  while (position < bytes.size()) {
    unsigned char* fields = bytes.data() + position;
    char* name = reinterpret_cast<char*>(fields + TAV_INDEX_ENTRY_FIXED_SIZE);
    TavEntry entry{read_be32(fields), read_be32(fields + 4), read_be32(fields + 8), name};
    position += TAV_INDEX_ENTRY_FIXED_SIZE + strlen(name) + 1;
    int result = callback(archive, &entry, user);
    if (result != 0) return result;
  }
  return 0;
}

int tav_read_at(const TavArchive* archive, void* dest, uint64_t offset, uint64_t n) {
  return archive->reader_->read(offset, dest, n) == 1 ? 0 : -1;
}

bool tav_failure_reported(const TavArchive* archive) { return archive->reader_->failed(); }

int tav_copy_to_fd(const TavArchive* archive, uint64_t offset, uint64_t n, int out_fd) {
  uint64_t in_offset = offset;
  uint64_t copied = 0;
  int status = copy_file_bytes(archive->fd(), &in_offset, out_fd, n, &copied);
  if (status == FILE_COPY_READ_FAILED) {
    // The read stopped at in_offset, inside the size the archive had: the
    // file has been cut short when nothing is there now, else reading failed.
    unsigned char next;
    bool at_end = read_file_at(archive->fd(), &next, 1, in_offset) == 0;
    archive->reader_->report_incomplete_read(at_end ? 0 : -1);
  }
  return status == FILE_COPY_OK ? 0 : -1;
}

int tav_copy_to_fd_unreported(const TavArchive* archive, uint64_t offset, uint64_t n, int out_fd,
                              TavReadFailure* failure) {
  uint64_t in_offset = offset;
  uint64_t copied = 0;
  int status = copy_file_bytes(archive->fd(), &in_offset, out_fd, n, &copied);
  if (status == FILE_COPY_READ_FAILED) {
    // As in tav_copy_to_fd: nothing there now means the file was cut short.
    unsigned char next;
    failure->happened = true;
    failure->got = read_file_at(archive->fd(), &next, 1, in_offset) == 0 ? 0 : -1;
  }
  return status == FILE_COPY_OK ? 0 : -1;
}

void tav_report_read_failure(const TavArchive* archive, const TavReadFailure& failure) {
  if (failure.happened) archive->reader_->report_incomplete_read(failure.got);
}

int tav_check_unchanged(const TavArchive* archive) {
  if (archive->reader_->failed()) return -1;
  struct stat status;
  if (fstat(archive->fd(), &status) != 0 || status.st_size != archive->opened_size_ ||
      status.st_mtim.tv_sec != archive->opened_mtime_sec_ ||
      status.st_mtim.tv_nsec != archive->opened_mtime_nsec_) {
    archive->reader_->report_failure("ERROR: TAV file changed while it was read");
    return -1;
  }
  return 0;
}

int buf_read_exact(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n) {
  if (n > archive->size() || *cursor > archive->size() - n) return -1;
  if (tav_read_at(archive, dest, *cursor, n) != 0) return -1;
  *cursor += n;
  return 0;
}

int buf_read_upto(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n) {
  if (*cursor >= archive->size()) return 0;
  uint64_t available = archive->size() - *cursor;
  uint64_t count = n < available ? n : available;
  if (tav_read_at(archive, dest, *cursor, count) != 0) {
    *cursor = archive->size();
    return 0;
  }
  *cursor += count;
  return static_cast<int>(count);
}

int buf_skip(const TavArchive* archive, uint64_t* cursor, uint64_t n) {
  if (n > archive->size() || *cursor > archive->size() - n) return -1;
  *cursor += n;
  return 0;
}

int buf_read_be32(const TavArchive* archive, uint64_t* cursor, uint32_t* value) {
  unsigned char field[4];
  if (buf_read_exact(archive, field, cursor, sizeof field) != 0) return -1;
  *value = read_be32(field);
  return 0;
}
