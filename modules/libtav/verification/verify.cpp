// Verification: checks the signatures of a loaded archive against the public
// keys of certificates, by position or against a threshold of distinct keys,
// and records what it found for the reports. The header and the signature block
// come from the open archive's one layout (tav_archive_layout), which the
// caller's other steps share; the signed data is the ranges it defines,
// hashed once, and every signature is checked against that one digest. An
// archive with an entry outside the content area is refused whatever its
// signatures say.
#include <cert.h>      // CERT_GetDefaultCertDB, CERT_NewTempCertificate
#include <cryptohi.h>  // VFY_CreateContext, VFY_VerifyDigestDirect
#include <keyhi.h>     // SECKEY_PublicKeyStrength, SECKEY_PublicKeyStrengthInBits
#include <pk11pub.h>   // PK11_HashBuf
#include <secoid.h>    // SEC_OID_PKCS1_SHA384_WITH_RSA_ENCRYPTION, SEC_OID_SHA384, SEC_OID_SHA256

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diagnostics.h"  // report_error, report_message
#include "nss_owners.h"
#include "signed_digest.h"
#include "tav_format.h"
#include "tav_layout.h"
#include "owners.h"
#include "verification_internal.h"

namespace {

constexpr uint32_t MAX_VERIFIED_SIGNATURE_LENGTH = 2048;
constexpr unsigned MIN_KEY_STRENGTH = 256;  // bytes

// The working tables of one call; their owners release everything on any exit.
struct VerifyState {
  PublicKeyPtr keys[TAV_MAX_SIGNATURES];
  uint32_t algorithm_ids[TAV_MAX_SIGNATURES] = {};
  MallocPtr<unsigned char> signatures[TAV_MAX_SIGNATURES];
  uint32_t signature_lengths[TAV_MAX_SIGNATURES] = {};
  uint32_t signature_count = 0;
  const TavLayout* layout = nullptr;  // the archive's layout, read once for it
  DigestContextPtr digest_context;
  unsigned char digest[SHA384_DIGEST_LENGTH] = {};
  int threshold = 0;  // 0: the positional rule
  TavVerifyReport* report = nullptr;
};

// Reports the formatted text as an error, and keeps the text as the
// report's reason when it is the first failure.
__attribute__((format(printf, 2, 3))) int fail(VerifyState* state, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  report_error("ERROR: %s", text);
  if (state->report != nullptr && state->report->reason.empty()) state->report->reason = text;
  return -1;
}

// Subject, key size, fingerprint and key identity of one certificate.
int record_facts(CERTCertificate* certificate, SECKEYPublicKey* key, TavCertificateFacts* facts) {
  facts->subject = certificate->subjectName != nullptr ? certificate->subjectName : "";
  facts->key_bits = SECKEY_PublicKeyStrengthInBits(key);
  PRTime not_before = 0;
  PRTime not_after = 0;
  if (CERT_GetCertTimes(certificate, &not_before, &not_after) != SECSuccess) return -1;
  facts->not_before = not_before;
  facts->not_after = not_after;
  if (PK11_HashBuf(SEC_OID_SHA256, facts->fingerprint, certificate->derCert.data,
                   static_cast<PRInt32>(certificate->derCert.len)) != SECSuccess ||
      PK11_HashBuf(SEC_OID_SHA256, facts->key_id, certificate->derPublicKey.data,
                   static_cast<PRInt32>(certificate->derPublicKey.len)) != SECSuccess)
    return -1;
  return 0;
}

int load_public_keys(const unsigned char* const* certificates,
                     const uint32_t* certificate_lengths, int count, VerifyState* state) {
  for (int i = 0; i < count; ++i) {
    if (certificates[i] == nullptr) return fail(state, "Could not load public key.");
    SECItem der{siBuffer, const_cast<unsigned char*>(certificates[i]), certificate_lengths[i]};
    CertificatePtr certificate(
        CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE));
    if (!certificate) return fail(state, "Could not load public key.");
    if (const char* algorithm = non_rsa_key_algorithm(certificate.get()))
      return fail(state,
                  "Certificate %d does not hold an RSA key (rsaEncryption) but %s; only RSA "
                  "signatures are checked",
                  i, algorithm);
    state->keys[i].reset(CERT_ExtractPublicKey(certificate.get()));
    if (!state->keys[i] ||
        record_facts(certificate.get(), state->keys[i].get(),
                     &state->report->certificates[i]) != 0)
      return fail(state, "Could not load public key.");
    state->report->certificate_count = i + 1;
  }
  return 0;
}

