// The signing module: signing an archive with the keys of an NSS certificate
// database, stripping its signatures, and moving one signature out to and in
// from base64 text. Each operation returns 0 on success and -1 on failure, after
// reporting why through diagnostics.h; none prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Passwords ----
// Signing logs into each token that holds a key it uses (the certificate
// database's own key token included) when that token asks for a password. The
// passwords come from the caller, through a callback: the library never
// prompts, keeps no password after the log-in, and wipes its buffer.
struct TavPasswordRequest {
  const char* token_name;  // the token that asks
  int retry;               // 1: the password last given for this token was refused
  int protected_path;      // 1: the token reads its PIN itself (a PIN pad); the
                           // answer only says to go on, its text is not used
  int tokens_that_ask;     // how many tokens of this run may ask for a password
};
// Room the library gives a password, its terminating NUL included.
#define TAV_PASSWORD_SIZE 4097
// Puts the password for request's token into password (room for size bytes),
// NUL-terminated, and returns 0; returns -1 when there is none, and the log-in
// is given up (the key is then not found). context: as handed to the library.
typedef int (*TavPasswordCallback)(const TavPasswordRequest* request, char* password,
                                   size_t size, void* context);

// Signs source into target with the keys of the certificates named nicknames
// ("token:nickname" for a key on a token) in the NSS database in config_dir.
// Passwords are asked of password (may be null: then no token is logged into).
int tav_sign_into(const char* config_dir, char** nicknames, int count,
                  TavPasswordCallback password, void* password_context, const char* source,
                  const char* target);
int tav_strip_signatures(const char* source, const char* target);
int tav_export_signature(const char* source, int index, const char* signature_file);
int tav_insert_signature(const char* source, int index, const char* signature_file,
                         const char* target);

// Judges a decoded signature before tav_insert_signature_checked writes it:
// the source archive (a stream at its start), the slot and the bytes. 0 lets
// the import go on; otherwise the check has reported why, and no output is left.
typedef int (*TavSignatureCheck)(FILE* source, uint32_t index, const unsigned char* signature,
                                 uint32_t length, void* user);
// tav_insert_signature with check run on the decoded signature. The source is
// read once, into a private copy that both the check and the copy to target
// read, so what is written is what was checked.
int tav_insert_signature_checked(const char* source, int index, const char* signature_file,
                                 const char* target, TavSignatureCheck check, void* user);
// Signing without moving the archive (digest_signing.cpp):
// --prepare: writes source to target with one zeroed signature slot per key
// size in slot_sizes ("2048,3072"), laid out exactly as -s lays out keys of
// those sizes.
int tav_prepare_slots(const char* slot_sizes, const char* source, const char* target);
// --digest: the SHA-384 digest of a prepared archive's signed data, the
// digest each of its slots' keys signs.
#define TAV_DIGEST_SIZE 48
int tav_compute_digest(const char* archive, unsigned char digest[TAV_DIGEST_SIZE]);
// Reads a digest file ("-": standard input): 96 hex digits, white space around
// them allowed, nothing else.
int tav_read_digest_file(const char* digest_file, unsigned char digest[TAV_DIGEST_SIZE]);
// --sign-digest: signs digest with nickname's key, as PKCS #1 v1.5, and writes
// the signature as base64 text in the form -X writes. Passwords as for
// tav_sign_into.
int tav_sign_digest(const char* config_dir, const char* nickname, TavPasswordCallback password,
                    void* password_context, const unsigned char digest[TAV_DIGEST_SIZE],
                    const char* signature_file);
