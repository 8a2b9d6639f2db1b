// The signing module: signing an archive with the keys of an NSS certificate
// database, stripping its signatures, and moving one signature out to and in
// from base64 text. Each operation returns 0 on success and -1 on failure.
#pragma once

int tav_sign_into(const char* config_dir, char** nicknames, int count, const char* source,
                  const char* target);
int tav_strip_signatures(const char* source, const char* target);
int tav_export_signature(const char* source, int index, const char* signature_file);
int tav_insert_signature(const char* source, int index, const char* signature_file,
                         const char* target);
