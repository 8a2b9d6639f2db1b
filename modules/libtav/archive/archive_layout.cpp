// The layout reader: the few fixed fields of an archive, read by offset from
// an open file through one small window; the content area and the signed
// data they make, and the check of the index entries against that area.
#include "tav_layout.h"

#include <sys/stat.h>  // fstat

#include <cstring>
#include <memory>
#include <new>  // std::nothrow
#include <string>

#include "diagnostics.h"  // report_error, report_message
#include "file_copy.h"    // read_file_at
#include "tav_io.h"

namespace {

// Reads a big-endian 32-bit field into *value, setting *present, when the
// file holds it; false only when the read failed.
bool read_be32_field(ReadWindow& reader, uint64_t offset, bool* present, uint32_t* value) {
  unsigned char field[4];
  int got = reader.read(offset, field, sizeof field);
  if (got == 1) {
    *present = true;
    *value = read_be32(field);
  }
  return got >= 0;
}

// Walks the signature entries from offset 20 and reads what follows them.
bool walk_signatures(ReadWindow& reader, uint32_t limit, TavLayout* layout) {
  uint32_t to_walk = layout->signature_count < limit ? layout->signature_count : limit;
  uint64_t position = TAV_SIGNATURE_ENTRIES_POS;
  for (uint32_t k = 0; k < to_walk; ++k) {
    unsigned char fields[TAV_SIGNATURE_ENTRY_HEADER];
    int got = reader.read(position, fields, sizeof fields);
    if (got < 0) return false;
    if (got == 0) break;
    TavSignatureEntry entry{read_be32(fields), read_be32(fields + 4),
                            position + TAV_SIGNATURE_ENTRY_HEADER};
    if (entry.length > layout->file_size || entry.bytes_offset > layout->file_size - entry.length) {
      if (layout->first_overflowing_signature == TavLayout::NONE)
        layout->first_overflowing_signature = k;
    }
    if (k < TAV_MAX_SIGNATURES) layout->signatures[k] = entry;
    layout->last_signature = entry;
    layout->signatures_walked = k + 1;
    position = entry.bytes_offset + entry.length;
  }
  layout->signature_block_end = position;
  if (layout->signatures_walked != layout->signature_count ||
      layout->first_overflowing_signature != TavLayout::NONE)
    return true;
  return read_be32_field(reader, position, &layout->has_additional_block_count,
                                &layout->additional_block_count);
}

// The end of the signature entries, walked on from where the limited walk
// stopped up to the stored count. False when that end cannot be told: an
// entry cut short by the end of the file, or one that starts past the index
// (each entry takes 8 bytes or more, so the walk ends within the file's
// length). A failed read is reported by the reader and ends the walk too.
bool signature_entries_end(ReadWindow& reader, const TavLayout& layout, uint64_t* end) {
  if (layout.first_overflowing_signature != TavLayout::NONE) return false;
  uint64_t position = layout.signature_block_end;
  for (uint32_t walked = layout.signatures_walked; walked < layout.signature_count; ++walked) {
    if (position > layout.index_offset) return false;
    unsigned char fields[TAV_SIGNATURE_ENTRY_HEADER];
    if (reader.read(position, fields, sizeof fields) != 1) return false;
    uint64_t length = read_be32(fields + 4);
    position += TAV_SIGNATURE_ENTRY_HEADER;
    if (length > layout.file_size - position) return false;
    position += length;
  }
  *end = position;
  return true;
}

// The content area, from the end of the signature entries (8 in the old
// format) to the index offset; left empty when it cannot be told.
void find_content_area(ReadWindow& reader, TavLayout* layout) {
  if (!layout->has_index_offset || !layout->has_first_content_offset) return;
  uint64_t begin = 0;
  if (layout->first_content_offset == TAV_OLD_FORMAT_CONTENT_POS) {
    layout->old_format = true;
    begin = TAV_OLD_FORMAT_CONTENT_POS;
  } else if (!layout->has_signature_count || !signature_entries_end(reader, *layout, &begin)) {
    return;
  }
  if (begin >= layout->index_offset) return;
  layout->content_begin = begin;
  layout->content_end = layout->index_offset;
}

}  // namespace