// Signature j as the layout reader found it: checked as the entries are
// read in order, so the first entry that cannot be read decides the message.
int read_one_signature(const TavArchive* archive, uint32_t j, VerifyState* state) {
  const TavLayout& layout = *state->layout;
  if (j >= layout.signatures_walked) {
    // The walk stopped at this entry's header: the file ends inside it.
    uint64_t left = layout.file_size - layout.signature_block_end;
    return fail(state, left < 4 ? "Could not read signatures algorithm ID."
                                : "Could not read signatures length.");
  }
  const TavSignatureEntry& entry = layout.signatures[j];
  state->algorithm_ids[j] = entry.algorithm_id;
  if (entry.length > MAX_VERIFIED_SIGNATURE_LENGTH)
    return fail(state, "Signature length is too large to verify.");
  state->signatures[j].reset(
      static_cast<unsigned char*>(malloc(entry.length > 0 ? entry.length : 1)));
  if (!state->signatures[j]) return fail(state, "Could not allocate buffer for signature.");
  state->signature_lengths[j] = entry.length;
  uint64_t cursor = entry.bytes_offset;
  if (j == layout.first_overflowing_signature ||
      buf_read_exact(archive, state->signatures[j].get(), &cursor, entry.length) != 0)
    return fail(state, "Could not read extracted signature.");
  state->report->slots[j].algorithm_id = entry.algorithm_id;
  state->report->slots[j].length = entry.length;
  state->report->slot_count = j + 1;
  // The bytes are read before the ID is checked, so a truncated entry is
  // reported as such whatever its ID. Against a threshold, a slot of another
  // algorithm is one that no trusted key verifies.
  if (state->threshold == 0 && entry.algorithm_id != TAV_SIGNATURE_ALGORITHM_RSA_SHA384)
    return fail(state, "Unknown signature algorithm ID.");
  return 0;
}

// Takes the archive's layout: the signature count and the signature entries,
// and with them the content area and the signed data of the later steps.
int read_signature_block(TavArchive* archive, VerifyState* state) {
  state->layout = &tav_archive_layout(archive);
  const TavLayout& layout = *state->layout;
  if (!layout.has_signature_count) {
    return fail(state, layout.file_size < TAV_SIGNATURE_COUNT_POS
                           ? "Could not seek to the signature block."
                           : "Could not read number of signatures.");
  }
  uint32_t count = layout.signature_count;
  if (count > TAV_MAX_SIGNATURES)
    return fail(state, "At most %d signatures can be specified.",
                static_cast<int>(TAV_MAX_SIGNATURES));
  if (count == 0) return fail(state, "There must be at least one signature.");
  state->signature_count = count;
  for (uint32_t j = 0; j < count; ++j)
    if (read_one_signature(archive, j, state) != 0) return -1;
  return 0;
}

// Each key that takes part needs to be one that NSS accepts for checking a
// SHA-384 RSA signature: the key of each signature position, or against a
// threshold every trusted key. A verify context is made and begun for it, as
// NSS applies those checks there, and dropped again: the check itself runs on
// the digest.
int check_keys(VerifyState* state, int count) {
  uint32_t keys_used = state->threshold == 0 ? state->signature_count
                                             : static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < keys_used; ++i) {
    SECKEYPublicKey* key = state->keys[i].get();
    bool usable = key != nullptr;
    if (usable && SECKEY_PublicKeyStrength(key) < MIN_KEY_STRENGTH) {
      fail(state, "Key length must be >= %d bytes", static_cast<int>(MIN_KEY_STRENGTH));
      usable = false;
    }
    if (usable) {
      VerifyContextPtr context(
          VFY_CreateContext(key, nullptr, SEC_OID_PKCS1_SHA384_WITH_RSA_ENCRYPTION, nullptr));
      usable = context && VFY_Begin(context.get()) == SECSuccess;
    }
    if (!usable) return fail(state, "Could not initialize signature handle.");
  }
  state->digest_context = begin_sha384();
  if (!state->digest_context) return fail(state, "Could not initialize signature handle.");
  return 0;
}

