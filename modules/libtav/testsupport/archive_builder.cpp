/*
 * Builds TAV archive bytes for tests from a FixtureArchive. lay_out appends the header,
 * signatures, additional blocks, padding, entry contents and index to a Layout, leaving entry
 * holes unwritten. Once the final size is known, it fills in the index offset and archive size
 * fields. bytes() flattens the layout into one string with zeros in the gaps, and write_sparse
 * writes only the nonzero pages of it. The big-endian helpers and FieldPatcher then overwrite
 * single fields of finished bytes, with each write bounds-checked first.
 */
#include "archive_builder.h"

#include <fcntl.h>   // open
#include <unistd.h>  // pwrite, ftruncate, close

#include <algorithm>
#include <stdexcept>

namespace tavtest {

namespace {

// write_sparse splits pieces at multiples of this, so an all-zero chunk is a whole page or the
// part of one that a piece covers.
constexpr size_t kPage = 4096;

void check_field(const std::string& bytes, size_t pos, size_t size) {
  // pos is checked before the subtraction, so pos + size cannot overflow; for 10 bytes, pos 8 and
  // size 4, 4 > 2 throws.
  if (pos > bytes.size() || size > bytes.size() - pos)
    throw std::out_of_range("field at " + std::to_string(pos) + " is outside the " +
                            std::to_string(bytes.size()) + " bytes");
}

void set_field(std::string& bytes, size_t pos, const std::string& field) {
  check_field(bytes, pos, field.size());
  // The replacement has the field's own length, so the string's size never changes.
  bytes.replace(pos, field.size(), field);
}

// The archive as pieces of bytes at their positions; what lies between them
// (entry holes) is zeros.
struct Layout {
  struct Piece {
    uint64_t at;
    std::string bytes;
  };
  std::vector<Piece> pieces;
  uint64_t size = 0;

  // Consecutive appends grow one piece; after skip() the last piece no longer ends at size, so the
  // next append starts a new piece there.
  void append(const std::string& bytes) {
    if (!pieces.empty() && pieces.back().at + pieces.back().bytes.size() == size)
      pieces.back().bytes += bytes;
    else
      pieces.push_back({size, bytes});
    size += bytes.size();
  }
  // Skipped bytes belong to no piece, so set() cannot reach them and both outputs leave them zero.
  void skip(uint64_t zeros) { size += zeros; }
  // Sets a field inside what has been appended.
  void set(uint64_t at, const std::string& field) {
    // The whole field must lie in the one piece holding its first byte, or set_field throws.
    for (Piece& piece : pieces) {
      if (at >= piece.at && at - piece.at < piece.bytes.size()) {
        set_field(piece.bytes, static_cast<size_t>(at - piece.at), field);
        return;
      }
    }
    throw std::out_of_range("no bytes at " + std::to_string(at));
  }
};

std::string be32(uint32_t v) {
  std::string field;
  put_be32(field, v);
  return field;
}

std::string be64(uint64_t v) {
  std::string field;
  put_be64(field, v);
  return field;
}

// New format: "TAV1", index offset at 4, archive size at 8, signature count at 16, signatures,
// then the optional block section. The old format keeps only the magic and index offset, so
// contents start at byte 8.
Layout lay_out(const FixtureArchive& a) {
  Layout out;
  out.append("TAV1");
  out.append(be32(0));  // index offset, set below
  if (!a.old_format) {
    out.append(be64(0));  // archive size, set below
    // An override lets the count disagree with the number of signature records actually written.
    out.append(be32(a.signature_count.value_or(static_cast<uint32_t>(a.signatures.size()))));
    for (const FixtureSignature& s : a.signatures) {
      out.append(be32(s.algorithm_id));
      out.append(be32(s.length.value_or(static_cast<uint32_t>(s.bytes.size()))));
      out.append(s.bytes);
    }
    std::vector<std::string> blocks;
    if (a.product_info) blocks.push_back(product_info_block(a.product_info->first, a.product_info->second));
    blocks.insert(blocks.end(), a.blocks.begin(), a.blocks.end());
    // With block_count set and no blocks, only the count field is written.
    if (!blocks.empty() || a.block_count) {
      out.append(be32(a.block_count.value_or(static_cast<uint32_t>(blocks.size()))));
      for (const std::string& block : blocks) out.append(block);
    }
  }
  if (a.content_start) {
    // The padding is appended as real zero bytes, not skipped; content_start equal to the header
    // size adds nothing.
    if (*a.content_start < out.size) throw std::invalid_argument("content_start inside the header");
    out.append(std::string(static_cast<size_t>(*a.content_start - out.size), '\0'));
  }

  std::string index;
  for (const FixtureEntry& e : a.entries) {
    // This is the default index offset of the entry, cast to 32 bits. A hole counts in the default
    // length: content "hi" with hole 10 gives 12.
    uint64_t at = out.size;
    out.append(e.content);
    out.skip(e.hole);
    index += index_entry_bytes(e.offset.value_or(static_cast<uint32_t>(at)),
                               e.length.value_or(static_cast<uint32_t>(e.content.size() + e.hole)),
                               e.flags, e.name);
  }
  // The tail joins the index before its size is taken, so the size field counts it.
  index += a.index_tail;

  // Recorded even without an index, so the default offset then points at after_index or the end of
  // the file.
  uint64_t index_at = out.size;
  if (a.with_index) {
    out.append(be32(static_cast<uint32_t>(index.size())));
    out.append(index);
  }
  out.append(a.after_index);
  // These fields are filled last because their values depend on the finished layout; bytes 4..16
  // always lie in the first piece.
  out.set(4, be32(a.index_offset.value_or(static_cast<uint32_t>(index_at))));
  // The default archive size counts holes and after_index.
  if (!a.old_format) out.set(8, be64(a.archive_size.value_or(out.size)));
  return out;
}

bool all_zero(const char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != '\0') return false;
  return true;
}

}  // namespace

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_be64(std::string& out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out, static_cast<uint32_t>(v));
}

