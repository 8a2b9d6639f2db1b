// The signing module's internals: password prompting, the stream copy
// helpers and the signing start-up step. Seen by the module, its tests and
// the fuzz targets only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>  // off_t

#include <pk11pub.h>  // PK11SlotInfo, PK11Context
#include <prtypes.h>  // PRBool

#include "nss_owners.h"
#include "tav_signing.h"

// ---- Password prompting ----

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

void reset_password_source(PasswordSource* source, const char* password_file);

// Owns a record's data: wiped and released when the record goes or is reset.
struct PasswordSourceOwner {
  PasswordSource source{PASSWORD_ASK, nullptr};
  PasswordSourceOwner() = default;
  PasswordSourceOwner(const PasswordSourceOwner&) = delete;
  PasswordSourceOwner& operator=(const PasswordSourceOwner&) = delete;
  ~PasswordSourceOwner() { reset_password_source(&source, nullptr); }
};
// Wipes and releases the record's data, then makes it ask on the console, or
// read password_file when that is given.
void reset_password_source(PasswordSource* source, const char* password_file);
// A password file must be readable by its owner only, as a private key file
// is: 0, or -1 after a message naming the file and what is wrong with it.
int check_password_file(const char* path);

char* token_password_callback(PK11SlotInfo* slot, PRBool retry, void* arg);
char* read_console_password(void);
// As read_console_password; with a token name, the prompt on a terminal names
// the token first (when several tokens may ask for a password).
char* read_console_password_for(const char* token_name);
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

// One certificate's part in signing.
struct SignerSlot {
  CertificatePtr certificate;
  PrivateKeyPtr private_key;
  uint32_t signature_length = 0;
  OwnedItem signature;
};

// Finds the certificate and private key of nickname (the password callback
// may ask for the key database password, or read it from password_file when
// that is given) and checks that the key can make a SHA-384 RSA signature of
// the length allowed. Prints the reason and returns -1 on failure.
int NSSSignBegin(const char* nickname, PasswordSource* password, SignerSlot* slot,
                 const char* password_file = nullptr);

// Writes the signed layout of source to target, as signing does: the new
// header, one entry per length in lengths (algorithm ID 2, the length, that
// many zero bytes), the source's additional blocks and contents, and its index
// with every content offset shifted. Every byte but the zeros is hashed into
// digest, unless digest is null. *first_entry: where the first entry begins.
int write_signature_layout(FILE* source, FILE* target, bool new_format, const uint32_t* lengths,
                           int count, PK11Context* digest, off_t* first_entry,
                           const char* target_path);
