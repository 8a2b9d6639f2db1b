// Archive information: old or new format, signature count, where the
// additional blocks are, and the product information block. Every read is a
// bounds-checked step over the loaded buffer; the file is never changed.
#include <cstdlib>
#include <cstring>

#include "tav_archive.h"

namespace {

int read_u32(const TavArchive* archive, uint64_t* cursor, uint32_t* value) {
  unsigned char field[4];
  if (buf_read_exact(archive, field, cursor, sizeof field) != 0) return -1;
  *value = read_be32(field);
  return 0;
}

// The content offset of the first index entry; it tells the two formats apart
// and marks where the additional-blocks section would end.
int read_first_content_offset(const TavArchive* archive, uint64_t* cursor,
                              uint32_t* first_content_offset) {
  uint32_t index_offset = 0;
  *cursor = 0;
  if (buf_skip(archive, cursor, TAV_MAGIC_SIZE) != 0) return -1;
  if (read_u32(archive, cursor, &index_offset) != 0) return -1;
  *cursor = 0;
  if (buf_skip(archive, cursor, index_offset) != 0) return -1;
  if (buf_skip(archive, cursor, 4) != 0) return -1;  // index size
  return read_u32(archive, cursor, first_content_offset);
}

int read_signature_count(const TavArchive* archive, uint64_t* cursor, uint32_t* count) {
  *cursor = 0;
  if (buf_skip(archive, cursor, TAV_SIGNATURE_COUNT_POS) != 0) return -1;
  return read_u32(archive, cursor, count);
}

// Leaves the cursor just after the last signature entry.
int skip_signature_entries(const TavArchive* archive, uint64_t* cursor) {
  uint32_t count = 0;
  if (read_signature_count(archive, cursor, &count) != 0) return -1;
  if (count > TAV_MAX_SIGNATURES) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t signature_length = 0;
    if (buf_skip(archive, cursor, 4) != 0) return -1;  // algorithm ID
    if (read_u32(archive, cursor, &signature_length) != 0) return -1;
    if (buf_skip(archive, cursor, signature_length) != 0) return -1;
  }
  return 0;
}

// Owns an archive opened for one question.
struct ArchiveOwner {
  TavArchive* archive = nullptr;
  ~ArchiveOwner() {
    if (archive != nullptr) tav_dispose(archive);
  }
};

// Reads the product information block at the cursor into the two strings.
int parse_product_info(const TavArchive* archive, uint64_t* cursor, ProductInfo* info) {
  uint32_t block_size = 0;
  uint32_t block_id = 0;
  if (read_u32(archive, cursor, &block_size) != 0) return -1;
  if (block_size < TAV_BLOCK_HEADER_SIZE || block_size > PRODUCT_INFO_BLOCK_SIZE) return -1;
  if (read_u32(archive, cursor, &block_id) != 0) return -1;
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

  char* channel_copy = strdup(payload);
  char* version_copy = strdup(version);
  if (channel_copy == nullptr || version_copy == nullptr) {
    free(channel_copy);
    free(version_copy);
    return -1;
  }
  info->channel_name = channel_copy;
  info->product_version = version_copy;
  return 0;
}

}  // namespace

int scan_file_info(const TavArchive* archive, uint64_t* cursor, int* has_signature_block,
                   uint32_t* signature_count, int* has_additional_blocks,
                   uint32_t* additional_blocks_offset, uint32_t* additional_block_count) {
  if (has_signature_block == nullptr && has_additional_blocks == nullptr) return -1;
  if (signature_count != nullptr &&
      read_signature_count(archive, cursor, signature_count) != 0)
    return -1;

  uint32_t first_content_offset = 0;
  if (read_first_content_offset(archive, cursor, &first_content_offset) != 0) return -1;
  if (has_signature_block != nullptr)
    *has_signature_block = first_content_offset != TAV_OLD_FORMAT_CONTENT_POS ? 1 : 0;
  if (has_additional_blocks == nullptr) return 0;

  if (skip_signature_entries(archive, cursor) != 0) return -1;
  if (*cursor == first_content_offset) {
    *has_additional_blocks = 0;
    return 0;
  }
  *has_additional_blocks = 1;
  if (additional_block_count != nullptr) {
    if (read_u32(archive, cursor, additional_block_count) != 0) return -1;
  } else if (additional_blocks_offset != nullptr) {
    if (buf_skip(archive, cursor, 4) != 0) return -1;
  }
  if (additional_blocks_offset != nullptr) {
    if (*cursor > UINT32_MAX) return -1;
    *additional_blocks_offset = static_cast<uint32_t>(*cursor);
  }
  return 0;
}

int get_tav_file_info(const char* path, int* has_signature_block, uint32_t* signature_count,
                      int* has_additional_blocks, uint32_t* additional_blocks_offset,
                      uint32_t* additional_block_count) {
  ArchiveOwner owner;
  if (tav_open(path, &owner.archive) != 0) {
    fprintf(stderr, "ERROR: could not read file in get_tav_file_info()\n");
    return -1;
  }
  uint64_t cursor = 0;
  return scan_file_info(owner.archive, &cursor, has_signature_block, signature_count,
                        has_additional_blocks, additional_blocks_offset, additional_block_count);
}

int read_product_info_block(const char* path, ProductInfo* info) {
  ArchiveOwner owner;
  if (tav_open(path, &owner.archive) != 0) {
    fprintf(stderr, "ERROR: could not open file in read_product_info_block()\n");
    return -1;
  }
  uint64_t cursor = 0;
  int has_additional_blocks = 0;
  uint32_t additional_blocks_offset = 0;
  uint32_t additional_block_count = 0;
  if (scan_file_info(owner.archive, &cursor, nullptr, nullptr, &has_additional_blocks,
                     &additional_blocks_offset, &additional_block_count) != 0)
    return -1;
  if (has_additional_blocks == 0 || additional_block_count == 0) return -1;
  return parse_product_info(owner.archive, &cursor, info);
}
