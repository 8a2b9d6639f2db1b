// Moving one signature out of an archive as base64 text, and putting one back.
// This is the offline-signing road: a signature exported here can be made again
// on another host and imported in place of the original. Neither direction
// checks a signature cryptographically. An archive of the old format has no
// signature block and is refused by both; otherwise the four bytes at offset
// 16 are taken as the signature count.
//
// The base64 conversion needs no certificate database and no NSS start-up.
#include <sys/types.h>  // off_t for fseeko/ftello

#include <cstdint>  // SIZE_MAX
#include <cstdio>
#include <cstring>
#include <memory>

#include <base64.h>  // BTOA_DataToAscii, ATOB_AsciiToData

#include "nss_owners.h"  // NssText, NssBytes
#include "regular_file.h"  // is_standard_input, open_regular_stream
#include "diagnostics.h"
#include "signing_internal.h"
#include "tav_format.h"
#include "tav_layout.h"
#include "output_guard.h"  // FilePtr, MallocPtr, OutputGuard

namespace {

int fail(const char* message) {
  report_message(message);
  return -1;
}

// Measures a stream by seeking to its end, then leaves it at offset back_to.
int measure_stream(FILE* file, uint64_t* size, off_t back_to, const char* end_message,
                   const char* back_message) {
  off_t end = -1;
  if (fseeko(file, 0, SEEK_END) == 0) end = ftello(file);
  if (end < 0) return fail(end_message);
  *size = static_cast<uint64_t>(end);
  if (fseeko(file, back_to, SEEK_SET) != 0) return fail(back_message);
  return 0;
}

// Bytes left in a stream of known size from its current position (0 when the
// position cannot be told or lies past the end).
uint64_t bytes_left(FILE* file, uint64_t size) {
  off_t position = ftello(file);
  if (position < 0 || static_cast<uint64_t>(position) > size) return 0;
  return size - static_cast<uint64_t>(position);
}

// An old-format archive (its first entry's content at offset 8) has no
// signatures: its bytes after the header are contents. Refused, with what
// was to be done ("export", "import"), before anything is written. An
// archive whose format cannot be told (no index entries) is taken as it is.
int refuse_old_format(const TavLayout& layout, const char* operation) {
  if (!layout.old_format) return 0;
  report_error("ERROR: The TAV file is in the old format so has no signature to %s.",
               operation);
  return -1;
}

// ---- Export ----

// Finds entry `index` with the layout reader and returns a copy of its bytes.
// Every entry up to it must lie inside the file; its length is checked
// against the bytes really there before anything is allocated.
int read_signature_at(FILE* source, uint32_t index, MallocPtr<unsigned char>* signature,
                      uint32_t* signature_length) {
  TavLayout layout;
  uint32_t walk_limit = index == UINT32_MAX ? index : index + 1;
  if (tav_read_layout_of(fileno(source), walk_limit, &layout) != 0)
    return fail("ERROR: could not seek to signature block");
  if (refuse_old_format(layout, "export") != 0) return -1;
  if (!layout.has_signature_count) return fail("ERROR: could not read signature count");
  if (index >= layout.signature_count) return fail("ERROR: Signature index was out of range");
  // The first entry up to `index` that is cut short decides the message.
  if (layout.first_overflowing_signature != TavLayout::NONE) return fail("ERROR: could not read signature");
  if (layout.signatures_walked <= index) return fail("ERROR: could not read signature length");
  const TavSignatureEntry& entry = layout.last_signature;
  // malloc(0) may return null; a zero-length signature still gets a buffer.
  signature->reset(static_cast<unsigned char*>(malloc(entry.length == 0 ? 1 : entry.length)));
  if (*signature == nullptr || fseeko(source, static_cast<off_t>(entry.bytes_offset), SEEK_SET) != 0 ||
      (entry.length != 0 && fread(signature->get(), entry.length, 1, source) != 1))
    return fail("ERROR: could not read signature");
  *signature_length = entry.length;
  return 0;
}

// ---- Import ----

// Reads the whole base64 file as one NUL-terminated text and decodes it.
int read_and_decode(FILE* file, NssBytes* decoded, unsigned int* decoded_length) {
  uint64_t size = 0;
  if (measure_stream(file, &size, 0, "ERROR: Could not seek to end of sig file.",
                     "ERROR: Could not seek to start of sig file.") != 0)
    return -1;
  const char* read_message = "ERROR: Could read b64 sig file.";
  if (size == 0 || size >= SIZE_MAX) return fail(read_message);
  MallocPtr<char> text(static_cast<char*>(malloc(static_cast<size_t>(size) + 1)));
  if (text == nullptr || fread(text.get(), static_cast<size_t>(size), 1, file) != 1)
    return fail(read_message);
  text.get()[size] = '\0';
  decoded->reset(ATOB_AsciiToData(text.get(), decoded_length));
  if (*decoded == nullptr) return fail("ERROR: could not obtain base64 decoded data");
  return 0;
}

// The layout reader checks the signature block before anything is copied: a
// count out of range, an entry cut short, or a replacement of the wrong
// length fails here, with the message of the field the file cannot supply.
int check_signature_block(const TavLayout& layout, uint32_t index, unsigned int decoded_length) {
  if (!layout.has_signature_count) {
    return fail(layout.file_size < TAV_SIGNATURE_COUNT_POS
                    ? "ERROR: Could not read signature block offset"
                    : "ERROR: Could not read signature count");
  }
  if (layout.signature_count > TAV_MAX_SIGNATURES)
    return fail("ERROR: Signature count was out of range");
  if (index >= layout.signature_count) return fail("ERROR: Signature index was out of range");
  for (uint32_t k = 0; k < layout.signature_count; ++k) {
    if (k >= layout.signatures_walked) {
      // The walk stopped at this entry's header: it ends inside the file.
      uint64_t left = layout.file_size - layout.signature_block_end;
      return fail(left < 4 ? "ERROR: Could not read sig algorithm ID"
                           : "ERROR: Could not read sig length");
    }
    if (k == index && layout.signatures[k].length != decoded_length)
      return fail("ERROR: Signature length must be the same");
    if (k == layout.first_overflowing_signature) return fail("ERROR: Could not read signature");
  }
  return 0;
}

// Copies the archive to the target with the signature at `index` replaced,
// field by field as the layout reader found the signature block (layout, of
// source_size bytes), so a failed write names the field it was in.
int copy_with_signature(FILE* source, FILE* target, const TavLayout& layout, uint32_t index,
                        uint64_t source_size, const unsigned char* decoded,
                        unsigned int decoded_length) {
  if (layout.read_failed) return -1;  // reported by the reader
  if (check_signature_block(layout, index, decoded_length) != 0) return -1;
  // The output keeps every content offset: an entry outside the content area
  // (into a signature slot) would stay there.
  if (tav_check_content_ranges(fileno(source), layout) != 0) return -1;

  unsigned char buffer[BLOCK_SIZE];
  if (copy_plain(source, target, buffer, TAV_SIGNATURE_COUNT_POS, "signature block offset") != 0 ||
      copy_plain(source, target, buffer, 4, "signature count") != 0)
    return -1;
  for (uint32_t k = 0; k < layout.signature_count; ++k) {
    if (copy_plain(source, target, buffer, 4, "sig algorithm ID") != 0 ||
        copy_plain(source, target, buffer, 4, "sig length") != 0)
      return -1;
    uint32_t length = layout.signatures[k].length;
    if (k != index) {
      if (copy_pieces(source, target, length, nullptr, {"signature", "signature"}) != 0)
        return -1;
      continue;
    }
    // The old bytes are skipped, and the decoded ones take their place.
    if (fseeko(source, static_cast<off_t>(length), SEEK_CUR) != 0)
      return fail("ERROR: Could not read signature");
    if (length != 0 && fwrite(decoded, length, 1, target) != 1)
      return fail("ERROR: Could not write signature");
  }
  // Everything after the signature block, bytes after the index included.
  return copy_plain_region(source, target, bytes_left(source, source_size),
                           {"content block", "left over content block"});
}

}  // namespace

