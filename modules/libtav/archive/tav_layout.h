// Reading an archive's layout from an open file: the header, the signature
// entries, the additional-block count, the index offset and size, and the
// first entry's content offset; and the walk over the additional blocks.
// Only those bytes are read, through a small window, in constant memory.
//
// The reader only reports what it met: which fields the file holds and their
// values. The operations decide what that means and word their own messages.
#pragma once

#include <cstdint>

#include "tav_format.h"

struct TavSignatureEntry {
  uint32_t algorithm_id;
  uint32_t length;
  uint64_t bytes_offset;  // where the signature bytes begin
};

struct TavLayout {
  uint64_t file_size = 0;
  // The file ended before file_size, or a read failed; reported on standard
  // error, and the fields not read are absent.
  bool read_failed = false;

  // Each field is present when the file holds all of its bytes.
  bool has_index_offset = false;  // at 4
  uint32_t index_offset = 0;
  bool has_archive_size = false;  // at 8
  uint64_t archive_size = 0;
  bool has_signature_count = false;  // at 16
  uint32_t signature_count = 0;
  bool has_index_size = false;  // at the index offset
  uint32_t index_size = 0;
  bool has_first_content_offset = false;  // the first index entry's content offset
  uint32_t first_content_offset = 0;

  // The signature entries from offset 20, walked in order while the file holds
  // each entry's algorithm ID and length, up to the stored count or the limit
  // given to the reader, whichever is smaller.
  uint32_t signatures_walked = 0;
  // The first walked entry whose bytes run past the end of the file; NONE when
  // every walked entry fits.
  static constexpr uint32_t NONE = UINT32_MAX;
  uint32_t first_overflowing_signature = NONE;
  TavSignatureEntry signatures[TAV_MAX_SIGNATURES] = {};  // the first ones walked
  TavSignatureEntry last_signature = {};                  // the last one walked
  // Just after the last walked entry (after its bytes, which may lie past the
  // end of the file); 20 when none was walked.
  uint64_t signature_block_end = TAV_SIGNATURE_ENTRIES_POS;

  // The four bytes at signature_block_end, when every entry up to the stored
  // count was walked and fits: the additional-block count, if the archive has
  // that section.
  bool has_additional_block_count = false;
  uint32_t additional_block_count = 0;
};

// Reads the layout of the file open as fd, taking file_size as its length.
// At most signature_walk_limit signature entries are walked. Returns 0, or -1
// when the file cannot be read at all (reported).
int tav_read_layout(int fd, uint64_t file_size, uint32_t signature_walk_limit, TavLayout* layout);
// The same with the file's length as the file system reports it; -1 without
// a message when that cannot be told.
int tav_read_layout_of(int fd, uint32_t signature_walk_limit, TavLayout* layout);

// The walk over the additional blocks, from the first block for at most
// block_count blocks, until a block with the wanted ID.
struct TavBlockSearch {
  enum Outcome {
    FOUND,        // block_offset, block_size: the first block with the ID
    NOT_FOUND,    // every counted block was walked
    HEADER_CUT,   // the size and ID of the block at block_offset are not in the file
    BLOCK_SHORT,  // the block at block_offset claims block_size < 8 bytes
    READ_FAILED,  // reported
  } outcome = NOT_FOUND;
  uint64_t block_offset = 0;
  uint32_t block_size = 0;
};

void tav_find_block(int fd, uint64_t file_size, uint64_t first_block, uint32_t block_count,
                    uint32_t block_id, TavBlockSearch* search);
