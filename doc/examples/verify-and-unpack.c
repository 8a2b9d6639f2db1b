/* verify-and-unpack ARCHIVE CERTIFICATE FOLDER: opens ARCHIVE trusting the
 * certificate in CERTIFICATE (PEM or DER), which verifies it, then extracts
 * every entry into FOLDER. Prints the library's messages on failure. */
#define _POSIX_C_SOURCE 200809L /* O_DIRECTORY */
#include <fcntl.h>
#include <stdio.h>
#include <tav/tav.h>
#include <unistd.h>

static int fail(tav_error* error) {
  for (uint64_t i = 0; i < tav_error_count(error); i++)
    fprintf(stderr, "%s\n", tav_error_message(error, i));
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4) return fprintf(stderr, "usage: %s ARCHIVE CERTIFICATE FOLDER\n", argv[0]), 2;
  char certificate[65536];
  FILE* file = fopen(argv[2], "rb");
  size_t length = file ? fread(certificate, 1, sizeof certificate, file) : 0;
  if (file) fclose(file);
  int folder = open(argv[3], O_RDONLY | O_DIRECTORY);
  if (length == 0 || folder < 0) return fprintf(stderr, "cannot read %s or %s\n", argv[2], argv[3]), 1;

  tav_error* error = tav_error_new();
  tav_trust* trust = tav_trust_new();
  tav_archive* archive = NULL;
  int status = tav_trust_add_certificate(trust, certificate, length, error) == TAV_OK &&
               tav_archive_open(argv[1], trust, &archive, error) == TAV_OK &&
               tav_archive_extract(archive, folder, NULL, 0, error) == TAV_OK
                   ? 0 : fail(error);
  tav_archive_free(archive);
  tav_trust_free(trust);
  tav_error_free(error);
  close(folder);
  return status;
}
