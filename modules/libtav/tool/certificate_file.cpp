// Certificates given as files (--cert): exactly one certificate per file, PEM
// or DER, checked to be an RSA certificate before any archive is read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "certificate_bytes.h"  // read_certificate_bytes
#include "owners.h"             // FilePtr
#include "terminal_text.h"  // printable
#include "verify_report.h"

namespace {

// Far more than any certificate needs; a larger file is not one.
constexpr size_t MAX_CERTIFICATE_FILE = 1024 * 1024;

int read_whole_file(const char* path, std::string* bytes) {
  FilePtr file(fopen(path, "rb"));
  if (file == nullptr) {
    fprintf(stderr, "ERROR: could not read certificate file %s: %s\n",
            printable(stderr, path).c_str(), strerror(errno));
    return -1;
  }
  char piece[4096];
  size_t got;
  while ((got = fread(piece, 1, sizeof piece, file.get())) > 0) {
    bytes->append(piece, got);
    if (bytes->size() > MAX_CERTIFICATE_FILE) {
      fprintf(stderr, "ERROR: certificate file %s holds no certificate: it is too large\n",
              printable(stderr, path).c_str());
      return -1;
    }
  }
  if (ferror(file.get())) {
    fprintf(stderr, "ERROR: could not read certificate file %s: %s\n",
            printable(stderr, path).c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int refuse(const char* path, const char* reason, bool no_certificate) {
  fprintf(stderr, no_certificate ? "ERROR: certificate file %s holds no certificate: %s\n"
                                 : "ERROR: certificate file %s: %s\n",
          printable(stderr, path).c_str(), reason);
  return -1;
}

}  // namespace

int load_certificate_file(const char* path, std::string* der, unsigned* signature_bits) {
  std::string bytes;
  if (read_whole_file(path, &bytes) != 0) return -1;
  CertificateFault fault;
  if (read_certificate_bytes(bytes, der, signature_bits, &fault) == 0) return 0;
  if (fault.undecodable) {
    fprintf(stderr, "ERROR: certificate file %s holds no certificate: %s cannot be decoded\n",
            printable(stderr, path).c_str(), fault.pem ? "its PEM block" : "it");
    return -1;
  }
  return refuse(path, fault.reason, fault.no_certificate);
}
