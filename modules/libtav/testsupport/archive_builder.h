// The tests' own writer of TAV archives, and a patcher for single fields.
//
// It is written from the byte layout alone and uses none of tav's code, so
// that archives tav creates, signs or strips can be checked against it byte
// for byte. Besides well-formed archives it builds the malformed ones the
// tests need: header fields that lie, signature lengths that do not match
// their bytes, raw additional blocks, index entries that point anywhere,
// bytes inside and after the index, and contents left as holes in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavtest {

// Big-endian fields.
void put_be32(std::string& out, uint32_t v);
void put_be64(std::string& out, uint64_t v);
uint32_t get_be32(const std::string& bytes, size_t pos);
uint64_t get_be64(const std::string& bytes, size_t pos);

struct FixtureEntry {
  std::string name;
  std::string content;
  uint32_t flags = 0644;
  // Index fields written instead of where the content was laid out and its
  // length. An entry with no content and both fields set is an index entry
  // that points anywhere.
  std::optional<uint32_t> offset = std::nullopt;
  std::optional<uint32_t> length = std::nullopt;
  // Content of this many zero bytes, after content, that write_sparse()
  // leaves as a hole: archives near the size limit cost no disk.
  uint64_t hole = 0;
};

// An index entry with the given fields and no content laid out for it.
FixtureEntry index_only_entry(uint32_t offset, uint32_t length, uint32_t flags,
                              const std::string& name);

// One index entry as it is stored: offset, length, flags, name, NUL.
std::string index_entry_bytes(uint32_t offset, uint32_t length, uint32_t flags,
                              const std::string& name);

struct FixtureSignature {
  uint32_t algorithm_id = 2;
  std::string bytes;
  std::optional<uint32_t> length = std::nullopt;  // length field; none: bytes.size()
};

// An additional block: size field, block ID, payload. The size counts the
// 8-byte header and need not match the payload.
std::string raw_block(uint32_t size, uint32_t id, const std::string& payload);

// The 104-byte product information block for channel and version.
std::string product_info_block(const std::string& channel, const std::string& version);

// A new-format archive without signatures whose additional-blocks section is
// count followed by the raw blocks, then one entry "a" with content "hi". Its
// archive size field is left 0.
std::string archive_with_blocks(uint32_t count, const std::vector<std::string>& blocks);

// An archive, from its parts. By default every field is what the parts make
// it: new format, the signatures, an additional-block section when there is
// product information or a block, contents back to back in entry order, and
// the index listing the entries in that order.
struct FixtureArchive {
  bool old_format = false;  // "TAV1", index offset, contents from byte 8, index

  // Header fields written instead of the computed ones.
  std::optional<uint32_t> index_offset;
  std::optional<uint64_t> archive_size;     // computed: the whole file
  std::optional<uint32_t> signature_count;  // computed: signatures.size()

  std::vector<FixtureSignature> signatures;

  // The additional-block section: the product information block first (when
  // set), then the raw blocks. block_count is written instead of the number of
  // blocks; set alone, it makes a section of no blocks.
  std::optional<std::pair<std::string, std::string>> product_info;  // channel, version
  std::vector<std::string> blocks;
  std::optional<uint32_t> block_count;

  // Where the contents begin; none: right after the blocks. The bytes before
  // it are zeros.
  std::optional<uint32_t> content_start;
  std::vector<FixtureEntry> entries;

  std::string index_tail;  // raw bytes at the end of the index, counted by its size
  bool with_index = true;  // false: the file ends where the index would begin
  std::string after_index;  // bytes after the index, counted by the archive size

  std::string bytes() const;
  // Writes the archive to path, leaving holes for entry holes and for every
  // 4096-byte page of zeros.
  void write_sparse(const std::string& path) const;
};

// Sets big-endian fields in an archive's bytes; each position must lie inside
// them. patch(bytes).signature_count(9).archive_size(0).bytes()
class FieldPatcher {
 public:
  explicit FieldPatcher(std::string bytes) : bytes_(std::move(bytes)) {}

  FieldPatcher& be32(size_t pos, uint32_t value);
  FieldPatcher& be64(size_t pos, uint64_t value);
  FieldPatcher& index_offset(uint32_t value) { return be32(4, value); }
  FieldPatcher& archive_size(uint64_t value) { return be64(8, value); }
  FieldPatcher& signature_count(uint32_t value) { return be32(16, value); }
  // The index size field, found through the index offset.
  FieldPatcher& index_size(uint32_t value);
  // A fixed field of the first index entry.
  enum class EntryField { offset = 0, length = 1, flags = 2 };
  FieldPatcher& first_entry(EntryField field, uint32_t value);

  const std::string& bytes() const { return bytes_; }
  operator std::string() const { return bytes_; }

 private:
  std::string bytes_;
};

inline FieldPatcher patch(std::string bytes) { return FieldPatcher(std::move(bytes)); }

}  // namespace tavtest