uint32_t get_be32(const std::string& bytes, size_t pos) {
  uint32_t v = 0;
  // at() makes a read past the end throw std::out_of_range.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(pos + i));
  return v;
}

uint64_t get_be64(const std::string& bytes, size_t pos) {
  // High word at pos, low word at pos + 4.
  return (uint64_t{get_be32(bytes, pos)} << 32) | get_be32(bytes, pos + 4);
}

FixtureEntry index_only_entry(uint32_t offset, uint32_t length, uint32_t flags,
                              const std::string& name) {
  // The content stays empty and hole stays 0, so nothing is laid out and the index carries only
  // the given fields.
  FixtureEntry entry{name, "", flags};
  entry.offset = offset;
  entry.length = length;
  return entry;
}

// 12 bytes of fields, then the name and NUL: name "a" gives 14 bytes.
std::string index_entry_bytes(uint32_t offset, uint32_t length, uint32_t flags,
                              const std::string& name) {
  std::string out;
  put_be32(out, offset);
  put_be32(out, length);
  put_be32(out, flags);
  out += name;
  out.push_back('\0');
  return out;
}

// The size field is taken as given, not computed from the payload.
std::string raw_block(uint32_t size, uint32_t id, const std::string& payload) {
  std::string block;
  put_be32(block, size);
  put_be32(block, id);
  return block + payload;
}

std::string archive_with_blocks(uint32_t count, const std::vector<std::string>& blocks) {
  FixtureArchive archive;
  // The size field is written as 0 instead of the file's length.
  archive.archive_size = 0;
  archive.block_count = count;
  archive.blocks = blocks;
  archive.entries = {{"a", "hi", 0644}};
  return archive.bytes();
}

std::string product_info_block(const std::string& channel, const std::string& version) {
  // Channel, NUL, version, NUL, then zeros up to 96 bytes; longer text is cut at 96. 96 plus the
  // 8-byte header gives 104.
  std::string payload = channel + '\0' + version + '\0';
  payload.resize(96, '\0');
  return raw_block(104, 1, payload);
}

std::string FixtureArchive::bytes() const {
  Layout layout = lay_out(*this);
  // Starting from all zeros leaves holes and skipped ranges zero.
  std::string out(static_cast<size_t>(layout.size), '\0');
  for (const Layout::Piece& piece : layout.pieces)
    out.replace(static_cast<size_t>(piece.at), piece.bytes.size(), piece.bytes);
  return out;
}

void FixtureArchive::write_sparse(const std::string& path) const {
  Layout layout = lay_out(*this);
  // ftruncate gives the file its full length even when trailing pages are never written.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  bool ok = ftruncate(fd, static_cast<off_t>(layout.size)) == 0;
  // Page by page, so that pages of zeros stay holes.
  for (const Layout::Piece& piece : layout.pieces) {
    uint64_t at = piece.at;
    size_t done = 0;
    while (ok && done < piece.bytes.size()) {
      // A chunk ends at the next page boundary: a piece at 4000 with 200 bytes goes out as 96
      // bytes, then 104.
      size_t n = std::min(piece.bytes.size() - done, static_cast<size_t>(kPage - at % kPage));
      const char* bytes = piece.bytes.data() + done;
      if (!all_zero(bytes, n))
        ok = pwrite(fd, bytes, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
      at += n;
      done += n;
    }
  }
  // close runs even after a failed ftruncate or write, then either failure throws.
  if (close(fd) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

FieldPatcher& FieldPatcher::be32(size_t pos, uint32_t value) {
  set_field(bytes_, pos, tavtest::be32(value));
  return *this;
}

FieldPatcher& FieldPatcher::be64(size_t pos, uint64_t value) {
  set_field(bytes_, pos, tavtest::be64(value));
  return *this;
}

// The index offset is read from the current bytes, so calling index_offset() first makes this
// follow the new offset.
FieldPatcher& FieldPatcher::index_size(uint32_t value) { return be32(get_be32(bytes_, 4), value); }

FieldPatcher& FieldPatcher::first_entry(EntryField field, uint32_t value) {
  // Entries start after the 4-byte index size, with field k at offset + 4 + 4k: index at 100,
  // flags is at 112.
  return be32(get_be32(bytes_, 4) + 4 + 4 * static_cast<size_t>(field), value);
}

}  // namespace tavtest
