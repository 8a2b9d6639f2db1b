// One trusted certificate given as bytes: exactly one certificate, PEM or DER,
// checked to be an RSA certificate. The command line reads them from --cert
// files, a library client hands them over in memory; both go through this
// one strict reader.
#pragma once

#include <string>

// Why bytes were refused.
struct CertificateFault {
  const char* reason = nullptr;  // the words after "<source>: ", or null
  bool no_certificate = false;   // the bytes hold no certificate at all
  bool pem = false;              // the bytes were taken as PEM text
  bool undecodable = false;      // the certificate cannot be decoded (reason is null)
};

// Reads the one certificate of bytes into der: a PEM CERTIFICATE block (one
// BEGIN and one END line, text around them) or DER alone, nothing after it,
// with an RSA key. NSS must be initialised. 0, or -1 with *fault filled.
// signature_bits, when given, receives the length in bits of the signatures
// the certificate's key makes.
int read_certificate_bytes(const std::string& bytes, std::string* der, unsigned* signature_bits,
                           CertificateFault* fault);
