// Stripping: writes an unsigned copy of an archive. The signature entries are
// dropped, the signature count becomes 0, and the index offset, the archive
// size and every content offset move by what the header and signature block
// lost. An old-format source comes out in the new format: its header gains the
// archive size and the signature count, 12 bytes.
//
// The source is streamed; only its index is held in memory. Its header and
// signature block come from the layout reader, read once.
#include <sys/types.h>  // off_t for fseeko/ftello

#include <cstdio>

#include "diagnostics.h"
#include "signing_internal.h"  // StreamWriter, copy_plain_region, shift_index_offsets
#include "tav_format.h"
#include "tav_layout.h"
#include "owners.h"  // MallocPtr

namespace {

// What the walk over the source's header learns.
struct StripSource {
  uint32_t index_offset = 0;
  uint64_t real_size = 0;    // measured length of the source
  uint64_t stored_size = 0;  // archive size field; the real size for the old format
  uint64_t data_start = 0;   // first byte after the signature block (8 for the old format)
  TavLayout layout;          // as the layout reader found it
};

int write_field(FILE* target, const unsigned char* field, size_t width, const char* message) {
  if (fwrite(field, width, 1, target) != 1) {
    report_message(message);
    return -1;
  }
  return 0;
}

// Takes the source's header and signature block as the layout reader found
// them. A signature length that runs past the end of the file is caught
// later: the data then starts beyond the index offset.
int take_source_layout(const SourceLayout& source, StripSource* src) {
  const TavLayout& found = source.found;
  const bool has_signature_block = source.new_format;
  if (!found.has_index_offset) {
    report_message("ERROR: Could not read offset");
    return -1;
  }
  src->index_offset = found.index_offset;
  src->real_size = found.file_size;
  src->layout = found;
  if (!has_signature_block) {
    src->stored_size = src->real_size;
    src->data_start = TAV_OLD_FORMAT_CONTENT_POS;
    return 0;
  }
  if (!found.has_archive_size) {
    report_message("ERROR: Could read tav size");
    return -1;
  }
  src->stored_size = found.archive_size;
  if (src->stored_size != src->real_size) {
    report_message("ERROR: Source TAV is not of the right size");
    return -1;
  }
  if (!found.has_signature_count) {
    report_message("ERROR: Could read num signatures");
    return -1;
  }
  if (found.signatures_walked != found.signature_count) {
    report_message("ERROR: Could not read signatures length.");
    return -1;
  }
  src->data_start = found.signature_block_end;
  return 0;
}

// The new header starts its content right after a signature count of 0, at
// offset 20, where the source's content started at data_start: the difference
// is the growth (12 for the old format) minus the removed signature entries.
// Once data_start <= index offset <= the source's size has been checked (and
// the format test loads at most TAV_MAX_SIZE bytes), the shift fits in 32 bits.
int64_t offset_shift(const StripSource& src) {
  return static_cast<int64_t>(TAV_SIGNATURE_ENTRIES_POS) - static_cast<int64_t>(src.data_start);
}

int write_header(FILE* target, const StripSource& src, int64_t shift) {
  unsigned char field[8];
  write_be32(field, src.index_offset + static_cast<uint32_t>(shift));
  if (write_field(target, field, 4, "ERROR: Could not write offset to index") != 0) return -1;
  write_be64(field, src.stored_size + static_cast<uint64_t>(shift));
  if (write_field(target, field, 8, "ERROR: Could not write size of TAV") != 0) return -1;
  write_be32(field, 0);
  return write_field(target, field, 4, "ERROR: Could not write out num signatures");
}

// Copies additional blocks and contents, unchanged, up to the index.
int copy_data_region(FILE* source, FILE* target, uint64_t length) {
  return copy_plain_region(source, target, length, {"content block", "left over content block"});
}

// Copies the index with every content offset moved by shift. Sets *index_end
// to the source offset just past the index.
int copy_shifted_index(FILE* source, FILE* target, const StripSource& src, int64_t shift,
                       uint64_t* index_end) {
  unsigned char field[4];
  if (copy_plain(source, target, field, 4, "index length") != 0) return -1;
  uint32_t index_length = read_be32(field);
  // The four bytes of the length were read, so index_start <= real_size.
  uint64_t index_start = uint64_t{src.index_offset} + 4;
  if (index_length > src.real_size - index_start) {
    report_message("ERROR: Could not read index");
    return -1;
  }
  *index_end = index_start + index_length;
  if (index_length == 0) return 0;
  MallocPtr<unsigned char> index(static_cast<unsigned char*>(malloc(index_length)));
  if (index == nullptr || fread(index.get(), index_length, 1, source) != 1) {
    report_message("ERROR: Could not read index");
    return -1;
  }
  shift_index_offsets(index.get(), index_length, static_cast<int32_t>(shift));
  return write_field(target, index.get(), index_length, "ERROR: Could not write index");
}

// Bytes after the source's index are not copied, so the output ends at the
// shifted index end; the size field written first assumed the stored size.
int correct_size_field(FILE* target, const StripSource& src, int64_t shift, uint64_t index_end) {
  if (index_end == src.stored_size) return 0;
  unsigned char field[8];
  write_be64(field, index_end + static_cast<uint64_t>(shift));
  if (fseeko(target, TAV_ARCHIVE_SIZE_POS, SEEK_SET) != 0) {
    report_message("ERROR: Could not write size of TAV");
    return -1;
  }
  return write_field(target, field, 8, "ERROR: Could not write size of TAV");
}

// Everything after the output has been opened and the format test has passed.
int strip_stream(FILE* source, FILE* target, const SourceLayout& source_layout) {
  unsigned char field[4];
  if (copy_plain(source, target, field, TAV_MAGIC_SIZE, "TAV ID") != 0) return -1;
  StripSource src;
  if (take_source_layout(source_layout, &src) != 0) return -1;
  if (src.index_offset > src.stored_size) {
    report_message("ERROR: Offset to index is larger than the file size.");
    return -1;
  }
  int64_t shift = offset_shift(src);
  // Every content offset moves: an entry outside the content area could land
  // anywhere, the new header included. Refused before anything is written
  // (an index offset before the data start is refused below, as it was).
  if (src.data_start <= src.index_offset &&
      (src.layout.read_failed || tav_check_content_ranges(fileno(source), src.layout) != 0))
    return -1;
  if (write_header(target, src, shift) != 0) return -1;
  if (src.data_start > src.index_offset) {
    report_message("ERROR: Index offset is too small.");
    return -1;
  }
  if (fseeko(source, static_cast<off_t>(src.data_start), SEEK_SET) != 0) {
    report_message("ERROR: Could not seek back to current location.");
    return -1;
  }
  if (copy_data_region(source, target, src.index_offset - src.data_start) != 0) return -1;
  uint64_t index_end = 0;
  if (copy_shifted_index(source, target, src, shift, &index_end) != 0) return -1;
  return correct_size_field(target, src, shift, index_end);
}

}  // namespace

int tav_strip_signatures(const char* source_path, const char* target_path) {
  if (source_path == nullptr || target_path == nullptr) {
    report_message("ERROR: Invalid parameter passed in.");
    return -1;
  }
  StreamWriter writer;
  // The signature count is not limited here: every entry the file holds is dropped.
  SourceLayout layout;
  if (writer.open_source(source_path) != 0 || writer.open_target(target_path) != 0 ||
      writer.read_layout(UINT32_MAX, &layout) != 0 ||
      strip_stream(writer.source(), writer.target(), layout) != 0)
    return -1;
  return writer.commit();
}
