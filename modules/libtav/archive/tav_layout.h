// Reading an archive's layout from an open file: the header, the signature
// entries, the additional-block count, the index offset and size, and the
// first entry's content offset; the content area those fields make; the
// signed data as ranges of the file; the check of every index entry against
// the content area; and the walk over the additional blocks. Only those bytes
// are read, through a small window, in constant memory.
//
// The reader only reports what it met: which fields the file holds and their
// values. The operations decide what that means and word their own messages,
// except for the content-range check, whose refusal reads the same for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tav_format.h"

struct TavSignatureEntry {
  uint32_t algorithm_id;
  uint32_t length;
  uint64_t bytes_offset;  // where the signature bytes begin
};

struct TavLayout {
  uint64_t file_size = 0;
  // The file ended before file_size, or a read failed; reported (once), and
  // the fields not read are absent.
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

  // The old format: the first entry's content offset is 8. The format is
  // told only when that offset is in the file (an index with entries).
  bool old_format = false;
  // The content area [content_begin, content_end): where every entry of
  // non-zero length must lie. It runs from the end of the signature entries
  // (8 in the old format) to the index offset. The signature entries are
  // walked to the stored count for it, whatever limit the reader was given.
  // It is empty (content_begin >= content_end) when those entries do not all
  // lie in the file before the index, or when the format cannot be told.
  uint64_t content_begin = 0;
  uint64_t content_end = 0;
};

// Whether the range of an index entry lies inside the content area. An entry
// of length 0 may carry any offset.
inline bool tav_content_area_holds(const TavLayout& layout, uint32_t offset, uint32_t length) {
  return length == 0 ||
         (offset >= layout.content_begin && uint64_t{offset} + length <= layout.content_end);
}

// Reads the layout of the file open as fd, taking file_size as its length.
// At most signature_walk_limit signature entries are walked. Returns 0, or -1
// when the file cannot be read at all (reported).
int tav_read_layout(int fd, uint64_t file_size, uint32_t signature_walk_limit, TavLayout* layout);
// The same with the file's length as the file system reports it; -1 without
// a message when that cannot be told.
int tav_read_layout_of(int fd, uint32_t signature_walk_limit, TavLayout* layout);

// The signed data of a new-format archive as ranges of the file, in file
// order: the first 20 bytes (magic, index offset, archive size, signature
// count), each signature entry's algorithm ID and length, and everything from
// the end of the last entry to the end of the file. The signature bytes are
// left out. Every signature entry must have been walked and lie in the file.
struct TavSignedRange {
  enum Kind { HEADER, ALGORITHM_ID, SIGNATURE_LENGTH, DATA } kind;
  uint64_t offset;
  uint64_t length;
};
inline constexpr size_t TAV_MAX_SIGNED_RANGES = 2 + 2 * TAV_MAX_SIGNATURES;
// Fills ranges (room for TAV_MAX_SIGNED_RANGES) and returns how many, or -1
// when the layout has more than 8 signature entries or not all of them in
// the file.
int tav_signed_ranges(const TavLayout& layout, TavSignedRange* ranges);

// The walk over the index entries as their bytes stream past, in pieces of
// any size: each entry's fixed fields (content offset, length, flags), then
// its name up to the NUL. An entry is whole once its NUL has been met; a last
// entry cut short (no NUL, or fewer bytes than the fixed fields) is never
// handed on. Every reader that needs the entries' bounds without parsing the
// index for listing walks them with this.
class TavIndexEntryVisitor {
 public:
  virtual ~TavIndexEntryVisitor() = default;
  // An entry's fixed fields have been met; position is where the entry
  // begins, counted from the first byte the walk took. True to have its name
  // kept for entry().
  virtual bool wants_name(uint64_t position, uint32_t offset, uint32_t length) = 0;
  // A whole entry; name holds its name when wants_name asked for it, else it
  // is empty. True ends the walk.
  virtual bool entry(uint64_t position, uint32_t offset, uint32_t length,
                     const std::string& name) = 0;
};
class TavIndexWalk {
 public:
  explicit TavIndexWalk(TavIndexEntryVisitor& visitor) : visitor_(visitor) {}
  // Takes the next n bytes of the index; true once the visitor ended the walk.
  bool take(const unsigned char* bytes, size_t n);

 private:
  TavIndexEntryVisitor& visitor_;
  unsigned char fixed_[TAV_INDEX_ENTRY_FIXED_SIZE] = {};
  size_t fixed_taken_ = 0;
  uint64_t taken_ = 0;        // bytes taken by earlier calls
  uint64_t entry_start_ = 0;  // where the current entry begins
  bool keep_name_ = false;
  std::string name_;
};

// The content-range rule over the index of the file open as fd, whose layout
// is layout: every whole entry in the file (its three fields and a name with
// its NUL) of non-zero length must lie in the content area. Entries are read
// from the start of the index, through a fixed buffer. 0 when the rule holds,
// 1 after reporting the first entry that breaks it (tav_report_entry_outside),
// -1 when a read failed (reported).
int tav_check_content_ranges(int fd, const TavLayout& layout);
// Reports the refusal of an entry outside the content area.
void tav_report_entry_outside(const char* name);

// Whether a signature entry's bytes are all zero, as --prepare leaves a slot
// that is not signed yet: 1 empty, 0 holding a signature, -1 when the bytes
// cannot be read (not reported).
int tav_signature_is_empty(int fd, const TavSignatureEntry& signature);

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
