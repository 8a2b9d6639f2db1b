// The in-memory archive: loading a whole file within the size limit, parsing
// its index into the name buckets, enumerating the entries with the content
// collision check, disposal, and the bounds-checked cursor reads.
#include <sys/mman.h>  // madvise

#include <cstdlib>
#include <cstring>
#include <new>  // std::bad_alloc
#include <vector>

#include "claimed_ranges.h"
#include "tav_archive.h"
#include "tav_resources.h"

namespace {

// The smallest byte count that the parse loop takes as the start of another
// entry: the three fixed fields, one name byte and its NUL. A lone 13-byte
// entry (empty name) therefore only parses when more bytes follow it.
constexpr uint64_t PARSE_STEP_MIN = TAV_INDEX_ENTRY_MIN_SIZE + 1;

struct ArchiveDeleter {
  void operator()(TavArchive* archive) const { tav_dispose(archive); }
};
using ArchivePtr = std::unique_ptr<TavArchive, ArchiveDeleter>;

void free_entries(TavArchive* archive) {
  for (unsigned i = 0; i < TAV_BUCKET_COUNT; ++i) {
    TavEntry* entry = archive->buckets[i];
    while (entry != nullptr) {
      TavEntry* next = entry->next;
      free(entry);
      entry = next;
    }
    archive->buckets[i] = nullptr;
    archive->bucket_tails[i] = nullptr;
  }
}

// The length of the file, with the stream rewound to its start; -1 when it
// cannot be told (a pipe, for example).
int64_t stream_length(FILE* file) {
  int64_t length = -1;
  if (fseeko(file, 0, SEEK_END) == 0) length = ftello(file);
  rewind(file);
  return length < 0 ? -1 : length;
}

// The buffer a whole archive is read into, released with free(). Large
// buffers are aligned to 2 MiB and offered to the kernel for huge pages: filling
// hundreds of megabytes page by page otherwise costs about as much as the read.
unsigned char* allocate_archive_buffer(uint64_t size) {
  constexpr uint64_t HUGE_PAGE = 2u << 20;
  if (size < HUGE_PAGE) return static_cast<unsigned char*>(malloc(size == 0 ? 1 : size));
  uint64_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  void* buffer = nullptr;
  if (posix_memalign(&buffer, HUGE_PAGE, rounded) != 0) return nullptr;
  madvise(buffer, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
  return static_cast<unsigned char*>(buffer);
}

// One allocation holds the record and its name, so disposal frees one block.
TavEntry* new_entry(uint32_t offset, uint32_t length, uint32_t flags, const char* name,
                    size_t name_length) {
  TavEntry* entry = static_cast<TavEntry*>(malloc(sizeof(TavEntry) + name_length + 1));
  if (entry == nullptr) return nullptr;
  entry->next = nullptr;
  entry->offset = offset;
  entry->length = length;
  entry->flags = flags;
  entry->name = reinterpret_cast<char*>(entry + 1);
  memcpy(entry->name, name, name_length);
  entry->name[name_length] = '\0';
  return entry;
}

// Appends at the tail so each bucket keeps the index order.
void append_entry(TavArchive* archive, unsigned bucket, TavEntry* entry) {
  if (archive->bucket_tails[bucket] == nullptr) {
    archive->buckets[bucket] = entry;
  } else {
    archive->bucket_tails[bucket]->next = entry;
  }
  archive->bucket_tails[bucket] = entry;
}

// Where each index entry starts (relative to the index) and its bucket, in
// index order, and the content ranges of the non-empty entries.
struct IndexScan {
  std::vector<uint32_t> starts;
  std::vector<uint8_t> buckets;
  std::vector<uint64_t> ranges;  // pack_range(offset, length)
};

// Walks the index entries in [index, end), which the caller has checked lie
// inside the buffer, and records each entry. 0 when the entries fill the index
// exactly.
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

// Creates the entries bucket by bucket (a stable counting sort of the scan),
// so that enumeration and disposal walk memory in allocation order rather than
// jumping across the whole index.
int build_entries(TavArchive* archive, const unsigned char* index, const IndexScan& scan) {
  size_t bucket_end[TAV_BUCKET_COUNT] = {};
  for (uint8_t bucket : scan.buckets) ++bucket_end[bucket];
  for (unsigned b = 1; b < TAV_BUCKET_COUNT; ++b) bucket_end[b] += bucket_end[b - 1];
  std::vector<uint32_t> ordered(scan.starts.size());
  for (size_t i = scan.starts.size(); i-- > 0;) ordered[--bucket_end[scan.buckets[i]]] = scan.starts[i];
  // bucket_end[b] now holds where bucket b begins in ordered.

  // The index is read in bucket order, which jumps across it: fetching the
  // entries a little ahead overlaps their cache misses.
  constexpr size_t PREFETCH_DISTANCE = 16;
  unsigned bucket = 0;
  for (size_t k = 0; k < ordered.size(); ++k) {
    if (k + PREFETCH_DISTANCE < ordered.size()) {
      const unsigned char* ahead = index + ordered[k + PREFETCH_DISTANCE];
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 32);
    }
    while (bucket + 1 < TAV_BUCKET_COUNT && k >= bucket_end[bucket + 1]) ++bucket;
    const unsigned char* fields = index + ordered[k];
    const char* name = reinterpret_cast<const char*>(fields + TAV_INDEX_ENTRY_FIXED_SIZE);
    TavEntry* entry = new_entry(read_be32(fields), read_be32(fields + 4), read_be32(fields + 8),
                                name, strlen(name));
    if (entry == nullptr) return -1;
    append_entry(archive, bucket, entry);
  }
  return 0;
}

// Two passes: the first checks every entry and hashes its name, the second
// creates the entries in bucket order. Also prepares the claimed ranges.
int parse_index_entries(TavArchive* archive, const unsigned char* index, const unsigned char* end) {
  try {
    IndexScan scan;
    if (scan_index_entries(index, end, scan) != 0) return -1;
    if (build_entries(archive, index, scan) != 0) return -1;
    bool disjoint = ranges_disjoint(scan.ranges);
    archive->ranges = new ClaimedRanges;
    archive->ranges->index_disjoint = disjoint;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Checks the header and the index bounds, then fills the buckets.
int parse_index(TavArchive* archive) {
  const uint64_t size = archive->size;
  const unsigned char* buffer = archive->buffer;
  if (size < TAV_ARCHIVE_SIZE_POS || memcmp(buffer, TAV_MAGIC, TAV_MAGIC_SIZE) != 0) return -1;
  uint64_t index_offset = read_be32(buffer + TAV_INDEX_OFFSET_POS);
  if (index_offset > size - 4) return -1;
  uint64_t index_size = read_be32(buffer + index_offset);
  if (index_size > size - 4 - index_offset) return -1;
  const unsigned char* entries = buffer + index_offset + 4;
  if (parse_index_entries(archive, entries, entries + index_size) != 0) {
    // Drop what a failed parse added, so that a retry starts from empty
    // buckets instead of listing those entries twice.
    free_entries(archive);
    return -1;
  }
  return 0;
}

int report_collision() {
  fprintf(stderr, "ERROR: file content collision in tav_enum_items()\n");
  return 1;
}

// Records in the ordered sets the claims an earlier enumeration only counted:
// the first non-empty entries in enumeration order. They cannot collide with
// each other; only running out of memory fails (with the collision message,
// as when a claim cannot be recorded).
int record_counted_claims(TavArchive* archive) {
  ClaimedRanges* ranges = archive->ranges;
  for (unsigned bucket = 0; bucket < TAV_BUCKET_COUNT; ++bucket) {
    for (const TavEntry* entry = archive->buckets[bucket];
         entry != nullptr && ranges->unrecorded_claims > 0; entry = entry->next) {
      if (entry->length == 0) continue;
      if (claim_range(ranges, entry->offset, entry->length) != 0) return report_collision();
      --ranges->unrecorded_claims;
    }
  }
  return 0;
}

}  // namespace

int tav_open(const char* path, TavArchive** out) {
  *out = nullptr;
  FilePtr file(fopen(path, "rb"));
  if (!file) {
    fprintf(stderr, "ERROR: could not open file in tav_open()\n");
    perror(path);
    return 1;
  }
  return tav_load_buffer(file.get(), out);
}

int tav_load_buffer(FILE* file, TavArchive** out) {
  *out = nullptr;
  ArchivePtr archive(static_cast<TavArchive*>(calloc(1, sizeof(TavArchive))));
  if (!archive) return 2;

  uint64_t buffer_size = TAV_MAX_SIZE;
  int64_t length = stream_length(file);
  if (length < 0) {
    fprintf(stderr, "Warning: TAV size could not be determined\n");
  } else if (static_cast<uint64_t>(length) > TAV_MAX_SIZE) {
    fprintf(stderr, "ERROR: TAV exceeds maximum size (%lli)\n", static_cast<long long>(length));
    return 3;
  } else {
    buffer_size = static_cast<uint64_t>(length);
  }

  // An empty file gets an empty buffer; one byte is allocated so that a null
  // result always means the allocation failed.
  archive->buffer = allocate_archive_buffer(buffer_size);
  if (archive->buffer == nullptr) {
    fprintf(stderr, "ERROR: TAV buffer could not be allocated\n");
    return 2;
  }
  archive->size = fread(archive->buffer, 1, buffer_size, file);
  if (fgetc(file) != EOF) {
    fprintf(stderr, "ERROR: File is larger than buffer (%lli)\n",
            static_cast<long long>(buffer_size));
    return 1;
  }
  if (ferror(file)) {
    fprintf(stderr, "ERROR: Failed to read TAV\n");
    return 1;
  }
  *out = archive.release();
  return 0;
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
                          ranges->plain.empty() && ranges->wrapping_ends.empty();
  if (!count_only && record_counted_claims(archive) != 0) return 1;
  for (unsigned bucket = 0; bucket < TAV_BUCKET_COUNT; ++bucket) {
    for (const TavEntry* entry = archive->buckets[bucket]; entry != nullptr; entry = entry->next) {
      if (entry->length != 0) {
        if (count_only) {
          ++ranges->unrecorded_claims;
        } else if (claim_range(ranges, entry->offset, entry->length) != 0) {
          return report_collision();
        }
      }
      int result = callback(archive, entry, user);
      if (result != 0) return result;
    }
  }
  return 0;
}

void tav_dispose(TavArchive* archive) {
  if (archive == nullptr) return;
  free(archive->buffer);
  free_entries(archive);
  delete archive->ranges;
  free(archive);
}

int buf_read_exact(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n) {
  if (n > archive->size || *cursor > archive->size - n) return -1;
  if (n != 0) memcpy(dest, archive->buffer + *cursor, n);
  *cursor += n;
  return 0;
}

int buf_read_upto(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n) {
  if (*cursor >= archive->size) return 0;
  uint64_t available = archive->size - *cursor;
  uint64_t count = n < available ? n : available;
  if (count != 0) memcpy(dest, archive->buffer + *cursor, count);
  *cursor += count;
  return static_cast<int>(count);
}

int buf_skip(const TavArchive* archive, uint64_t* cursor, uint64_t n) {
  if (n > archive->size || *cursor > archive->size - n) return -1;
  *cursor += n;
  return 0;
}