// Everything from the end of the signature block to the end of the archive,
// in large pieces; hashing overlaps reading when there is more than one.
int hash_data_region(TavArchive* archive, uint64_t* cursor, Sha384* digest) {
  uint64_t length = archive->size() - *cursor;
  PieceHasher hasher(digest, length > PieceHasher::PIECE_SIZE);
  while (*cursor < archive->size() && !hasher.failed()) {
    unsigned char* buffer = hasher.next_buffer();
    int got = buffer == nullptr ? -1
                                : buf_read_upto(archive, buffer, cursor, PieceHasher::PIECE_SIZE);
    if (got <= 0) {
      hasher.finish(nullptr);
      report_message("ERROR: Could not read data block");
      return -1;
    }
    hasher.hash(static_cast<size_t>(got));
  }
  if (hasher.finish(nullptr) != 0) {
    report_message("ERROR: Error updating verify context with data block.");
    return -1;
  }
  return 0;
}

// Feeds the signed data: bytes 0 to 19, each entry's ID and length, and
// everything after the last signature, leaving out the signature bytes.
int hash_signed_data(TavArchive* archive, VerifyState* state) {
  Sha384* digest = state->digest_context.get();
  unsigned char block[TAV_SIGNATURE_ENTRIES_POS];
  // The ranges the layout reader defines, as signing and --digest hash them.
  TavSignedRange ranges[TAV_MAX_SIGNED_RANGES];
  int range_count = tav_signed_ranges(*state->layout, ranges);
  if (range_count < 0) return fail(state, "Could not read signature block");
  for (int i = 0; i < range_count; ++i) {
    const TavSignedRange& range = ranges[i];
    uint64_t cursor = range.offset;
    const char* label = range.kind == TavSignedRange::HEADER         ? "signature block"
                        : range.kind == TavSignedRange::ALGORITHM_ID ? "signature algorithm ID"
                                                                     : "signature length";
    int status = range.kind == TavSignedRange::DATA
                     ? hash_data_region(archive, &cursor, digest)
                     : verify_update_from_buffer(archive, &cursor, block,
                                                 static_cast<uint32_t>(range.length), digest,
                                                 label);
    if (status != 0) {
      state->report->reason = "the signed data could not be read";
      return -1;
    }
  }
  if (finish_sha384(digest, state->digest) != 0)
    return fail(state, "Error updating verify context with data block.");
  return 0;
}

bool signature_verifies(VerifyState* state, uint32_t slot, SECKEYPublicKey* key) {
  SECItem signature{siBuffer, state->signatures[slot].get(), state->signature_lengths[slot]};
  SECItem digest{siBuffer, state->digest, SHA384_DIGEST_LENGTH};
  return VFY_VerifyDigestDirect(&digest, key, &signature, SEC_OID_PKCS1_RSA_ENCRYPTION,
                                SEC_OID_SHA384, nullptr) == SECSuccess;
}

// Says which signature did not verify, and with which certificate.
void report_failed_signature(VerifyState* state, uint32_t slot) {
  report_message("ERROR: Error verifying signature.");
  const std::string& subject = state->report->certificates[slot].subject;
  char start[96];
  snprintf(start, sizeof start, "signature %u did not verify with certificate %u", slot, slot);
  report_error("ERROR: %s (%s)", start, subject.c_str());
  state->report->reason = std::string(start) + " (" + subject + ")";
}

// The positional rule: returns the number of signatures that verified, in
// position order, up to the first that does not. The slots after it are
// still checked, for the report only.
uint32_t check_signatures(VerifyState* state) {
  uint32_t verified = 0;
  bool failed = false;
  for (uint32_t i = 0; i < state->signature_count; ++i) {
    if (signature_verifies(state, i, state->keys[i].get())) {
      state->report->slots[i].verified_by = static_cast<int>(i);
      if (!failed) ++verified;
    } else if (!failed) {
      report_failed_signature(state, i);
      failed = true;
    }
  }
  return verified;
}

