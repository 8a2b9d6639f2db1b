// -v: finds each named certificate in the database, verifies the archive's
// signatures against them in order, and on failure explains an old-format archive.
#include <pk11pub.h>  // PK11_FindCertFromNickname

#include <cstdio>

#include "nss_owners.h"  // CertificatePtr, init_crypto_library, NssSession
#include "tav_archive.h"
#include "tav_verification.h"
#include "tool.h"

namespace {

// The certificates are released before NSS shuts down.
struct Certificates {
  CertificatePtr found[TAV_MAX_SIGNATURES];
  const unsigned char* der[TAV_MAX_SIGNATURES] = {};
  uint32_t der_lengths[TAV_MAX_SIGNATURES] = {};
};

int find_certificates(char** nicknames, int count, Certificates* certificates) {
  for (int i = 0; i < count; ++i) {
    certificates->found[i].reset(PK11_FindCertFromNickname(nicknames[i], nullptr));
    if (!certificates->found[i]) {
      fprintf(stderr, "ERROR: could not find cert from nickname %s", nicknames[i]);
      return -1;
    }
    certificates->der[i] = certificates->found[i]->derCert.data;
    certificates->der_lengths[i] = certificates->found[i]->derCert.len;
  }
  return 0;
}

int verify_archive(const char* path, const Certificates& certificates, int count) {
  TavArchivePtr archive;
  if (tav_open(path, &archive) != 0) {
    fprintf(stderr, "ERROR: Could not open TAV file.\n");
    return -1;
  }
  int result = tav_verify_all(archive.get(), certificates.der, certificates.der_lengths, count);
  // Bytes read from a file that changed meanwhile prove nothing.
  if (tav_check_unchanged(archive.get()) != 0) result = -1;
  return result == 0 ? 0 : -1;
}

void explain_failure(const char* path) {
  int has_signature_block = 0;
  if (get_tav_file_info(path, &has_signature_block, nullptr, nullptr, nullptr, nullptr) != 0)
    fprintf(stderr, "ERROR: could not determine if TAV is old or new.\n");
  else if (has_signature_block == 0)
    fprintf(stderr, "ERROR: The TAV file is in the old format so has no signature to verify.\n");
}

}  // namespace

int run_verify_command(const char* config_dir, char** nicknames, int count, const char* path) {
  if (count <= 0 || count > static_cast<int>(TAV_MAX_SIGNATURES)) return -1;
  NssSession session;
  if (session.start(init_crypto_library(config_dir)) != 0) {
    fprintf(stderr, "ERROR: Could not initialize crypto library.\n");
    return -1;
  }
  int result;
  {
    Certificates certificates;
    result = find_certificates(nicknames, count, &certificates);
    if (result == 0) result = verify_archive(path, certificates, count);
  }
  if (result != 0) explain_failure(path);
  return result;
}
