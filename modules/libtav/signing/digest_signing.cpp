// Signing that moves 48 bytes instead of the archive. --prepare writes an
// archive whose signature block has one zeroed slot per key size, laid out
// exactly as signing lays out keys of those sizes; once that layout is fixed,
// the signed data (the whole file except the signature bytes) is final, so
// --digest can print its SHA-384 digest, --sign-digest can sign that digest on
// a host that never sees the archive, and -I puts each signature in its slot.
// PKCS #1 v1.5 is deterministic: the result is byte for byte what -s makes.
#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat, stat
#include <unistd.h>    // read, close

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cryptohi.h>  // SGN_Digest
#include <secoid.h>   // SEC_OID_SHA384

#include "file_copy.h"     // read_file_at
#include "regular_file.h"  // open_regular_stream
#include "signed_digest.h"
#include "diagnostics.h"
#include "signing_internal.h"
#include "tav_archive.h"
#include "tav_format.h"
#include "tav_layout.h"
#include "output_guard.h"

namespace {

constexpr unsigned MIN_SLOT_BITS = 2048;
constexpr unsigned MAX_SLOT_BITS = 16384;  // the longest signature verification accepts
constexpr size_t DIGEST_HEX_LENGTH = 2 * SHA384_DIGEST_LENGTH;
// A digest file is 96 hex digits with some white space around them; anything
// much longer is not one, and is not read further.
constexpr size_t MAX_DIGEST_FILE_SIZE = 4096;

int fail(const char* message) {
  report_message(message);
  return -1;
}

// "2048,3072,4096": 1 to 8 sizes, each 2048 to 16384 bits in steps of 8,
// written as plain decimal digits.
int parse_slot_sizes(const char* list, uint32_t* lengths, int* count) {
  *count = 0;
  const char* p = list;
  for (;;) {
    const char* start = p;
    unsigned long bits = 0;
    while (*p >= '0' && *p <= '9' && p - start < 6) bits = bits * 10 + static_cast<unsigned>(*p++ - '0');
    bool is_number = p > start && (*p == ',' || *p == '\0');
    if (!is_number || bits < MIN_SLOT_BITS || bits > MAX_SLOT_BITS || bits % 8 != 0) {
      report_error(
          "ERROR: --prepare: not a key size: %s (sizes are 2048 to 16384 bits, in steps of 8, "
          "separated by commas)",
          list);
      return -1;
    }
    if (*count == static_cast<int>(TAV_MAX_SIGNATURES)) {
      report_error("ERROR: --prepare: at most %u signature slots: %s", TAV_MAX_SIGNATURES,
                   list);
      return -1;
    }
    lengths[(*count)++] = static_cast<uint32_t>(bits / 8);
    if (*p == '\0') return 0;
    ++p;  // the comma
  }
}

// Opens path for reading; it must be a regular file, so that nothing blocks
// on a FIFO or reads a device without end.
int open_regular(const char* path, UniqueFd* fd, uint64_t* size) {
  fd->reset(open_regular_file(path, O_RDONLY));
  if (fd->get() == NOT_A_REGULAR_FILE) return -1;  // refused with its message
  struct stat status;
  if (fd->get() < 0 || fstat(fd->get(), &status) != 0) {
    report_error("ERROR: could not open source file: %s: %s", path, strerror(errno));
    fd->reset();
    return -1;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return 0;
}

// The archive must be in the new format with 1 to 8 signature slots of
// algorithm 2, each inside the file, and every entry in the content area.
int check_slots(int fd, const char* path, TavLayout* layout) {
  SourceLayout source;
  if (read_source_layout(fd, TAV_MAX_SIGNATURES, &source) != 0) {
    report_error("ERROR: could not determine if TAV is old or new: %s", path);
    return -1;
  }
  *layout = source.found;
  if (!source.new_format) {
    report_error("ERROR: %s is in the old format and has no signature slots: run --prepare first",
                 path);
    return -1;
  }
  if (!layout->has_signature_count) {
    report_error("ERROR: could not read the signature count of %s",
                 path);
    return -1;
  }
  if (layout->signature_count == 0) {
    report_error("ERROR: %s has no signature slots: run --prepare first",
                 path);
    return -1;
  }
  if (layout->signature_count > TAV_MAX_SIGNATURES) {
    report_error("ERROR: At most %u signatures can be specified: %s has %u",
                 TAV_MAX_SIGNATURES, path, layout->signature_count);
    return -1;
  }
  if (layout->signatures_walked != layout->signature_count ||
      layout->first_overflowing_signature != TavLayout::NONE) {
    report_error("ERROR: the signature block of %s ends past the end of the file",
                 path);
    return -1;
  }
  for (uint32_t i = 0; i < layout->signature_count; ++i) {
    if (layout->signatures[i].algorithm_id != TAV_SIGNATURE_ALGORITHM_RSA_SHA384) {
      report_error("ERROR: Unknown signature algorithm ID in slot %u of %s", i,
                   path);
      return -1;
    }
  }
  // A digest is only worth signing for an archive that readers accept.
  if (layout->read_failed || tav_check_content_ranges(fd, *layout) != 0) return -1;
  return 0;
}

// Reads of this size keep the system calls few against the hashing.
constexpr size_t HASH_PIECE_SIZE = 1 << 20;

// Hashes length bytes of fd from offset.
int hash_range(int fd, uint64_t offset, uint64_t length, Sha384* context,
               unsigned char* buffer) {
  uint64_t done = 0;
  while (done < length) {
    uint64_t remaining = length - done;
    size_t want = remaining < HASH_PIECE_SIZE ? static_cast<size_t>(remaining) : HASH_PIECE_SIZE;
    if (read_file_at(fd, buffer, want, offset + done) != static_cast<int64_t>(want) ||
        context->update(buffer, want) != 0)
      return -1;
    done += want;
  }
  return 0;
}

// The signed data, as the layout reader defines it for every operation. One
// pass, on this thread: reading from the page cache costs little beside
// SHA-384, and a second thread would only compete for the cores of a busy
// machine.
int hash_signed_data(int fd, const TavLayout& layout, unsigned char* digest) {
  TavSignedRange ranges[TAV_MAX_SIGNED_RANGES];
  int range_count = tav_signed_ranges(layout, ranges);
  DigestContextPtr context = begin_sha384();
  MallocPtr<unsigned char> buffer(static_cast<unsigned char*>(malloc(HASH_PIECE_SIZE)));
  if (range_count < 0 || !context || buffer == nullptr) return -1;
  for (int i = 0; i < range_count; ++i)
    if (hash_range(fd, ranges[i].offset, ranges[i].length, context.get(), buffer.get()) != 0)
      return -1;
  return finish_sha384(context.get(), digest);
}

}  // namespace

int tav_read_digest_file(const char* path, unsigned char* digest) {
  if (path == nullptr || digest == nullptr) return fail("ERROR: Invalid parameter passed in.");
  bool from_stdin = strcmp(path, "-") == 0;
  // Standard input is only read here, never closed.
  UniqueFd opened(from_stdin ? -1 : open(path, O_RDONLY | O_CLOEXEC));
  int fd = from_stdin ? STDIN_FILENO : opened.get();
  if (fd < 0) {
    report_error("ERROR: could not open digest file: %s: %s", path,
                 strerror(errno));
    return -1;
  }
  char text[MAX_DIGEST_FILE_SIZE + 1];
  size_t length = 0;
  bool read_failed = false;
  while (length < sizeof text) {
    ssize_t got = read(fd, text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_failed = true;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  opened.reset();
  if (read_failed) {
    report_error("ERROR: could not read digest file: %s", path);
    return -1;
  }
  size_t start = 0;
  while (start < length && isspace(static_cast<unsigned char>(text[start]))) ++start;
  size_t end = start;
  while (end < length && isxdigit(static_cast<unsigned char>(text[end]))) ++end;
  size_t rest = end;
  while (rest < length && isspace(static_cast<unsigned char>(text[rest]))) ++rest;
  if (end - start != DIGEST_HEX_LENGTH || rest != length) {
    report_error("ERROR: %s does not hold a SHA-384 digest: 96 hex digits are expected, with only "
                 "white space around them",
                 from_stdin ? "standard input" : path);
    return -1;
  }
  for (size_t i = 0; i < SHA384_DIGEST_LENGTH; ++i) {
    char pair[3] = {text[start + 2 * i], text[start + 2 * i + 1], '\0'};
    digest[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
  }
  return 0;
}

static_assert(TAV_DIGEST_SIZE == SHA384_DIGEST_LENGTH, "the digest is a SHA-384 digest");

int tav_prepare_slots(const char* slot_sizes, const char* source_path, const char* target_path) {
  if (slot_sizes == nullptr || source_path == nullptr || target_path == nullptr)
    return fail("ERROR: Invalid parameter passed in.");
  uint32_t lengths[TAV_MAX_SIGNATURES];
  int count = 0;
  if (parse_slot_sizes(slot_sizes, lengths, &count) != 0) return -1;

  OutputGuard guard;
  // Refused at once when not a regular file: a FIFO would block the open.
  bool refused = false;
  FilePtr source(open_regular_stream(source_path, &refused));
  if (!source) {
    if (!refused)
      report_error("ERROR: could not open source file: %s",
                   source_path);
    return -1;
  }
  if (same_file(source_path, target_path)) {
    report_error("ERROR: source and target are the same file");
    return -1;
  }
  FilePtr target(open_output(target_path, "wb", guard));
  if (!target) {
    if (errno == ENOTTY && is_standard_input(target_path))
      return report_output_open_failure("could not create target file", target_path);
    report_error("ERROR: could not create target file: %s",
                 target_path);
    return -1;
  }
  SourceLayout found;
  if (read_source_layout(fileno(source.get()), TAV_MAX_SIGNATURES, &found) != 0) {
    report_error("ERROR: could not determine if TAV is old or new.");
    return -1;
  }
  SignedLayout layout;
  off_t first_entry = 0;
  if (check_signed_layout(source.get(), found, lengths, count, target_path, &layout) != 0 ||
      write_signed_layout(source.get(), target.get(), layout, nullptr, &first_entry) != 0)
    return -1;
  return commit_output(target, guard, target_path);
}

int tav_compute_digest(const char* archive_path, unsigned char* digest) {
  if (archive_path == nullptr || digest == nullptr)
    return fail("ERROR: Invalid parameter passed in.");
  UniqueFd owner;
  uint64_t size = 0;
  if (open_regular(archive_path, &owner, &size) != 0) return -1;
  const int fd = owner.get();
  TavLayout layout;
  if (check_slots(fd, archive_path, &layout) != 0) return -1;
  // Hashing needs NSS's algorithms only, no certificate database.
  NssSession session;
  if (session.open(nullptr) != 0) return -1;  // "ERROR: Could not initialize NSS"
  if (hash_signed_data(fd, layout, digest) != 0) {
    report_error("ERROR: could not read %s", archive_path);
    return -1;
  }
  return 0;
}

int tav_sign_digest(const char* config_dir, const char* nickname, TavPasswordCallback password,
                    void* password_context, const unsigned char* digest_bytes,
                    const char* target_path) {
  if (config_dir == nullptr || nickname == nullptr || digest_bytes == nullptr ||
      target_path == nullptr)
    return fail("ERROR: Invalid parameter passed in.");
  // Destroyed in reverse order: the output first, then the key, and NSS last.
  NssSession session;
  SignerSlot slot;
  OutputGuard guard;
  if (start_signing_session(&session, config_dir) != 0) return -1;
  if (NSSSignBegin(nickname, session.database_token(), PasswordAccess{password, password_context},
                   &slot) != 0)
    return fail("ERROR: NSSSignBegin failed");
  unsigned char digest_copy[SHA384_DIGEST_LENGTH];
  memcpy(digest_copy, digest_bytes, sizeof digest_copy);
  SECItem digest{siBuffer, digest_copy, SHA384_DIGEST_LENGTH};
  if (SGN_Digest(slot.private_key.get(), SEC_OID_SHA384, &slot.signature.item, &digest) !=
      SECSuccess)
    return fail("ERROR: Could not end signature context");
  if (slot.signature.item.len != slot.signature_length)
    return fail("ERROR: Signature is not the expected length");

  FilePtr target(open_output(target_path, "wb", guard));
  if (!target) {
    if (errno == ENOTTY && is_standard_input(target_path))
      return report_output_open_failure("could not create target file", target_path);
    report_error("ERROR: could not create target file: %s",
                 target_path);
    return -1;
  }
  if (write_base64(target.get(), slot.signature.item.data, slot.signature.item.len) != 0)
    return -1;
  return commit_output(target, guard, target_path);
}
