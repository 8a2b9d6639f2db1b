// Certificates given as files (--cert): exactly one certificate per file, PEM
// or DER, checked to be an RSA certificate before any archive is read.
#include <base64.h>  // ATOB_AsciiToData
#include <cert.h>    // CERT_NewTempCertificate, CERT_GetDefaultCertDB
#include <keyhi.h>   // SECKEY_GetPublicKeyType

#include <cctype>  // isalnum
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nss_owners.h"     // CertificatePtr, PublicKeyPtr, NssBytes
#include "owners.h"  // FilePtr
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

// The length of the DER SEQUENCE at the start of bytes, header included, or 0
// when bytes do not start with one (indefinite lengths are not DER). The
// length may run past the end of bytes.
uint64_t der_sequence_length(const std::string& bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x30) return 0;
  const unsigned first = static_cast<unsigned char>(bytes[1]);
  if (first < 0x80) return 2 + uint64_t{first};
  const unsigned length_bytes = first & 0x7f;
  // A file is at most 1 MiB: four length bytes are more than enough.
  if (length_bytes == 0 || length_bytes > 4 || bytes.size() < 2 + length_bytes) return 0;
  uint64_t length = 0;
  for (unsigned i = 0; i < length_bytes; ++i)
    length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
  return 2 + length_bytes + length;
}

// Cuts der to the DER SEQUENCE it starts with; true when bytes followed it,
// which one certificate per file leaves no room for. What does not start
// with a whole SEQUENCE is left whole, for the decoder to refuse.
bool cut_after_sequence(std::string* der) {
  const uint64_t length = der_sequence_length(*der);
  if (length == 0 || length >= der->size()) return false;
  der->resize(length);
  return true;
}

constexpr char PEM_BEGIN[] = "-----BEGIN CERTIFICATE-----";
constexpr char PEM_END[] = "-----END CERTIFICATE-----";

// Whether text holds marker at position, at the start of a line, and nothing
// else on that line but a CR before its line end (or the end of the text).
bool is_marker_line(const std::string& text, size_t position, const char* marker) {
  if (position != 0 && text[position - 1] != '\n') return false;
  if (text.compare(position, strlen(marker), marker) != 0) return false;
  size_t after = position + strlen(marker);
  if (after < text.size() && text[after] == '\r') ++after;
  return after == text.size() || text[after] == '\n';
}

size_t count_of(const std::string& text, const char* needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Text around the block, as a certificate printer writes it: printable
// characters, tabs and line ends (bytes above 127 are taken as UTF-8).
bool is_text(const std::string& text, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
  }
  return true;
}

// The DER bytes of the one PEM CERTIFICATE block of text, or nullptr with the
// reason. The block is framed here rather than by a decoder that would find a
// marker anywhere or stop at the first block: one BEGIN line and one END
// line, each at the start of its line, base64 between them, and text around
// them that holds no other marker.
const char* pem_to_der(const std::string& text, std::string* der, bool* no_certificate) {
  *no_certificate = true;
  const size_t begin = text.find(PEM_BEGIN);
  if (begin == std::string::npos) return "no PEM CERTIFICATE block";
  *no_certificate = false;
  if (count_of(text, "-----BEGIN") != 1)
    return "it holds more than one -----BEGIN (one certificate per file)";
  if (count_of(text, "-----END") > 1)
    return "it holds more than one -----END (one certificate per file)";
  if (!is_marker_line(text, begin, PEM_BEGIN))
    return "its -----BEGIN CERTIFICATE----- is not a line of its own";
  const size_t end = text.find(PEM_END, begin);
  *no_certificate = true;
  if (end == std::string::npos) return "no -----END CERTIFICATE----- line ends its PEM block";
  *no_certificate = false;
  if (!is_marker_line(text, end, PEM_END))
    return "its -----END CERTIFICATE----- is not a line of its own";
  if (!is_text(text, 0, begin) || !is_text(text, end, text.size()))
    return "bytes outside its PEM block are not text";
  std::string base64;
  for (size_t i = begin + strlen(PEM_BEGIN); i < end; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
      return "its PEM block holds a character that is not base64";
    base64 += c;
  }
  unsigned int length = 0;
  NssBytes decoded(ATOB_AsciiToData(base64.c_str(), &length));
  if (decoded == nullptr || length == 0) {
    *no_certificate = true;
    return "its PEM block cannot be decoded";
  }
  der->assign(reinterpret_cast<const char*>(decoded.get()), length);
  return nullptr;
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
  bool pem = bytes.find("-----BEGIN") != std::string::npos;
  if (pem) {
    bool no_certificate = false;
    const char* fault = pem_to_der(bytes, der, &no_certificate);
    if (fault != nullptr) return refuse(path, fault, no_certificate);
  } else {
    *der = bytes;
  }
  // The certificate is decoded alone: bytes after it are refused once it is
  // known to be one.
  const bool bytes_follow = cut_after_sequence(der);
  SECItem item{siBuffer, reinterpret_cast<unsigned char*>(der->data()),
               static_cast<unsigned int>(der->size())};
  CertificatePtr certificate(
      CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
  if (!certificate) {
    fprintf(stderr, "ERROR: certificate file %s holds no certificate: %s cannot be decoded\n",
            printable(stderr, path).c_str(), pem ? "its PEM block" : "it");
    return -1;
  }
  if (bytes_follow)
    return refuse(path,
                  pem ? "bytes follow the certificate in its PEM block"
                      : "bytes follow its DER certificate (one certificate per file, nothing else)",
                  false);
  PublicKeyPtr key(CERT_ExtractPublicKey(certificate.get()));
  if (!key || SECKEY_GetPublicKeyType(key.get()) != rsaKey) {
    fprintf(stderr, "ERROR: certificate file %s: its key is not an RSA key\n",
            printable(stderr, path).c_str());
    return -1;
  }
  // An RSA signature is as long as the key's modulus.
  if (signature_bits != nullptr) *signature_bits = SECKEY_PublicKeyStrength(key.get()) * 8;
  return 0;
}
