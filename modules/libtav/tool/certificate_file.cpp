// Certificates given as files (--cert): PEM or DER, checked to be RSA
// certificates before any archive is read.
#include <base64.h>  // ATOB_AsciiToData
#include <cert.h>    // CERT_NewTempCertificate, CERT_GetDefaultCertDB
#include <keyhi.h>   // SECKEY_GetPublicKeyType

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nss_owners.h"     // CertificatePtr, PublicKeyPtr, NssBytes
#include "tav_resources.h"  // FilePtr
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

// The DER bytes of the first PEM CERTIFICATE block, or false when the text
// has no whole block that decodes.
bool pem_to_der(const std::string& text, std::string* der) {
  static const std::string BEGIN = "-----BEGIN CERTIFICATE-----";
  static const std::string END = "-----END CERTIFICATE-----";
  size_t begin = text.find(BEGIN);
  if (begin == std::string::npos) return false;
  begin += BEGIN.size();
  size_t end = text.find(END, begin);
  if (end == std::string::npos) return false;
  std::string base64;
  for (size_t i = begin; i < end; ++i)
    if (text[i] != '\r' && text[i] != '\n' && text[i] != ' ' && text[i] != '\t')
      base64 += text[i];
  unsigned int length = 0;
  NssBytes decoded(ATOB_AsciiToData(base64.c_str(), &length));
  if (decoded == nullptr || length == 0) return false;
  der->assign(reinterpret_cast<const char*>(decoded.get()), length);
  return true;
}

}  // namespace

int load_certificate_file(const char* path, std::string* der) {
  std::string bytes;
  if (read_whole_file(path, &bytes) != 0) return -1;
  bool pem = bytes.find("-----BEGIN") != std::string::npos;
  if (pem) {
    if (!pem_to_der(bytes, der)) {
      fprintf(stderr, "ERROR: certificate file %s holds no certificate: no PEM CERTIFICATE block\n",
              printable(stderr, path).c_str());
      return -1;
    }
  } else {
    *der = bytes;
  }
  SECItem item{siBuffer, reinterpret_cast<unsigned char*>(der->data()),
               static_cast<unsigned int>(der->size())};
  CertificatePtr certificate(
      CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
  if (!certificate) {
    fprintf(stderr, "ERROR: certificate file %s holds no certificate: %s cannot be decoded\n",
            printable(stderr, path).c_str(), pem ? "its PEM block" : "it");
    return -1;
  }
  PublicKeyPtr key(CERT_ExtractPublicKey(certificate.get()));
  if (!key || SECKEY_GetPublicKeyType(key.get()) != rsaKey) {
    fprintf(stderr, "ERROR: certificate file %s: its key is not an RSA key\n",
            printable(stderr, path).c_str());
    return -1;
  }
  return 0;
}
