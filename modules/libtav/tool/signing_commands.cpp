// The signing operations of the command line, through the C library (tav.h)
// where it takes the operands: its calls get the passwords of
// password_prompt.h, and their messages are passed on as they came.
#include "signing_commands.h"

#include <cstdio>

#include "api_messages.h"
#include "password_prompt.h"
#include "regular_file.h"  // is_standard_input
#include "tav_signing.h"

namespace {

// The prompt as the signing library's own callback, for the internal calls.
int answer_internal(const TavPasswordRequest* request, char* password, size_t size,
                    void* context) {
  const tav_password_request asked{request->token_name, request->retry, request->protected_path,
                                   request->tokens_that_ask};
  return PasswordPrompt::answer(&asked, password, size, context);
}

}  // namespace

int sign_command(const char* config_dir, char** nicknames, int count, const char* password_file,
                 const char* source, const char* target) {
  if (password_file != nullptr && check_password_file(password_file) != 0) return -1;
  PasswordPrompt passwords(password_file);
  // tav_sign reads and writes files only: a standard stream keeps the
  // internal call.
  if (is_standard_input(source) || is_standard_input(target))
    return tav_sign_into(config_dir, nicknames, count, answer_internal, &passwords, source,
                         target);
  ApiMessages messages;
  return messages.pass_on(tav_sign(config_dir, nicknames, static_cast<unsigned>(count),
                                   PasswordPrompt::answer, &passwords, source, target,
                                   messages.error()));
}

int digest_command(const char* archive) {
  unsigned char digest[TAV_DIGEST_SIZE];
  // tav_signed_digest_of_file reads a file only: standard input keeps the internal call.
  if (is_standard_input(archive)) {
    if (tav_compute_digest(archive, digest) != 0) return -1;
  } else {
    ApiMessages messages;
    if (messages.pass_on(tav_signed_digest_of_file(archive, digest, messages.error())) != 0)
      return -1;
  }
  char hex[2 * TAV_DIGEST_SIZE + 2];
  for (size_t i = 0; i < TAV_DIGEST_SIZE; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  hex[2 * TAV_DIGEST_SIZE] = '\n';
  hex[2 * TAV_DIGEST_SIZE + 1] = '\0';
  if (fputs(hex, stdout) == EOF || fflush(stdout) != 0) {
    fputs("ERROR: could not write the digest to standard output\n", stderr);
    return -1;
  }
  return 0;
}

int sign_digest_command(const char* config_dir, const char* nickname, const char* password_file,
                        const char* digest_file, const char* signature_file) {
  // The digest is read, and the password file checked, before NSS starts.
  unsigned char digest[TAV_DIGEST_SIZE];
  if (tav_read_digest_file(digest_file, digest) != 0) return -1;
  if (password_file != nullptr && check_password_file(password_file) != 0) return -1;
  PasswordPrompt passwords(password_file);
  // tav_sign_digest writes a file only: standard output keeps the internal call.
  if (is_standard_input(signature_file))
    return tav_sign_digest(config_dir, nickname, answer_internal, &passwords, digest,
                           signature_file);
  ApiMessages messages;
  return messages.pass_on(tav_sign_digest(config_dir, nickname, PasswordPrompt::answer,
                                          &passwords, digest, signature_file, messages.error()));
}

int import_command(const char* source, int index, const char* signature_file,
                   const char* target) {
  // tav_import_signature reads and writes files only: a standard stream keeps
  // the internal call.
  if (is_standard_input(source) || is_standard_input(signature_file) ||
      is_standard_input(target))
    return tav_insert_signature(source, index, signature_file, target);
  ApiMessages messages;
  return messages.pass_on(tav_import_signature(source, static_cast<unsigned>(index),
                                               signature_file, target, nullptr,
                                               messages.error()));
}

int export_command(const char* source, int index, const char* signature_file) {
  // tav_export_signature reads and writes files only: a standard stream keeps
  // the internal call.
  if (is_standard_input(source) || is_standard_input(signature_file))
    return tav_export_signature(source, index, signature_file);
  ApiMessages messages;
  return messages.pass_on(tav_export_signature(source, static_cast<unsigned>(index),
                                               signature_file, messages.error()));
}
