// The TAV byte layout: field offsets, sizes and limits, and big-endian helpers.
//
// New format (every archive this tool creates):
//
//   0   "TAV1"                                magic
//   4   u32 index offset                      offset of the index size field
//   8   u64 archive size                      length of the whole file
//   16  u32 signature count                   0..8
//   20  signature entries, back to back:      u32 algorithm ID (2), u32 length, bytes
//   A   u32 additional-block count            (section may be absent)
//   A+4 additional blocks:                    u32 block size (whole block), u32 block ID, payload
//   C   content area                          file contents back to back
//   I   u32 index size                        I = index offset
//   I+4 index entries:                        u32 content offset, u32 content length,
//                                             u32 flags (mode & 0777), name, NUL
//
// Old format: "TAV1", u32 index offset, contents from offset 8, index.
// An archive is of the new format exactly when its first index entry's content
// offset is not 8.
//
// All integers are big-endian and are read and written byte by byte, never by
// copying a struct.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char TAV_MAGIC[4] = {'T', 'A', 'V', '1'};
inline constexpr uint32_t TAV_MAGIC_SIZE = 4;
inline constexpr uint32_t TAV_INDEX_OFFSET_POS = 4;
inline constexpr uint32_t TAV_ARCHIVE_SIZE_POS = 8;
inline constexpr uint32_t TAV_SIGNATURE_COUNT_POS = 16;
inline constexpr uint32_t TAV_SIGNATURE_ENTRIES_POS = 20;
// Where the contents of an old-format archive begin.
inline constexpr uint32_t TAV_OLD_FORMAT_CONTENT_POS = 8;
// Bytes an old-format header lacks: the archive size and the signature count.
inline constexpr uint32_t TAV_OLD_FORMAT_GROWTH = 12;

inline constexpr uint32_t TAV_SIGNATURE_ENTRY_HEADER = 8;  // algorithm ID + length
inline constexpr uint32_t TAV_MAX_SIGNATURES = 8;
inline constexpr uint32_t TAV_SIGNATURE_ALGORITHM_RSA_SHA384 = 2;

inline constexpr uint32_t TAV_BLOCK_HEADER_SIZE = 8;  // block size + block ID
inline constexpr uint32_t PRODUCT_INFO_BLOCK_ID = 1;
inline constexpr uint32_t PRODUCT_INFO_BLOCK_SIZE = 104;
inline constexpr size_t MAX_CHANNEL_NAME_LENGTH = 63;
inline constexpr size_t MAX_PRODUCT_VERSION_LENGTH = 31;

// magic, index offset, archive size, signature count, additional-block count
inline constexpr uint32_t TAV_CREATED_HEADER_SIZE = 24;

inline constexpr uint32_t TAV_INDEX_ENTRY_FIXED_SIZE = 12;  // offset, length, flags
inline constexpr uint32_t TAV_INDEX_ENTRY_MIN_SIZE = 13;    // fixed fields + NUL

inline constexpr uint64_t TAV_MAX_SIZE = 524288000;  // 0x1F400000, 500 MiB
inline constexpr unsigned TAV_BUCKET_COUNT = 256;
// Piece size of every streamed copy and of the data fed to signing and verify contexts.
inline constexpr uint32_t BLOCK_SIZE = 4096;

inline uint32_t read_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t read_be64(const unsigned char* p) {
  return (uint64_t{read_be32(p)} << 32) | read_be32(p + 4);
}

inline void write_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline void write_be64(unsigned char* p, uint64_t v) {
  write_be32(p, static_cast<uint32_t>(v >> 32));
  write_be32(p + 4, static_cast<uint32_t>(v));
}
