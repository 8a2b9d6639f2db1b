// Archive information: old or new format, signature count, where the
// additional blocks are, and the product information block. The fields come
// from the layout reader; every read stays inside the file, which is never
// changed.
#include <sys/stat.h>  // fstat

#include <cstdlib>
#include <cstring>

#include "archive_internal.h"
#include "diagnostics.h"  // report_error, report_message
#include "tav_layout.h"

namespace {

// The answers of the archive information from what the layout reader met.
// The first index entry's content offset tells the formats apart (an
// old-format archive has no additional blocks) and marks where an
// additional-blocks section would end; the signature count must be
// at most 8 and every signature entry inside the file for the additional
// blocks to be found. On success with additional blocks, the cursor is left
// after the additional-block count when that count or the blocks' offset was
// asked for, else at the count.
int file_info_from_layout(const TavLayout& layout, uint64_t* cursor, int* has_signature_block,
                          uint32_t* signature_count, int* has_additional_blocks,
                          uint32_t* additional_blocks_offset, uint32_t* additional_block_count) {
  if (layout.read_failed) return -1;
  if (signature_count != nullptr) {
    if (!layout.has_signature_count) return -1;
    *signature_count = layout.signature_count;
  }
  if (!layout.has_first_content_offset) return -1;
  const uint32_t first_content_offset = layout.first_content_offset;
  if (has_signature_block != nullptr)
    *has_signature_block = first_content_offset != TAV_OLD_FORMAT_CONTENT_POS ? 1 : 0;
  if (has_additional_blocks == nullptr) return 0;
  // The old format has no additional blocks: the bytes after its 8-byte
  // header are contents, whatever they would read as.
  if (first_content_offset == TAV_OLD_FORMAT_CONTENT_POS) {
    *has_additional_blocks = 0;
    return 0;
  }

  if (!layout.has_signature_count || layout.signature_count > TAV_MAX_SIGNATURES) return -1;
  if (layout.signatures_walked != layout.signature_count ||
      layout.first_overflowing_signature != TavLayout::NONE)
    return -1;
  uint64_t block_end = layout.signature_block_end;
  *cursor = block_end;
  if (block_end == first_content_offset) {
    *has_additional_blocks = 0;
    return 0;
  }
  *has_additional_blocks = 1;
  if (additional_block_count == nullptr && additional_blocks_offset == nullptr) return 0;
  if (!layout.has_additional_block_count) return -1;
  if (additional_block_count != nullptr) *additional_block_count = layout.additional_block_count;
  *cursor = block_end + 4;
  if (additional_blocks_offset != nullptr) {
    if (*cursor > UINT32_MAX) return -1;
    *additional_blocks_offset = static_cast<uint32_t>(*cursor);
  }
  return 0;
}

// Reads the product information block at the cursor into the two strings.
int parse_product_info(const TavArchive* archive, uint64_t* cursor, ProductInfoCopy* info) {
  uint32_t block_size = 0;
  uint32_t block_id = 0;
  if (buf_read_be32(archive, cursor, &block_size) != 0) return -1;
  if (block_size < TAV_BLOCK_HEADER_SIZE || block_size > PRODUCT_INFO_BLOCK_SIZE) return -1;
  if (buf_read_be32(archive, cursor, &block_id) != 0) return -1;
  if (block_id != PRODUCT_INFO_BLOCK_ID) return -1;

  // The largest payload plus one byte that stays zero, so both strings end.
  char payload[PRODUCT_INFO_BLOCK_SIZE - TAV_BLOCK_HEADER_SIZE + 1] = {};
  if (buf_read_exact(archive, payload, cursor, block_size - TAV_BLOCK_HEADER_SIZE) != 0)
    return -1;
  size_t channel_length = strlen(payload);
  if (channel_length > MAX_CHANNEL_NAME_LENGTH) return -1;
  const char* version = payload + channel_length + 1;
  size_t version_length = strlen(version);
  if (version_length > MAX_PRODUCT_VERSION_LENGTH) return -1;

  MallocPtr<char> channel_copy(strdup(payload));
  MallocPtr<char> version_copy(strdup(version));
  if (channel_copy == nullptr || version_copy == nullptr) return -1;
  info->channel_name = std::move(channel_copy);
  info->product_version = std::move(version_copy);
  return 0;
}

}  // namespace

int scan_file_info(const TavArchive* archive, uint64_t* cursor, int* has_signature_block,
                   uint32_t* signature_count, int* has_additional_blocks,
                   uint32_t* additional_blocks_offset, uint32_t* additional_block_count) {
  if (has_signature_block == nullptr && has_additional_blocks == nullptr) return -1;
  return file_info_from_layout(tav_archive_layout(archive), cursor, has_signature_block,
                               signature_count, has_additional_blocks, additional_blocks_offset,
                               additional_block_count);
}

int get_tav_file_info(const TavArchive* archive, int* has_signature_block,
                      uint32_t* signature_count, int* has_additional_blocks,
                      uint32_t* additional_blocks_offset, uint32_t* additional_block_count) {
  uint64_t cursor = 0;
  return scan_file_info(archive, &cursor, has_signature_block, signature_count,
                        has_additional_blocks, additional_blocks_offset, additional_block_count);
}

int tav_archive_file_size(int fd, uint64_t* size) {
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size < 0) {
    report_message("ERROR: Failed to read TAV");
    report_message("ERROR: could not read file in get_tav_file_info()");
    return -1;
  }
  if (static_cast<uint64_t>(status.st_size) > TAV_MAX_SIZE) {
    report_error("ERROR: TAV exceeds maximum size (%lli)", static_cast<long long>(status.st_size));
    report_message("ERROR: could not read file in get_tav_file_info()");
    return -1;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return 0;
}

int get_tav_file_info(int fd, int* has_signature_block, uint32_t* signature_count,
                      int* has_additional_blocks, uint32_t* additional_blocks_offset,
                      uint32_t* additional_block_count) {
  uint64_t size = 0;
  if (tav_archive_file_size(fd, &size) != 0) return -1;
  if (has_signature_block == nullptr && has_additional_blocks == nullptr) return -1;
  TavLayout layout;
  tav_read_layout(fd, size, TAV_MAX_SIGNATURES, &layout);
  uint64_t cursor = 0;
  return file_info_from_layout(layout, &cursor, has_signature_block, signature_count,
                               has_additional_blocks, additional_blocks_offset,
                               additional_block_count);
}

// The product information block of an open archive: the first additional block.
int read_product_info_block(const TavArchive* archive, ProductInfoCopy* info) {
  uint64_t cursor = 0;
  int has_additional_blocks = 0;
  uint32_t additional_blocks_offset = 0;
  uint32_t additional_block_count = 0;
  if (scan_file_info(archive, &cursor, nullptr, nullptr, &has_additional_blocks,
                     &additional_blocks_offset, &additional_block_count) != 0)
    return -1;
  if (has_additional_blocks == 0 || additional_block_count == 0) return -1;
  return parse_product_info(archive, &cursor, info);
}

int read_product_info_block(int fd, ProductInfoCopy* info) {
  TavArchivePtr archive;
  if (tav_load_buffer(fd, &archive) != 0) {
    report_message("ERROR: could not open file in read_product_info_block()");
    return -1;
  }
  return read_product_info_block(archive.get(), info);
}
