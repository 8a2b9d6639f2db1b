// The signing operations of the command line, over the signing library.
#include "signing_commands.h"

#include <cstdio>

#include "password_prompt.h"
#include "tav_signing.h"

int sign_command(const char* config_dir, char** nicknames, int count, const char* password_file,
                 const char* source, const char* target) {
  if (password_file != nullptr && check_password_file(password_file) != 0) return -1;
  PasswordPrompt passwords(password_file);
  return tav_sign_into(config_dir, nicknames, count, PasswordPrompt::answer, &passwords, source,
                       target);
}

int digest_command(const char* archive) {
  unsigned char digest[TAV_DIGEST_SIZE];
  if (tav_compute_digest(archive, digest) != 0) return -1;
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
  return tav_sign_digest(config_dir, nickname, PasswordPrompt::answer, &passwords, digest,
                         signature_file);
}
