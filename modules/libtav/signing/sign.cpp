// Signing: writes a signed copy of an unsigned archive in one streaming pass.
// Every byte written goes through write_signed/copy_signed/copy_signed_region,
// which hash it into one SHA-384 digest; only the signature bytes are written
// as zero placeholders, unhashed, and patched once every certificate's key has
// signed that digest. The data is hashed once however many keys sign it.
#include <secerr.h>  // SEC_ERROR_BAD_PASSWORD
#include <secoid.h>  // SEC_OID_PKCS1_SHA384_WITH_RSA_ENCRYPTION

#include <string.h>  // explicit_bzero

#include <cstring>
#include <memory>
#include <string>

#include "signed_digest.h"
#include "diagnostics.h"
#include "signing_internal.h"
#include "tav_archive.h"
#include "tav_format.h"
#include "tav_layout.h"
#include "owners.h"

namespace {

constexpr uint32_t MIN_SIGNATURE_LENGTH = 256;
// The placeholder is written from the block buffer.
constexpr uint32_t MAX_SIGNATURE_LENGTH = BLOCK_SIZE;
// Verification refuses longer signatures (keys over 16384 bits), so a key
// that makes them would sign archives nobody can verify.
constexpr uint32_t MAX_VERIFIABLE_SIGNATURE_LENGTH = 2048;

// Checks the source's header as the layout reader found it: index offset,
// real size, and for the new format the archive size and signature count;
// that the whole index is in the file, so its buffer is never sized by an
// unchecked field; and that every entry lies in the content area.
int read_source_header(FILE* source, const TavLayout& found, SignedLayout* layout) {
  if (!found.has_index_offset) {
    report_error("ERROR: Could not read offset");
    return -1;
  }
  layout->index_offset = found.index_offset;
  layout->real_size = found.file_size;
  uint64_t stored_size = layout->real_size;
  layout->header_end = TAV_OLD_FORMAT_CONTENT_POS;
  if (layout->new_format) {
    if (!found.has_archive_size) {
      report_error("ERROR: Could read tav size");
      return -1;
    }
    stored_size = found.archive_size;
    if (stored_size != layout->real_size) {
      report_error("ERROR: Source TAV is not of the right size");
      return -1;
    }
    if (!found.has_signature_count) {
      report_error("ERROR: Could read num signatures");
      return -1;
    }
    if (found.signature_count != 0) {
      report_error("ERROR: TAV is already signed");
      return -1;
    }
    layout->header_end = TAV_SIGNATURE_ENTRIES_POS;
  }
  if (static_cast<int64_t>(stored_size) < static_cast<int64_t>(layout->index_offset)) {
    report_error("ERROR: Offset to index is larger than the file size.");
    return -1;
  }
  if (layout->header_end > layout->index_offset) {
    report_error("ERROR: Index offset is too small.");
    return -1;
  }
  if (!found.has_index_size) {
    report_error("ERROR: Could not read index length");
    return -1;
  }
  layout->index_size = found.index_size;
  if (layout->index_size > layout->real_size - layout->index_offset - 4) {
    report_error("ERROR: Could not read index");
    return -1;
  }
  // Every content offset is moved in 32-bit arithmetic: an entry outside the
  // content area could be moved into the signature block.
  if (found.read_failed || tav_check_content_ranges(fileno(source), found) != 0) return -1;
  return 0;
}

int write_header(FILE* target, const SignedLayout& layout, Sha384* digest) {
  unsigned char field[8];
  write_be32(field, layout.index_offset + layout.shift);
  if (write_signed(target, field, 4, digest, "index offset") != 0) return -1;
  write_be64(field, layout.output_size);
  if (write_signed(target, field, 8, digest, "size of TAV") != 0) return -1;
  write_be32(field, static_cast<uint32_t>(layout.count));
  return write_signed(target, field, 4, digest, "num signatures");
}

// Each entry's algorithm ID and length are hashed; its placeholder is not.
int write_signature_entries(FILE* target, const uint32_t* lengths, int count,
                            Sha384* digest, const unsigned char* zeros) {
  for (int i = 0; i < count; ++i) {
    unsigned char field[4];
    write_be32(field, TAV_SIGNATURE_ALGORITHM_RSA_SHA384);
    if (write_signed(target, field, 4, digest, "signature algorithm ID") != 0) return -1;
    write_be32(field, lengths[i]);
    if (write_signed(target, field, 4, digest, "signature length") != 0) return -1;
    if (fwrite(zeros, lengths[i], 1, target) != 1) {
      report_error("ERROR: Could not write signature length");
      return -1;
    }
  }
  return 0;
}

// Additional blocks and contents: everything from the header's end to the index.
int copy_data_region(FILE* source, FILE* target, const SignedLayout& layout,
                     Sha384* digest) {
  uint32_t length = layout.index_offset - layout.header_end;
  RegionLabels labels{"content block", "left over content block"};
  if (digest == nullptr) return copy_plain_region(source, target, length, labels);
  return copy_signed_region(source, target, length, digest, labels);
}

// The index size field and the index, with every content offset shifted.
int copy_index(FILE* source, FILE* target, const SignedLayout& layout, unsigned char* block,
               Sha384* digest) {
  if (copy_signed(source, target, block, 4, digest, "index length") != 0) return -1;
  uint32_t index_size = read_be32(block);
  // The size was checked against the file before anything was written; a
  // different value now means the source changed under us.
  MallocPtr<unsigned char> index;
  if (index_size == layout.index_size)
    index.reset(static_cast<unsigned char*>(malloc(index_size > 0 ? index_size : 1)));
  if (index == nullptr || (index_size > 0 && fread(index.get(), index_size, 1, source) != 1)) {
    report_error("ERROR: Could not read index");
    return -1;
  }
  shift_index_offsets(index.get(), index_size, static_cast<int32_t>(layout.shift));
  return write_signed(target, index.get(), index_size, digest, "index");
}

// Every key signs the one digest of the signed data. PKCS #1 v1.5 signing is
// deterministic, so each signature is exactly what a signing context fed the
// same bytes would give.
int sign_the_digest(Sha384* digest_context, SignerSlot* slots, int count) {
  unsigned char digest_bytes[SHA384_DIGEST_LENGTH];
  if (finish_sha384(digest_context, digest_bytes) != 0) {
    report_error("ERROR: Could not end signature context");
    return -1;
  }
  SECItem digest{siBuffer, digest_bytes, SHA384_DIGEST_LENGTH};
  for (int i = 0; i < count; ++i) {
    if (SGN_Digest(slots[i].private_key.get(), SEC_OID_SHA384, &slots[i].signature.item,
                   &digest) != SECSuccess) {
      report_error("ERROR: Could not end signature context");
      return -1;
    }
    if (slots[i].signature.item.len != slots[i].signature_length) {
      report_error("ERROR: Signature is not the expected length");
      return -1;
    }
  }
  return 0;
}

int patch_signatures(FILE* target, off_t first_entry, const SignerSlot* slots, int count) {
  if (fseeko(target, first_entry, SEEK_SET) != 0) {
    report_error("ERROR: Could not seek to signature offset");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (fseeko(target, TAV_SIGNATURE_ENTRY_HEADER, SEEK_CUR) != 0) {
      report_error("ERROR: Could not seek to signature offset");
      return -1;
    }
    const SECItem& signature = slots[i].signature.item;
    if (fwrite(signature.data, signature.len, 1, target) != 1) {
      report_error("ERROR: Could not write signature");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int check_signed_layout(FILE* source, const SourceLayout& found, const uint32_t* lengths,
                        int count, const char* target_path, SignedLayout* layout) {
  const bool new_format = found.new_format;
  layout->new_format = new_format;
  layout->lengths = lengths;
  layout->count = count;
  if (read_source_header(source, found.found, layout) != 0) return -1;
  uint32_t entries_size = 0;
  for (int i = 0; i < count; ++i) entries_size += TAV_SIGNATURE_ENTRY_HEADER + lengths[i];
  layout->shift = entries_size + (new_format ? 0 : TAV_OLD_FORMAT_GROWTH);
  // The size field counts what is written: bytes after the source's index are
  // not carried over.
  layout->output_size =
      uint64_t{layout->index_offset} + 4 + layout->index_size + layout->shift;
  if (layout->output_size > TAV_MAX_SIZE) {  // too large for any reader
    report_error("ERROR: the signed archive would exceed %llu bytes: %s",
                 static_cast<unsigned long long>(TAV_MAX_SIZE), target_path);
    return -1;
  }
  return 0;
}

int write_signed_layout(FILE* source, FILE* target, const SignedLayout& layout,
                        Sha384* digest, off_t* first_entry) {
  unsigned char block[BLOCK_SIZE];
  if (copy_signed(source, target, block, TAV_MAGIC_SIZE, digest, "TAV ID") != 0) return -1;
  if (fseeko(source, layout.header_end, SEEK_SET) != 0) {
    report_error("ERROR: Could not seek back to current location.");
    return -1;
  }
  if (write_header(target, layout, digest) != 0) return -1;
  *first_entry = ftello(target);
  memset(block, 0, sizeof block);
  if (*first_entry < 0 ||
      write_signature_entries(target, layout.lengths, layout.count, digest, block) != 0)
    return -1;
  if (copy_data_region(source, target, layout, digest) != 0 ||
      copy_index(source, target, layout, block, digest) != 0)
    return -1;
  return 0;
}

namespace {

struct SlotDeleter {
  void operator()(PK11SlotInfo* slot) const { PK11_FreeSlot(slot); }
};
using SlotPtr = std::unique_ptr<PK11SlotInfo, SlotDeleter>;

// The tokens of this run that can ask for a password: present, set up, and
// needing a log-in.
int tokens_that_ask() {
  PK11SlotList* list = PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_FALSE, nullptr);
  if (list == nullptr) return 0;
  int count = 0;
  for (PK11SlotListElement* element = list->head; element != nullptr; element = element->next) {
    PK11SlotInfo* slot = element->slot;
    if (PK11_IsPresent(slot) && PK11_NeedLogin(slot) && !PK11_NeedUserInit(slot)) ++count;
  }
  PK11_FreeSlotList(list);
  return count;
}

// Room for one password from the callback, wiped when it goes.
struct PasswordBuffer {
  char text[TAV_PASSWORD_SIZE] = {};
  PasswordBuffer() = default;
  PasswordBuffer(const PasswordBuffer&) = delete;
  PasswordBuffer& operator=(const PasswordBuffer&) = delete;
  ~PasswordBuffer() { wipe(); }
  void wipe() { explicit_bzero(text, sizeof text); }
};

// A nickname "token:nickname" names the token its certificate is on. A token
// whose certificates are not public must be logged into before they can be
// looked up; null when the nickname names no such token.
SlotPtr private_certificate_token(const char* nickname) {
  const char* colon = strchr(nickname, ':');
  if (colon == nullptr) return nullptr;
  std::string token_name(nickname, static_cast<size_t>(colon - nickname));
  SlotPtr slot(PK11_FindSlotByName(token_name.c_str()));
  if (!slot || !PK11_IsPresent(slot.get()) || PK11_IsFriendly(slot.get())) return nullptr;
  return slot;
}

// The name the certificate of nickname is looked up by: "token:nickname"
// naming a present token stays as it is; any other nickname is looked up in
// the signing database's token alone, never in a database that another user
// of NSS in the process has open.
std::string lookup_name(const char* nickname, const std::string& database_token) {
  if (const char* colon = strchr(nickname, ':')) {
    std::string token_name(nickname, static_cast<size_t>(colon - nickname));
    SlotPtr slot(PK11_FindSlotByName(token_name.c_str()));
    if (slot && PK11_IsPresent(slot.get())) return nickname;
  }
  if (database_token.empty()) return nickname;
  return database_token + ":" + nickname;
}

}  // namespace

void log_into_token(PK11SlotInfo* slot, const PasswordAccess& passwords) {
  if (slot == nullptr || passwords.callback == nullptr || !PK11_NeedLogin(slot) ||
      PK11_NeedUserInit(slot) || PK11_IsLoggedIn(slot, nullptr))
    return;
  const char* name = PK11_GetTokenName(slot);
  TavPasswordRequest request{name != nullptr ? name : "", 0,
                             PK11_ProtectedAuthenticationPath(slot) ? 1 : 0, tokens_that_ask()};
  PasswordBuffer password;
  for (;;) {
    if (passwords.callback(&request, password.text, sizeof password.text, passwords.context) != 0)
      return;
    password.text[sizeof password.text - 1] = '\0';
    SECStatus status = PK11_CheckUserPassword(slot, password.text);
    password.wipe();
    // Only a refused password is worth another; any other failure stays.
    if (status == SECSuccess || PORT_GetError() != SEC_ERROR_BAD_PASSWORD) return;
    request.retry = 1;
  }
}

int NSSSignBegin(const char* nickname, const std::string& database_token,
                 const PasswordAccess& passwords, SignerSlot* slot) {
  if (nickname == nullptr) {
    report_error("ERROR: Invalid parameter passed to NSSSignBegin");
    return -1;
  }
  if (SlotPtr token = private_certificate_token(nickname)) log_into_token(token.get(), passwords);
  slot->certificate.reset(
      PK11_FindCertFromNickname(lookup_name(nickname, database_token).c_str(), nullptr));
  if (!slot->certificate) {
    report_error("ERROR: Could not find cert from nickname");
    return -1;
  }
  // Checked before the key is looked up, so no password is asked for a key
  // that cannot be used.
  if (const char* algorithm = non_rsa_key_algorithm(slot->certificate.get())) {
    report_error("ERROR: The key of %s is not an RSA key (rsaEncryption) but %s; only RSA keys can "
                 "sign",
                 nickname, algorithm);
    return -1;
  }
  log_into_token(slot->certificate->slot, passwords);
  slot->private_key.reset(PK11_FindKeyByAnyCert(slot->certificate.get(), nullptr));
  if (!slot->private_key) {
    report_error("ERROR: Could not find private key");
    return -1;
  }
  int length = PK11_SignatureLen(slot->private_key.get());
  if (length > static_cast<int>(MAX_SIGNATURE_LENGTH)) {
    report_error("ERROR: Program must be compiled with a larger block size to support signing with "
                 "signatures this large: %u.",
                 static_cast<unsigned>(length));
    return -1;
  }
  if (length > static_cast<int>(MAX_VERIFIABLE_SIGNATURE_LENGTH)) {
    report_error("ERROR: Key length must be <= %d bytes (16384 bits): longer signatures cannot be "
                 "verified",
                 static_cast<int>(MAX_VERIFIABLE_SIGNATURE_LENGTH));
    return -1;
  }
  if (length < static_cast<int>(MIN_SIGNATURE_LENGTH)) {
    report_error("ERROR: Key length must be >= %d bytes",
                 static_cast<int>(MIN_SIGNATURE_LENGTH));
    return -1;
  }
  slot->signature_length = static_cast<uint32_t>(length);
  // The signature is made from the shared digest at the end; a signing
  // context is set up here only to learn at once, with NSS's own checks,
  // that this key can make a SHA-384 RSA signature.
  SignContextPtr context(
      SGN_NewContext(SEC_OID_PKCS1_SHA384_WITH_RSA_ENCRYPTION, slot->private_key.get()));
  if (!context) {
    report_error("ERROR: Could not create signature context");
    return -1;
  }
  if (SGN_Begin(context.get()) != SECSuccess) {
    report_error("ERROR: Could not begin signature");
    return -1;
  }
  return 0;
}

int start_signing_session(NssSession* session, const char* config_dir) {
  if (session->open_database(config_dir) != 0) {
    report_error("ERROR: Could not init config dir: %s",
                 config_dir);
    return -1;
  }
  return 0;
}

namespace {

// Finds the certificate and key of every nickname in slots, and begins the
// digest they will all sign.
int find_signing_keys(char** nicknames, int count, const std::string& database_token,
                      const PasswordAccess& passwords, SignerSlot* slots,
                      DigestContextPtr* digest) {
  for (int i = 0; i < count; ++i) {
    if (NSSSignBegin(nicknames[i], database_token, passwords, &slots[i]) != 0) {
      report_error("ERROR: NSSSignBegin failed");
      return -1;
    }
  }
  *digest = begin_sha384();
  if (!*digest) {
    report_error("ERROR: Could not begin signature");
    report_error("ERROR: NSSSignBegin failed");
    return -1;
  }
  return 0;
}

}  // namespace

int tav_sign_into(const char* config_dir, char** nicknames, int count,
                  TavPasswordCallback password, void* password_context, const char* source_path,
                  const char* target_path) {
  if (config_dir == nullptr || nicknames == nullptr || count <= 0 ||
      count > static_cast<int>(TAV_MAX_SIGNATURES) || source_path == nullptr ||
      target_path == nullptr) {
    report_error("ERROR: Invalid parameter passed in.");
    return -1;
  }
  const PasswordAccess passwords{password, password_context};
  // Destroyed in reverse order: the output goes before the slots, and
  // everything before NSS shuts down.
  NssSession session;
  SignerSlot slots[TAV_MAX_SIGNATURES];
  DigestContextPtr digest;
  StreamWriter writer;
  SourceLayout source_layout;
  // The signatures are patched in at the end: the output must seek.
  if (start_signing_session(&session, config_dir) != 0 || writer.open_source(source_path) != 0 ||
      writer.open_target(target_path, "could not create target file", /*needs_seek=*/true) != 0 ||
      writer.read_layout(TAV_MAX_SIGNATURES, &source_layout) != 0 ||
      find_signing_keys(nicknames, count, session.database_token(), passwords, slots, &digest) !=
          0)
    return -1;

  uint32_t lengths[TAV_MAX_SIGNATURES];
  for (int i = 0; i < count; ++i) lengths[i] = slots[i].signature_length;
  SignedLayout layout;
  off_t first_entry = 0;
  FILE* source = writer.source();
  FILE* target = writer.target();
  if (check_signed_layout(source, source_layout, lengths, count, target_path, &layout) != 0 ||
      write_signed_layout(source, target, layout, digest.get(), &first_entry) != 0 ||
      sign_the_digest(digest.get(), slots, count) != 0 ||
      patch_signatures(target, first_entry, slots, count) != 0)
    return -1;
  return writer.commit();
}