bool same_key(const TavVerifyReport& report, int a, int b) {
  return memcmp(report.certificates[a].key_id, report.certificates[b].key_id,
                TAV_SHA256_LENGTH) == 0;
}

// The threshold rule: each slot of the known algorithm is tried with every
// distinct trusted key (the first certificate of a key stands for it), and
// each key is counted once, however many slots it verified.
int count_verifying_keys(VerifyState* state, int count) {
  TavVerifyReport& report = *state->report;
  bool counted[TAV_MAX_SIGNATURES] = {};
  int keys_verified = 0;
  for (int k = 0; k < count; ++k) {
    bool first_of_its_key = true;
    for (int earlier = 0; earlier < k && first_of_its_key; ++earlier)
      first_of_its_key = !same_key(report, earlier, k);
    if (!first_of_its_key) continue;
    for (uint32_t slot = 0; slot < state->signature_count; ++slot) {
      if (report.slots[slot].verified_by >= 0 ||
          state->algorithm_ids[slot] != TAV_SIGNATURE_ALGORITHM_RSA_SHA384 ||
          !signature_verifies(state, slot, state->keys[k].get()))
        continue;
      report.slots[slot].verified_by = k;
      if (!counted[k]) ++keys_verified;
      counted[k] = true;
    }
  }
  return keys_verified;
}

// The checks once the digest is made: the threshold or the positional rule
// over every signature, with their messages and the report.
int judge_signatures(VerifyState* state, int count) {
  TavVerifyReport* report = state->report;
  int threshold = state->threshold;
  report->checked = true;
  if (threshold > 0) {
    report->keys_verified = count_verifying_keys(state, count);
    report->passed = report->keys_verified >= threshold;
    if (!report->passed) {
      char text[128];
      snprintf(text, sizeof text,
               "Only %d of the %d trusted keys required verified a signature.",
               report->keys_verified, threshold);
      report->reason = text;
    }
    return report->passed ? 0 : -1;
  }
  uint32_t verified = check_signatures(state);
  if (verified != state->signature_count) return -1;
  if (verified != static_cast<uint32_t>(count))
    return fail(state, "Only %d of %d signatures were verified.", static_cast<int>(verified),
                count);
  report->passed = true;
  return 0;
}

}  // namespace

int verify_update_from_buffer(TavArchive* archive, uint64_t* cursor, unsigned char* dest,
                              uint32_t length, Sha384* digest, const char* label) {
  if (label == nullptr) {
    report_message("ERROR: Invalid parameter specified.");
    return -1;
  }
  if (buf_read_exact(archive, dest, cursor, length) != 0) {
    report_error("ERROR: Could not read %s", label);
    return -1;
  }
  if (digest->update(dest, length) != 0) {
    report_error("ERROR: Could not update verify context for %s", label);
    return -1;
  }
  return 0;
}

namespace {

// Both rules: see tav_verify_report.
int verify_archive(TavArchive* archive, const unsigned char* const* certificates,
                   const uint32_t* certificate_lengths, int count, int threshold,
                   TavVerifyReport* report) {
  if (archive == nullptr || certificates == nullptr || certificate_lengths == nullptr ||
      report == nullptr || count <= 0 || count > static_cast<int>(TAV_MAX_SIGNATURES) ||
      threshold < 0 || threshold > static_cast<int>(TAV_MAX_SIGNATURES)) {
    report_message("ERROR: Invalid parameter specified.");
    return -1;
  }
  *report = TavVerifyReport{};
  VerifyState state;
  state.threshold = threshold;
  state.report = report;
  if (load_public_keys(certificates, certificate_lengths, count, &state) != 0 ||
      read_signature_block(archive, &state) != 0 || check_keys(&state, count) != 0 ||
      hash_signed_data(archive, &state) != 0)
    return -1;
  // Signature bytes are not signed: an entry whose content lies in a slot (or
  // anywhere outside the content area) is not covered by any signature.
  int rule = tav_check_content_ranges(archive->fd(), *state.layout);
  if (rule != 0) {
    report->reason = rule > 0 ? "an entry lies outside the content area"
                              : "the index could not be read";
    return -1;
  }
  return judge_signatures(&state, count);
}

}  // namespace

