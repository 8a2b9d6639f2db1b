// The signing operations of the command line: -s, --digest, --sign-digest,
// -X and the plain -I. They call the C library (tav.h), or the signing library
// where tav.h has no form for the operands, with the passwords of
// password_prompt.h, and pass on the messages it returns.
#pragma once

// -s: signs source into target with the keys of nicknames in config_dir; the
// passwords are read from password_file when given, else asked for.
int sign_command(const char* config_dir, char** nicknames, int count, const char* password_file,
                 const char* source, const char* target);
// --digest: prints the SHA-384 digest of a prepared archive's signed data as
// 96 lower-case hex digits and a line feed.
int digest_command(const char* archive);
// --sign-digest: signs the digest read from digest_file ("-": standard input)
// with nickname's key and writes the signature as base64 text; passwords as
// for sign_command.
int sign_digest_command(const char* config_dir, const char* nickname, const char* password_file,
                        const char* digest_file, const char* signature_file);
// -I without --cert: puts the signature in signature_file ("-": standard
// input) into slot index of source and writes target.
int import_command(const char* source, int index, const char* signature_file,
                   const char* target);
// -X: writes the signature in slot index of source to signature_file ("-":
// standard output) as base64 text.
int export_command(const char* source, int index, const char* signature_file);
