// The layout reader: the few fixed fields of an archive, read by offset from
// an open file through one small window.
#include "tav_layout.h"

#include <sys/stat.h>  // fstat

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
  layout->read_failed = reader.failed();
  return 0;
}

int tav_read_layout_of(int fd, uint32_t signature_walk_limit, TavLayout* layout) {
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size < 0) return -1;
  return tav_read_layout(fd, static_cast<uint64_t>(status.st_size), signature_walk_limit, layout);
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
