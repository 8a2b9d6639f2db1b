// The signing module: crypto set-up and password prompting, the stream copy
// helpers, signing, stripping, and moving one signature out and in as base64.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include <cert.h>      // CERT_DestroyCertificate
#include <cryptohi.h>  // SGNContext
#include <keyhi.h>     // SECKEY_DestroyPrivateKey
#include <pk11pub.h>   // PK11SlotInfo
#include <prtypes.h>   // PRBool

// ---- Crypto set-up and password prompting ----

enum PasswordKind : int32_t {
  PASSWORD_ASK = 0,       // ask on the console
  PASSWORD_FILE = 1,      // data: path of a password file
  PASSWORD_GIVEN = 2,     // data: the password
  PASSWORD_EXTERNAL = 3,  // data: the text handed to the token
};

// The opaque argument of NSS look-ups, telling the callback where a password comes from.
struct PasswordSource {
  int32_t kind;
  char* data;  // owned; may be null
};

// Opens the certificate database read-only. 0 or -1.
int init_crypto_library(const char* config_dir);
char* token_password_callback(PK11SlotInfo* slot, PRBool retry, void* arg);
char* read_console_password(void);
char* read_password_file(PK11SlotInfo* slot, const char* path);

// ---- Copy helpers ----
// Statuses: 0 success, -1 read failed, -2 write failed, -3 the digest refused the bytes.
// The *_signed moves hash what they write into digest, the SHA-384 of the
// signed data that every signature is made from.

int write_signed(FILE* target, const void* bytes, uint32_t count, PK11Context* digest,
                 const char* label);
int copy_signed(FILE* source, FILE* target, unsigned char* buffer, uint32_t count,
                PK11Context* digest, const char* label);
int copy_plain(FILE* source, FILE* target, unsigned char* buffer, uint32_t count,
               const char* label);

// Names for the pieces of a long region in messages: whole BLOCK_SIZE pieces
// are "piece", the shorter rest is "remainder".
struct RegionLabels {
  const char* piece;
  const char* remainder;
};
// Copies length bytes from source's position to target's position. A large
// region goes through the kernel where it can (no bytes in user space), else
// by read and write; a short one through the streams. Both streams stand
// after the region when it returns 0. A failure is reported under the label
// of the piece where it happened.
int copy_plain_region(FILE* source, FILE* target, uint64_t length, const RegionLabels& labels);
// Copies length bytes and hashes them into digest; a large region in large
// pieces, hashed on a second thread while the next piece is read and written.
int copy_signed_region(FILE* source, FILE* target, uint64_t length, PK11Context* digest,
                       const RegionLabels& labels);
// Adds delta (32-bit wrap-around) to the content offset of every whole entry in index.
void shift_index_offsets(unsigned char* index, uint32_t index_size, int32_t delta);

// ---- Owners for NSS objects ----

struct CertificateDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
using CertificatePtr = std::unique_ptr<CERTCertificate, CertificateDeleter>;
struct PrivateKeyDeleter {
  void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
using PrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyDeleter>;
struct SignContextDeleter {
  void operator()(SGNContext* c) const { SGN_DestroyContext(c, PR_TRUE); }
};
using SignContextPtr = std::unique_ptr<SGNContext, SignContextDeleter>;

// A signature item whose data NSS allocated (SGN_Digest); the item itself is not freed.
struct OwnedItem {
  SECItem item{siBuffer, nullptr, 0};
  OwnedItem() = default;
  OwnedItem(const OwnedItem&) = delete;
  OwnedItem& operator=(const OwnedItem&) = delete;
  ~OwnedItem() {
    if (item.data != nullptr) SECITEM_FreeItem(&item, PR_FALSE);
  }
};

// One certificate's part in signing.
struct SignerSlot {
  CertificatePtr certificate;
  PrivateKeyPtr private_key;
  uint32_t signature_length = 0;
  OwnedItem signature;
};

// Finds the certificate and private key of nickname (the password callback
// may ask for the key database password) and checks that the key can make a
// SHA-384 RSA signature of the length allowed. Prints the reason and returns
// -1 on failure.
int NSSSignBegin(const char* nickname, PasswordSource* password, SignerSlot* slot);

// ---- Operations ----

int tav_sign_into(const char* config_dir, char** nicknames, int count, const char* source,
                  const char* target);
int tav_strip_signatures(const char* source, const char* target);
int tav_export_signature(const char* source, int index, const char* signature_file);
int tav_insert_signature(const char* source, int index, const char* signature_file,
                         const char* target);