int tav_read_layout(int fd, uint64_t file_size, uint32_t signature_walk_limit, TavLayout* layout) {
  *layout = TavLayout{};
  layout->file_size = file_size;
  ReadWindow reader(fd, file_size, BLOCK_SIZE);
  unsigned char size_field[8];
  bool ok = read_be32_field(reader, TAV_INDEX_OFFSET_POS, &layout->has_index_offset,
                                   &layout->index_offset);
  if (ok) {
    int got = reader.read(TAV_ARCHIVE_SIZE_POS, size_field, sizeof size_field);
    layout->has_archive_size = got == 1;
    if (got == 1) layout->archive_size = read_be64(size_field);
    ok = got >= 0;
  }
  ok = ok && read_be32_field(reader, TAV_SIGNATURE_COUNT_POS, &layout->has_signature_count,
                                    &layout->signature_count);
  if (ok && layout->has_index_offset) {
    uint64_t index_offset = layout->index_offset;
    ok = read_be32_field(reader, index_offset, &layout->has_index_size, &layout->index_size) &&
         read_be32_field(reader, index_offset + 4, &layout->has_first_content_offset,
                                &layout->first_content_offset);
  }
  if (ok && layout->has_signature_count) ok = walk_signatures(reader, signature_walk_limit, layout);
  if (ok) find_content_area(reader, layout);
  layout->read_failed = reader.failed();
  return 0;
}

int tav_read_layout_of(int fd, uint32_t signature_walk_limit, TavLayout* layout) {
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size < 0) return -1;
  return tav_read_layout(fd, static_cast<uint64_t>(status.st_size), signature_walk_limit, layout);
}

int tav_signed_ranges(const TavLayout& layout, TavSignedRange* ranges) {
  if (!layout.has_signature_count || layout.signature_count > TAV_MAX_SIGNATURES ||
      layout.signatures_walked != layout.signature_count ||
      layout.first_overflowing_signature != TavLayout::NONE)
    return -1;
  int count = 0;
  ranges[count++] = {TavSignedRange::HEADER, 0, TAV_SIGNATURE_ENTRIES_POS};
  for (uint32_t i = 0; i < layout.signature_count; ++i) {
    uint64_t entry = layout.signatures[i].bytes_offset - TAV_SIGNATURE_ENTRY_HEADER;
    ranges[count++] = {TavSignedRange::ALGORITHM_ID, entry, 4};
    ranges[count++] = {TavSignedRange::SIGNATURE_LENGTH, entry + 4, 4};
  }
  // Every entry lies in the file, so its end is not past the file's length.
  ranges[count++] = {TavSignedRange::DATA, layout.signature_block_end,
                     layout.file_size - layout.signature_block_end};
  return count;
}

void tav_report_entry_outside(const char* name) {
  report_error("ERROR: entry %s lies outside the content area", name);
}

bool TavIndexWalk::take(const unsigned char* bytes, size_t n) {
  size_t p = 0;
  while (p < n) {
    if (fixed_taken_ < TAV_INDEX_ENTRY_FIXED_SIZE) {
      if (fixed_taken_ == 0) entry_start_ = taken_ + p;
      size_t want = TAV_INDEX_ENTRY_FIXED_SIZE - fixed_taken_;
      size_t step = want < n - p ? want : n - p;
      memcpy(fixed_ + fixed_taken_, bytes + p, step);
      fixed_taken_ += step;
      p += step;
      if (fixed_taken_ == TAV_INDEX_ENTRY_FIXED_SIZE) {
        name_.clear();
        keep_name_ = visitor_.wants_name(entry_start_, read_be32(fixed_), read_be32(fixed_ + 4));
      }
      continue;
    }
    const void* nul = memchr(bytes + p, '\0', n - p);
    size_t name_end = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - bytes) : n;
    if (keep_name_) name_.append(reinterpret_cast<const char*>(bytes + p), name_end - p);
    if (nul == nullptr) break;
    fixed_taken_ = 0;
    p = name_end + 1;
    if (visitor_.entry(entry_start_, read_be32(fixed_), read_be32(fixed_ + 4), name_)) {
      taken_ += n;
      return true;
    }
  }
  taken_ += n;
  return false;
}

