// The verification reports: text lines for --verbose and one JSON document
// for --json, both printed from the same ArchiveVerdict records.
#include "verify_report.h"

#include <prtime.h>  // PR_Now

#include <cstdio>
#include <ctime>  // gmtime_r, strftime

#include <nlohmann/json.hpp>  // nlohmann::json

#include "json_output.h"  // set_byte_string
#include "terminal_text.h"  // fput_entry_name, is_terminal

namespace {

using nlohmann::json;

// Builds the part of a --verbose signature line shared by every slot; the caller then appends
// either "not verified" or the certificate that verified it. The length is widened to unsigned
// long long before the multiplication by 8, so a length near the uint32_t limit cannot wrap. For
// example, 256 bytes gives "2048 bits".
std::string signature_line_start(uint32_t index, const TavSlotFacts& slot) {
  char text[128];
  snprintf(text, sizeof text, "signature %u: algorithm ID %u, %llu bits, ", index,
           slot.algorithm_id, static_cast<unsigned long long>(slot.length) * 8);
  return text;
}

// Names and paths are bytes: escaped on a terminal, as entry names are.
void put_name(const char* name) { fput_entry_name(name, stdout, is_terminal(stdout)); }

// A time of a certificate's validity period, as "2026-12-14 16:25:11 UTC".
std::string utc_text(int64_t microseconds) {
  // Integer division drops the sub-second part, so a not_after of 1500000 microseconds prints as
  // second 1.
  time_t seconds = static_cast<time_t>(microseconds / 1000000);
  struct tm parts;
  char text[40];
  // If gmtime_r cannot convert the time or strftime writes nothing, the text becomes "(unknown)".
  // The buffer is returned only once it has been filled.
  if (gmtime_r(&seconds, &parts) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return "(unknown)";
  return text;
}

// One line per trusted certificate with its validity period; an expired or
// not yet valid certificate is said so, and the verdict does not change.
void print_validity(const TrustedNames& trusted, const TavVerifyReport& report) {
  // The time is read once, so every certificate in the loop is judged against the same instant.
  // PR_Now counts microseconds since 1970, the same unit as not_before and not_after.
  const int64_t now = PR_Now();
  // trusted.names is indexed by the same position as report.certificates, so it must hold at least
  // certificate_count entries.
  for (int i = 0; i < report.certificate_count; ++i) {
    const TavCertificateFacts& facts = report.certificates[i];
    printf("certificate %d (", i);
    put_name(trusted.names[i]);
    printf("): valid from %s to %s", utc_text(facts.not_before).c_str(),
           utc_text(facts.not_after).c_str());
    // The comparison is strict: at exactly not_after, or exactly not_before, the certificate is
    // reported with no remark.
    if (now > facts.not_after)
      fputs(", expired", stdout);
    else if (now < facts.not_before)
      fputs(", not yet valid", stdout);
    fputc('\n', stdout);
  }
}

// The JSON for the certificate that verified a slot. position is that slot's verified_by. The name
// goes through set_byte_string because names are bytes, while the subject is stored as an ordinary
// string.
json certificate_json(const TrustedNames& trusted, const TavVerifyReport& report, int position) {
  const TavCertificateFacts& facts = report.certificates[position];
  json certificate = json::object();
  certificate["source"] = trusted.from_files ? "file" : "nickname";
  set_byte_string(certificate, "name", trusted.names[position]);
  certificate["subject"] = facts.subject;
  certificate["key_bits"] = facts.key_bits;
  certificate["sha256_fingerprint"] = fingerprint_text(facts.fingerprint, TAV_SHA256_LENGTH);
  return certificate;
}

// Why an archive failed: the verification's own reason, or what the command
// met around it (the archive not opened or read, or changed meanwhile).
std::string failure_reason(const ArchiveVerdict& verdict) {
  const TavVerifyReport& report = verdict.report;
  // The report's own reason comes first. A report that passed but whose verdict failed means the
  // failure came after the checks, as the message says. A report with neither a reason nor a pass
  // never got as far as the checks.
  if (!report.reason.empty()) return report.reason;
  if (report.passed) return "the archive changed while it was read";
  return "the archive could not be opened or read";
}

json verdict_json(const TrustedNames& trusted, const ArchiveVerdict& verdict) {
  json archive = json::object();
  set_byte_string(archive, "archive", verdict.path);
  archive["passed"] = verdict.passed;
  // The "reason" key is present only on a failed archive, so a passing archive's object has no
  // reason at all.
  if (!verdict.passed) archive["reason"] = failure_reason(verdict);
  json signatures = json::array();
  const TavVerifyReport& report = verdict.report;
  for (uint32_t i = 0; i < report.slot_count; ++i) {
    const TavSlotFacts& slot = report.slots[i];
    json signature = {{"index", i},
                      {"algorithm_id", slot.algorithm_id},
                      {"length", slot.length},
                      {"bits", static_cast<uint64_t>(slot.length) * 8},
                      {"verified", slot.verified_by >= 0}};
    // An unverified slot gets a null certificate rather than no key, so every signature object has
    // the same keys.
    signature["certificate"] =
        slot.verified_by >= 0 ? certificate_json(trusted, report, slot.verified_by) : json(nullptr);
    signatures.push_back(signature);
  }
  archive["signatures"] = signatures;
  return archive;
}

}  // namespace

// Each byte becomes two upper-case hex digits, with a colon before every byte but the first:
// {0xAB, 0x01} gives "AB:01". pair holds ":XX" plus its terminator in exactly 4 chars. A length of
// 0 gives an empty string.
std::string fingerprint_text(const unsigned char* digest, unsigned length) {
  std::string text;
  char pair[4];
  for (unsigned i = 0; i < length; ++i) {
    snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += pair;
  }
  return text;
}

void print_verdict_text(const TrustedNames& trusted, const ArchiveVerdict& verdict) {
  const TavVerifyReport& report = verdict.report;
  fputs("archive: ", stdout);
  put_name(verdict.path);
  fputc('\n', stdout);
  for (uint32_t i = 0; i < report.slot_count; ++i) {
    const TavSlotFacts& slot = report.slots[i];
    fputs(signature_line_start(i, slot).c_str(), stdout);
    // A slot with verified_by -1 must stop here: going on would index report.certificates at -1.
    if (slot.verified_by < 0) {
      fputs("not verified\n", stdout);
      continue;
    }
    const TavCertificateFacts& facts = report.certificates[slot.verified_by];
    fputs(trusted.from_files ? "verified by file " : "verified by nickname ", stdout);
    put_name(trusted.names[slot.verified_by]);
    fputs(", subject ", stdout);
    put_name(facts.subject.c_str());
    printf(", key %u bits, SHA-256 fingerprint %s\n", facts.key_bits,
           fingerprint_text(facts.fingerprint, TAV_SHA256_LENGTH).c_str());
  }
  // The validity lines come after all the signature lines and cover every certificate, not only
  // those that verified a slot.
  print_validity(trusted, report);
  fputs(verdict.passed ? "verdict: passed\n" : "verdict: failed\n", stdout);
}

void print_verdicts_json(const TrustedNames& trusted, int threshold,
                         const std::vector<ArchiveVerdict>& verdicts) {
  json document = json::object();
  document["operation"] = "verify";
  // A threshold of 0 or below is printed as null.
  document["threshold"] = threshold > 0 ? json(threshold) : json(nullptr);
  json archives = json::array();
  bool passed = true;
  for (const ArchiveVerdict& verdict : verdicts) {
    archives.push_back(verdict_json(trusted, verdict));
    // The run passes only when every archive passed. An empty verdict list gives true.
    passed = passed && verdict.passed;
  }
  document["archives"] = archives;
  document["passed"] = passed;
  // The document is indented by 2 spaces and non-ASCII text is left unescaped. Invalid UTF-8 in a
  // string, such as a certificate subject, is replaced instead of making dump throw.
  std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
}
