// -v: finds each named certificate in the database, verifies the archive's
// signatures against them in order, and on failure explains an old-format archive.
// The archive is opened once, before anything else: the verification and the
// explanation read that one open file.
#include <fcntl.h>    // O_RDONLY
#include <pk11pub.h>  // PK11_FindCertFromNickname

#include <cerrno>
#include <cstdio>

#include "nss_owners.h"  // CertificatePtr, init_crypto_library, NssSession
#include "regular_file.h"  // open_regular_file
#include "tav_resources.h"  // FdOwner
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
      fprintf(stderr, "ERROR: could not find cert from nickname %s",
              printable(stderr, nicknames[i]).c_str());
      return -1;
    }
    certificates->der[i] = certificates->found[i]->derCert.data;
    certificates->der_lengths[i] = certificates->found[i]->derCert.len;
  }
  return 0;
}

// The archive's one open file, or why opening it failed.
struct ArchiveFile {
  const char* path;
  int fd;          // -1 when the open failed
  int open_error;  // errno of the failed open
};

int verify_archive(const ArchiveFile& file, const Certificates& certificates, int count) {
  TavArchivePtr archive;
  if (file.fd < 0) tav_report_open_failure(file.path, file.open_error);
  if (file.fd < 0 || tav_open_fd(file.fd, &archive) != 0) {
    fprintf(stderr, "ERROR: Could not open TAV file.\n");
    return -1;
  }
  int result = tav_verify_all(archive.get(), certificates.der, certificates.der_lengths, count);
  // Bytes read from a file that changed meanwhile prove nothing.
  if (tav_check_unchanged(archive.get()) != 0) result = -1;
  return result == 0 ? 0 : -1;
}

void explain_failure(const ArchiveFile& file) {
  int has_signature_block = 0;
  int info = -1;
  if (file.fd >= 0) {
    info = get_tav_file_info_fd(file.fd, &has_signature_block, nullptr, nullptr, nullptr, nullptr);
  } else {
    tav_report_open_failure(file.path, file.open_error);
    fprintf(stderr, "ERROR: could not read file in get_tav_file_info()\n");
  }
  if (info != 0)
    fprintf(stderr, "ERROR: could not determine if TAV is old or new.\n");
  else if (has_signature_block == 0)
    fprintf(stderr, "ERROR: The TAV file is in the old format so has no signature to verify.\n");
}

}  // namespace

int run_verify_command(const char* config_dir, char** nicknames, int count, const char* path) {
  if (count <= 0 || count > static_cast<int>(TAV_MAX_SIGNATURES)) return -1;
  // A path that is not a regular file is refused at once; a failed open is
  // reported where the archive is first needed, as if it were opened there.
  int fd = open_regular_file(path, O_RDONLY);
  if (fd == NOT_A_REGULAR_FILE) return -1;
  ArchiveFile file{path, fd, fd < 0 ? errno : 0};
  FdOwner file_owner(fd);
  NssSession session;
  if (session.start(init_crypto_library(config_dir)) != 0) {
    fprintf(stderr, "ERROR: Could not initialize crypto library.\n");
    return -1;
  }
  int result;
  {
    Certificates certificates;
    result = find_certificates(nicknames, count, &certificates);
    if (result == 0) result = verify_archive(file, certificates, count);
  }
  if (result != 0) explain_failure(file);
  return result;
}
