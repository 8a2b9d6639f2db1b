// The signing module: signing an archive with the keys of an NSS certificate
// database, stripping its signatures, and moving one signature out to and in
// from base64 text. Each operation returns 0 on success and -1 on failure.
#pragma once

#include <cstdint>
#include <cstdio>

int tav_sign_into(const char* config_dir, char** nicknames, int count, const char* source,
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
// tav_insert_signature with check run on the decoded signature; the import
// also fails when the source changes while it is copied after the check.
int tav_insert_signature_checked(const char* source, int index, const char* signature_file,
                                 const char* target, TavSignatureCheck check, void* user);