int write_base64(FILE* target, const unsigned char* bytes, uint32_t length) {
  NssText text(BTOA_DataToAscii(bytes, length));
  if (text == nullptr) return fail("ERROR: could not obtain base64 encoded data");
  size_t text_length = strlen(text.get());
  if (text_length != 0 && fwrite(text.get(), text_length, 1, target) != 1)
    return fail("ERROR: Could not write base64 encoded string");
  return 0;
}

int tav_export_signature(const char* source_path, int index, const char* signature_path) {
  if (source_path == nullptr || signature_path == nullptr)
    return fail("ERROR: Invalid parameter passed in.");
  StreamWriter writer;
  if (writer.open_source(source_path) != 0 || writer.open_target(signature_path) != 0)
    return -1;
  MallocPtr<unsigned char> signature;
  uint32_t signature_length = 0;
  if (read_signature_at(writer.source(), static_cast<uint32_t>(index), &signature,
                        &signature_length) != 0 ||
      write_base64(writer.target(), signature.get(), signature_length) != 0)
    return -1;
  return writer.commit();
}

int tav_insert_signature(const char* source_path, int index, const char* signature_path,
                         const char* target_path) {
  return tav_insert_signature_checked(source_path, index, signature_path, target_path, nullptr,
                                      nullptr);
}

