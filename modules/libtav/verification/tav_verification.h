// The verification module: checking every signature of a loaded archive against
// the public keys of an ordered list of certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tav_archive.h"

inline constexpr unsigned TAV_SHA256_LENGTH = 32;

// One trusted certificate as the checks saw it.
struct TavCertificateFacts {
  std::string subject;
  unsigned key_bits = 0;
  unsigned char fingerprint[TAV_SHA256_LENGTH] = {};  // SHA-256 of the DER encoding
  // SHA-256 of the SubjectPublicKeyInfo: two certificates of one key share it.
  unsigned char key_id[TAV_SHA256_LENGTH] = {};
  // The validity period, in microseconds since 1970 (UTC). Signatures are
  // checked whatever it says: an archive signed while the certificate was
  // valid stays verifiable.
  int64_t not_before = 0;
  int64_t not_after = 0;
};

// One signature slot: what it holds and which certificate, if any, verified it.
struct TavSlotFacts {
  uint32_t algorithm_id = 0;
  uint32_t length = 0;  // bytes
  int verified_by = -1;  // position of the certificate whose key verified it
};

// Everything one verification found, for the text and JSON reports.
struct TavVerifyReport {
  int certificate_count = 0;  // certificates whose facts are filled
  TavCertificateFacts certificates[TAV_MAX_SIGNATURES];
  uint32_t slot_count = 0;  // slots read from the signature block
  TavSlotFacts slots[TAV_MAX_SIGNATURES];
  bool checked = false;   // every step before the signature checks succeeded
  int keys_verified = 0;  // threshold: distinct keys that verified at least one slot
  bool passed = false;
  // Why the archive did not pass: the first failure the checks met, in the
  // words of its message without the error prefix (for a signature that did not
  // verify, which one and the certificate's subject, unescaped). Empty when
  // it passed.
  std::string reason;
};

// Signature i must verify with certificate i: 0 when every signature verified
// and their number equals count; -1 otherwise, after the messages (the first
// signature that does not verify is named in a second line, with its
// certificate's subject). An archive with an entry of
// non-zero length outside the content area is refused. The header and the
// signature block are the archive's layout (tav_archive_layout), read once for
// the open archive. report, when given, is filled as far as the checks got.
// NSS must be initialised for the whole call.
int tav_verify_all(TavArchive* archive, const unsigned char* const* certificates,
                   const uint32_t* certificate_lengths, int count,
                   TavVerifyReport* report = nullptr);

// threshold 0: tav_verify_all's rule (signature i verifies with certificate
// i), with the same messages; the first signature that does not verify is
// named in a second line, with its certificate's subject. Either way an
// archive with an entry of non-zero length outside
// the content area is refused. threshold K (1 to 8): the certificates are a set
// of trusted keys, told apart by key_id, and the archive passes when at least
// K distinct keys each verify one of its signatures or more; a slot that no key
// verifies (an unknown algorithm ID included) does not fail the run by
// itself, and a miss reports nothing here: the caller words it from the report.
// 0 when the archive passed, -1 otherwise; the report is filled as far as the
// checks got.
int tav_verify_report(TavArchive* archive, const unsigned char* const* certificates,
                      const uint32_t* certificate_lengths, int count, int threshold,
                      TavVerifyReport* report);

// -I's check: 0 when signature (signature_length bytes), put in slot index,
// verifies the archive's signed data with the certificate's key; -1 after a
// message otherwise. The slot must exist with that length and algorithm ID 2.
int tav_verify_replacement(TavArchive* archive, const unsigned char* certificate,
                           uint32_t certificate_length, uint32_t index,
                           const unsigned char* signature, uint32_t signature_length);

// ---- Verification in steps ----
// For a caller that reads the signed data itself, in one pass with other work
// on the same bytes: tav_verify_begin reads the layout and the signatures and
// checks the keys; the caller then feeds the signed data (the ranges
// tav_signed_ranges gives for tav_verify_layout) into tav_verify_digest, and
// tav_verify_end checks every signature against that digest. The caller also
// checks the content-range rule, on the index bytes it hashed. Messages and
// the report are tav_verify_report's.

class Sha384;      // see signed_digest.h
struct TavLayout;  // see tav_layout.h
class TavVerifySteps;
void tav_discard_verify_steps(TavVerifySteps* steps);
struct TavVerifyStepsDeleter {
  void operator()(TavVerifySteps* steps) const { tav_discard_verify_steps(steps); }
};
using TavVerifyStepsPtr = std::unique_ptr<TavVerifySteps, TavVerifyStepsDeleter>;

// 0 with *out holding the steps, or -1 after tav_verify_report's message.
int tav_verify_begin(TavArchive* archive, const unsigned char* const* certificates,
                     const uint32_t* certificate_lengths, int count, int threshold,
                     TavVerifyReport* report, TavVerifyStepsPtr* out);
// The layout read by tav_verify_begin: every signature entry walked and in the file.
const TavLayout& tav_verify_layout(const TavVerifySteps* steps);
// The begun digest of the signed data.
Sha384* tav_verify_digest(TavVerifySteps* steps);
// Finishes the digest and checks the signatures: 0 when the archive passed.
int tav_verify_end(TavVerifySteps* steps);