namespace {

// The content-range rule as a visitor of the index walk: only the name of an
// entry that breaks the rule is kept, for the message.
class ContentRangeCheck : public TavIndexEntryVisitor {
 public:
  explicit ContentRangeCheck(const TavLayout& layout) : layout_(layout) {}

  bool wants_name(uint64_t, uint32_t offset, uint32_t length) override {
    return !tav_content_area_holds(layout_, offset, length);
  }
  bool entry(uint64_t, uint32_t offset, uint32_t length, const std::string& name) override {
    if (tav_content_area_holds(layout_, offset, length)) return false;
    outside_name_ = name;
    return true;
  }
  const std::string& outside_name() const { return outside_name_; }

 private:
  const TavLayout& layout_;
  std::string outside_name_;
};

constexpr size_t INDEX_PIECE_SIZE = 64 * 1024;

}  // namespace

int tav_check_content_ranges(int fd, const TavLayout& layout) {
  if (!layout.has_index_offset || !layout.has_index_size) return 0;
  // The entries in the file: an index cut short is the caller's to refuse.
  uint64_t begin = uint64_t{layout.index_offset} + 4;
  uint64_t end = begin + layout.index_size;
  if (end > layout.file_size) end = layout.file_size;
  std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[INDEX_PIECE_SIZE]);
  if (piece == nullptr) {
    report_message("ERROR: could not allocate memory to read the index");
    return -1;
  }
  ContentRangeCheck check(layout);
  TavIndexWalk walk(check);
  for (uint64_t position = begin; position < end;) {
    size_t want = end - position < INDEX_PIECE_SIZE ? static_cast<size_t>(end - position)
                                                     : INDEX_PIECE_SIZE;
    int64_t got = read_file_at(fd, piece.get(), want, position);
    if (got != static_cast<int64_t>(want)) {
      report_message(got < 0 ? "ERROR: Failed to read TAV"
                             : "ERROR: TAV file was cut short while it was read");
      return -1;
    }
    if (walk.take(piece.get(), want)) {
      tav_report_entry_outside(check.outside_name().c_str());
      return 1;
    }
    position += want;
  }
  return 0;
}

void tav_find_block(int fd, uint64_t file_size, uint64_t first_block, uint32_t block_count,
                    uint32_t block_id, TavBlockSearch* search) {
  *search = TavBlockSearch{};
  ReadWindow reader(fd, file_size, BLOCK_SIZE);
  uint64_t position = first_block;
  for (uint32_t walked = 0; walked < block_count; ++walked) {
    unsigned char header[TAV_BLOCK_HEADER_SIZE];
    search->block_offset = position;
    int got = reader.read(position, header, sizeof header);
    if (got <= 0) {
      search->outcome = got == 0 ? TavBlockSearch::HEADER_CUT : TavBlockSearch::READ_FAILED;
      return;
    }
    search->block_size = read_be32(header);
    if (read_be32(header + 4) == block_id) {
      search->outcome = TavBlockSearch::FOUND;
      return;
    }
    if (search->block_size < TAV_BLOCK_HEADER_SIZE) {
      search->outcome = TavBlockSearch::BLOCK_SHORT;
      return;
    }
    position += search->block_size;
  }
  search->outcome = TavBlockSearch::NOT_FOUND;
}

int tav_signature_is_empty(int fd, const TavSignatureEntry& signature) {
  unsigned char piece[4096];
  for (uint64_t done = 0; done < signature.length;) {
    size_t want = signature.length - done < sizeof piece
                      ? static_cast<size_t>(signature.length - done)
                      : sizeof piece;
    if (read_file_at(fd, piece, want, signature.bytes_offset + done) !=
        static_cast<int64_t>(want))
      return -1;
    for (size_t i = 0; i < want; ++i)
      if (piece[i] != 0) return 0;
    done += want;
  }
  return 1;
}