int tav_verify_all(TavArchive* archive, const unsigned char* const* certificates,
                   const uint32_t* certificate_lengths, int count, TavVerifyReport* report) {
  TavVerifyReport unused;
  return verify_archive(archive, certificates, certificate_lengths, count, 0,
                        report != nullptr ? report : &unused);
}

int tav_verify_report(TavArchive* archive, const unsigned char* const* certificates,
                      const uint32_t* certificate_lengths, int count, int threshold,
                      TavVerifyReport* report) {
  return verify_archive(archive, certificates, certificate_lengths, count, threshold, report);
}

int tav_verify_replacement(TavArchive* archive, const unsigned char* certificate,
                           uint32_t certificate_length, uint32_t index,
                           const unsigned char* signature, uint32_t signature_length) {
  if (archive == nullptr || certificate == nullptr || signature == nullptr) {
    report_message("ERROR: Invalid parameter specified.");
    return -1;
  }
  TavVerifyReport report;
  VerifyState state;
  state.threshold = 1;  // the other slots' algorithms do not matter here
  state.report = &report;
  if (load_public_keys(&certificate, &certificate_length, 1, &state) != 0 ||
      read_signature_block(archive, &state) != 0 || check_keys(&state, 1) != 0 ||
      hash_signed_data(archive, &state) != 0)
    return -1;
  if (index >= state.signature_count) {
    report_message("ERROR: Signature index was out of range");
    return -1;
  }
  if (state.signature_lengths[index] != signature_length) {
    report_message("ERROR: Signature length must be the same");
    return -1;
  }
  if (state.algorithm_ids[index] != TAV_SIGNATURE_ALGORITHM_RSA_SHA384) {
    report_message("ERROR: Unknown signature algorithm ID.");
    return -1;
  }
  SECItem item{siBuffer, const_cast<unsigned char*>(signature), signature_length};
  SECItem digest{siBuffer, state.digest, SHA384_DIGEST_LENGTH};
  if (VFY_VerifyDigestDirect(&digest, state.keys[0].get(), &item, SEC_OID_PKCS1_RSA_ENCRYPTION,
                             SEC_OID_SHA384, nullptr) != SECSuccess) {
    report_message("ERROR: Error verifying signature.");
    return -1;
  }
  return 0;
}

// ---- Verification in steps ----

class TavVerifySteps {
 public:
  VerifyState state;
  int count = 0;
};

void tav_discard_verify_steps(TavVerifySteps* steps) { delete steps; }

int tav_verify_begin(TavArchive* archive, const unsigned char* const* certificates,
                     const uint32_t* certificate_lengths, int count, int threshold,
                     TavVerifyReport* report, TavVerifyStepsPtr* out) {
  out->reset();
  if (archive == nullptr || certificates == nullptr || certificate_lengths == nullptr ||
      report == nullptr || count <= 0 || count > static_cast<int>(TAV_MAX_SIGNATURES) ||
      threshold < 0 || threshold > static_cast<int>(TAV_MAX_SIGNATURES)) {
    report_message("ERROR: Invalid parameter specified.");
    return -1;
  }
  *report = TavVerifyReport{};
  TavVerifyStepsPtr steps(new TavVerifySteps);
  steps->count = count;
  VerifyState& state = steps->state;
  state.threshold = threshold;
  state.report = report;
  if (load_public_keys(certificates, certificate_lengths, count, &state) != 0 ||
      read_signature_block(archive, &state) != 0 || check_keys(&state, count) != 0)
    return -1;
  *out = std::move(steps);
  return 0;
}

const TavLayout& tav_verify_layout(const TavVerifySteps* steps) { return *steps->state.layout; }

Sha384* tav_verify_digest(TavVerifySteps* steps) { return steps->state.digest_context.get(); }

int tav_verify_end(TavVerifySteps* steps) {
  VerifyState* state = &steps->state;
  if (finish_sha384(state->digest_context.get(), state->digest) != 0)
    return fail(state, "Error updating verify context with data block.");
  return judge_signatures(state, steps->count);
}