int tav_insert_signature_checked(const char* source_path, int index, const char* signature_path,
                                 const char* target_path, TavSignatureCheck check, void* user) {
  if (source_path == nullptr || signature_path == nullptr || target_path == nullptr)
    return fail("ERROR: Invalid parameter passed in.");
  StreamWriter writer;
  if (writer.open_source(source_path) != 0) return -1;
  // What is checked must be what is copied: both read one private copy of the
  // source, which nothing else can change.
  if (check != nullptr && writer.use_private_copy() != 0) return -1;
  // "-": the text comes from standard input (a pipe is copied first, since
  // the text is measured before it is read).
  bool refused = false;
  FilePtr signature_file(is_standard_input(signature_path)
                             ? open_regular_stream(signature_path, &refused)
                             : fopen(signature_path, "rb"));
  if (refused) return -1;
  if (signature_file == nullptr) {
    report_error("ERROR: could not open sig file: %s",
                 signature_path);
    return -1;
  }
  if (writer.open_target(target_path, "could not open dest file", false, signature_path) != 0)
    return -1;
  FILE* source = writer.source();
  uint64_t source_size = 0;
  if (measure_stream(source, &source_size, 0, "ERROR: Could not seek to end of src file.",
                     "ERROR: Could not seek to start of src file.") != 0)
    return -1;
  // The layout is read once, for the refusals and the copy. An old-format
  // source is refused before the signature is decoded or checked, and
  // nothing written.
  TavLayout source_layout;
  tav_read_layout(fileno(source), source_size, TAV_MAX_SIGNATURES, &source_layout);
  if (refuse_old_format(source_layout, "import") != 0) return -1;

  NssBytes decoded;
  unsigned int decoded_length = 0;
  if (read_and_decode(signature_file.get(), &decoded, &decoded_length) != 0) return -1;
  if (check != nullptr) {
    if (check(source, static_cast<uint32_t>(index), decoded.get(), decoded_length, user) != 0)
      return -1;
    rewind(source);
  }
  if (copy_with_signature(source, writer.target(), source_layout, static_cast<uint32_t>(index),
                          source_size, decoded.get(), decoded_length) != 0)
    return -1;
  return writer.commit();
}
