// The signing module: signing an archive with the keys of an NSS certificate
// database, stripping its signatures, and moving one signature out to and in
// from base64 text. Each operation returns 0 on success and -1 on failure.
#pragma once

#include <cstdint>
#include <cstdio>

int tav_sign_into(const char* config_dir, char** nicknames, int count, const char* source,
                  const char* target);
// tav_sign_into, with every key database or token password read from
// password_file (readable by its owner only) instead of asked for; null: asked.
int tav_sign_with_password_file(const char* config_dir, char** nicknames, int count,
                                const char* password_file, const char* source,
                                const char* target);
int tav_strip_signatures(const char* source, const char* target);
int tav_export_signature(const char* source, int index, const char* signature_file);
int tav_insert_signature(const char* source, int index, const char* signature_file,
                         const char* target);

// Judges a decoded signature before tav_insert_signature_checked writes it:
// the source archive (a stream at its start), the slot and the bytes. 0 lets
// the import go on; otherwise the check has printed why, and no output is left.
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
// --digest: prints the SHA-384 digest of a prepared archive's signed data as
// 96 lower-case hex digits and a line feed.
int tav_print_digest(const char* archive);
// --sign-digest: signs the digest read from digest_file ("-": standard input)
// with nickname's key, as PKCS #1 v1.5, and writes the signature as base64
// text in the form -X writes. password_file as for tav_sign_with_password_file.
int tav_sign_digest(const char* config_dir, const char* nickname, const char* password_file,
                    const char* digest_file, const char* signature_file);
