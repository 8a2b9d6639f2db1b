// The pieces of the verification command: certificate files, and the two
// printers (text for --verbose, JSON for --json) over the same records.
#pragma once

#include <string>
#include <vector>

#include "tav_verification.h"

// The names of the trusted certificates, in the order given: nicknames (-n)
// or file paths (--cert).
struct TrustedNames {
  bool from_files = false;
  const char* const* names = nullptr;
  int count = 0;
};

// What verification found for one archive operand.
struct ArchiveVerdict {
  const char* path = nullptr;
  TavVerifyReport report;
  bool passed = false;
};

// Reads a certificate in PEM (its first CERTIFICATE block) or DER form from
// path into der; NSS must be initialised. 0, or -1 after an "ERROR: " line
// naming the file and the reason: unreadable, no certificate, or a key that
// is not an RSA key. signature_bits, when given, receives the length in bits of
// the signatures the certificate's key makes.
int load_certificate_file(const char* path, std::string* der, unsigned* signature_bits = nullptr);

// Upper-case hex pairs joined by colons.
std::string fingerprint_text(const unsigned char* digest, unsigned length);

// --verbose: one line per signature slot, then the archive's verdict.
void print_verdict_text(const TrustedNames& trusted, const ArchiveVerdict& verdict);
// --json: the one document for the whole run; threshold 0 is printed as null.
void print_verdicts_json(const TrustedNames& trusted, int threshold,
                         const std::vector<ArchiveVerdict>& verdicts);
