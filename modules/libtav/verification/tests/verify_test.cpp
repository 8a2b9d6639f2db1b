// Verification: the -v command through the real binary on signed and
// malformed archives, every byte of a signed archive tampered with,
// and signatures made by openssl accepted.
#include <gtest/gtest.h>
#include <unistd.h>  // truncate
#include <nss.h>  // NSS_Shutdown

#include <algorithm>
#include <functional>

#include "diagnostics.h"
#include "nss_fixture.h"
#include "nss_owners.h"  // CertificatePtr, init_crypto_library
#include "tav_archive.h"
#include "testsupport.h"
#include "verification_internal.h"

using tavtest::FixtureArchive;
using tavtest::get_be32;
using tavtest::openssl_sign;
using tavtest::patch;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::signed_data;
using tavtest::signing_db;
using tavtest::TempDir;
using tavtest::write_file;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

// The shared fixture is returned by value, so each caller may change its copy freely.
FixtureArchive example() { return tavtest::shared_example_archive(); }

// A copy at dir/signed.tav of the example archive signed by tav -s (once, with
// the shared databases) with signer0 and signer1, or with signer0 alone.
std::string signed_copy(const TempDir& dir, const std::string& signed_path) {
  // The bytes are returned so a caller can later compare against the original, as the truncation
  // test does with its size.
  std::string bytes = read_file(signed_path);
  write_file(dir.file("signed.tav"), bytes);
  return bytes;
}

// Runs the real binary with -v on path, passing the certificates by nickname in the given order.
// db defaults to the shared signing databases; SetUpFailures overrides it with a directory that
// holds none.
ToolResult verify(const std::string& path, const std::vector<std::string>& nicknames,
                  const std::string& db = signing_db().dir) {
  return run_tav(tavtest::with_certificates(db, nicknames, {"-v", path}));
}

// One failing run of -v. archive turns the archive signed by signer0 and signer1 into the bytes
// under test, and err is the exact stderr expected.
struct VerifyCase {
  const char* label;
  std::function<std::string(const std::string& signed_two)> archive;  // from an archive signed
                                                                       // by signer0, signer1
  std::vector<std::string> nicknames;
  std::string err;
};

// Lets gtest print a case by its label instead of trying to print its std::function.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

class VerifyCommandTest : public ::testing::TestWithParam<VerifyCase> {};

// Every case must exit with status 255, print nothing on stdout and produce exactly c.err on
// stderr.
TEST_P(VerifyCommandTest, FailsWithTheExactMessages) {
  const VerifyCase& c = GetParam();
  TempDir dir;
  std::string bytes = c.archive(read_file(tavtest::signed_by_two_path()));
  write_file(dir.file("x.tav"), bytes);
  ToolResult r = verify(dir.file("x.tav"), c.nicknames);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(read_file(dir.file("x.tav")), bytes);  // verification never changes the archive
}

// The transform for cases that verify the signed archive as it is and vary only the nicknames.
std::string unchanged(const std::string& s) { return s; }

// Header fields zero, one signature entry whose length field says length and
// which has bytes_present bytes, no index.
std::string one_signature(uint32_t algorithm_id, uint32_t length, size_t bytes_present) {
  FixtureArchive a;
  a.index_offset = 0;
  a.archive_size = 0;
  // The length field and the bytes present can differ. A length above bytes_present leaves the
  // entry truncated at the end of the file.
  a.signatures = {{algorithm_id, std::string(bytes_present, 's'), length}};
  // With no index, the file ends right after the signature block.
  a.with_index = false;
  return a.bytes();
}

// The second line several failures end with: after the first error, the command also could not
// tell the archive's format.
const std::string kUndetermined = "ERROR: could not determine if TAV is old or new.\n";

// Cases: the positional rule matches certificate i to signature i, so swapped or wrong nicknames
// name the failing slot and certificate subject. Too few certificates fail before any check, and
// too many fail on the count. A length of 2049 is refused while 2048 passes the reading step and
// fails only at verification. be32 rewrites a 32-bit big-endian field to 3, an algorithm ID the
// checks reject. An appended byte changes the signed data, so signature 0 no longer verifies.
INSTANTIATE_TEST_SUITE_P(
    Archives, VerifyCommandTest,
    ::testing::Values(
        VerifyCase{"wrong_order", unchanged, {"signer1", "signer0"},
                   "ERROR: Error verifying signature.\n"
                   "ERROR: signature 0 did not verify with certificate 0 (CN=signer1)\n"},
        VerifyCase{"too_few_certificates", unchanged, {"signer0"},
                   "ERROR: Could not initialize signature handle.\n"},
        VerifyCase{"too_many_certificates", unchanged, {"signer0", "signer1", "signer2"},
                   "ERROR: Only 2 of 3 signatures were verified.\n"},
        VerifyCase{"second_certificate_wrong", unchanged, {"signer0", "signer2"},
                   "ERROR: Error verifying signature.\n"
                   "ERROR: signature 1 did not verify with certificate 1 (CN=signer2)\n"},
        VerifyCase{"key_of_1024_bits", unchanged, {"rsa1024", "signer1"},
                   "ERROR: Key length must be >= 256 bytes\n"
                   "ERROR: Could not initialize signature handle.\n"},
        VerifyCase{"unknown_nickname", unchanged, {"signer0", "nosuch"},
                   "ERROR: could not find cert from nickname nosuch"},
        VerifyCase{"algorithm_id_changed",
                   [](const std::string& s) { return patch(s).be32(20 + 264, 3).bytes(); },
                   {"signer0", "signer1"}, "ERROR: Unknown signature algorithm ID.\n"},
        VerifyCase{"bytes_appended", [](const std::string& s) { return s + "x"; },
                   {"signer0", "signer1"},
                   "ERROR: Error verifying signature.\n"
                   "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"},
        VerifyCase{"nine_signatures",
                   [](const std::string& s) { return patch(s).signature_count(9).bytes(); },
                   {"signer0"}, "ERROR: At most 8 signatures can be specified.\n"},
        VerifyCase{"unsigned_new_format", [](const std::string&) { return example().bytes(); },
                   {"signer0"}, "ERROR: There must be at least one signature.\n"},
        VerifyCase{"signature_length_2049",
                   [](const std::string&) { return one_signature(2, 2049, 2049) + "tail"; },
                   {"signer0"}, "ERROR: Signature length is too large to verify.\n"},
        VerifyCase{"signature_length_2048_passes_the_reading_pass",
                   [](const std::string&) { return one_signature(2, 2048, 2048) + "tail"; },
                   {"signer0"},
                   "ERROR: Error verifying signature.\n"
                   "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"},
        VerifyCase{"unknown_id_and_truncated_bytes",
                   [](const std::string&) { return one_signature(1, 256, 100); },
                   {"signer0"}, "ERROR: Could not read extracted signature.\n"},
        VerifyCase{"shorter_than_16_bytes",
                   [](const std::string&) { return std::string("TAV1\0\0\0\0abc", 11); },
                   {"signer0"}, "ERROR: Could not seek to the signature block.\n"},
        VerifyCase{"exactly_16_bytes",
                   [](const std::string& s) { return s.substr(0, 16); },
                   {"signer0"}, "ERROR: Could not read number of signatures.\n" + kUndetermined},
        VerifyCase{"empty_index",
                   [](const std::string&) {
                     // A default fixture with one product-info pair and no signatures, so reading
                     // stops at the signature count.
                     FixtureArchive a;
                     a.product_info = {{"beta", "1.0"}};
                     return a.bytes();
                   },
                   {"signer0"}, "ERROR: There must be at least one signature.\n" + kUndetermined},
        VerifyCase{"old_format",
                   [](const std::string&) {
                     // An old-format archive with one 20-byte entry. The new-format reading sees a
                     // signature count above 8 before the command reports the old format.
                     FixtureArchive a;
                     a.old_format = true;
                     a.entries = {{"a", "0123456789abcdef0123", 0644}};
                     return a.bytes();
                   },
                   {"signer0"},
                   "ERROR: At most 8 signatures can be specified.\n"
                   "ERROR: The TAV file is in the old format so has no signature to verify.\n"},
        VerifyCase{"old_format_and_unknown_nickname",
                   [](const std::string&) {
                     // The unknown nickname fails first, but the old-format message still follows
                     // on the same stderr.
                     FixtureArchive a;
                     a.old_format = true;
                     a.entries = {{"a", "x", 0644}};
                     return a.bytes();
                   },
                   {"nosuch"},
                   "ERROR: could not find cert from nickname nosuch"
                   "ERROR: The TAV file is in the old format so has no signature to verify.\n"}),
    tavtest::CaseLabel());

TEST(VerifyCommandTest, SetUpFailures) {
  TempDir dir;
  // A database directory that does not exist makes NSS initialisation fail before the archive is
  // touched.
  ToolResult no_db = verify(dir.file("x.tav"), {"signer0"}, dir.file("nodb"));
  EXPECT_EQ(no_db.status, 255);
  EXPECT_EQ(no_db.err,
            "ERROR: Could not initialize NSS\nERROR: Could not initialize crypto library.\n");
  ToolResult missing = verify(dir.file("missing.tav"), {"signer0"});
  EXPECT_EQ(missing.status, 255);
  // The open failure is printed twice: once when the archive is opened for verification and once
  // when its format is examined.
  std::string open_failure =
      "ERROR: could not open file in tav_open()\n" + dir.file("missing.tav") +
      ": No such file or directory\n";
  EXPECT_EQ(missing.err, open_failure + "ERROR: Could not open TAV file.\n" + open_failure +
                             "ERROR: could not read file in get_tav_file_info()\n" + kUndetermined);
}

// ---- In process: every byte of the file matters ----

class VerifyInProcessTest : public ::testing::Test {
 protected:
  // Each test opens NSS on the signing databases, and TearDown shuts it down again.
  void SetUp() override { ASSERT_EQ(init_crypto_library(signing_db().dir.c_str()), 0); }
  void TearDown() override {
    // The certificates are released first; otherwise NSS_Shutdown would see them still referenced
    // and fail.
    certificates_.clear();
    // Fails while any NSS object is still referenced, so this also checks for leaks.
    EXPECT_EQ(NSS_Shutdown(), SECSuccess);
  }

  // Looks up each nickname and keeps the certificate alive in certificates_, so the DER pointers
  // handed to tav_verify_all stay valid through the call. report may be nullptr.
  int verify_loaded(TavArchive* archive, const std::vector<std::string>& nicknames,
                    TavVerifyReport* report = nullptr) {
    std::vector<const unsigned char*> der;
    std::vector<uint32_t> lengths;
    for (const std::string& nickname : nicknames) {
      certificates_.emplace_back(PK11_FindCertFromNickname(nickname.c_str(), nullptr));
      der.push_back(certificates_.back()->derCert.data);
      lengths.push_back(certificates_.back()->derCert.len);
    }
    return tav_verify_all(archive, der.data(), lengths.data(), static_cast<int>(nicknames.size()),
                          report);
  }

  std::vector<CertificatePtr> certificates_;
};

// The positional rule fills a report as it goes: the certificate it took,
// the slot it read, and the reason in the words of the message, which names
// the certificate by its subject as it is.
TEST_F(VerifyInProcessTest, PositionalRuleFillsTheReportAndReportsWhichSignatureFailed) {
  TempDir dir;
  // An archive with one signature, by signer0.
  signed_copy(dir, tavtest::signed_by_one_path());
  TavArchivePtr archive;
  ASSERT_EQ(tav_open(dir.file("signed.tav").c_str(), &archive), 0);
  TavVerifyReport report;
  Diagnostics messages;
  {
    DiagnosticsScope collecting(messages);
    // signer1's key does not verify signer0's signature, so the run fails at the signature check
    // itself.
    EXPECT_EQ(verify_loaded(archive.get(), {"signer1"}, &report), -1);
  }
  EXPECT_EQ(messages.messages,
            (std::vector<std::string>{
                "ERROR: Error verifying signature.",
                "ERROR: signature 0 did not verify with certificate 0 (CN=signer1)"}));
  EXPECT_EQ(report.reason, "signature 0 did not verify with certificate 0 (CN=signer1)");
  // checked is true because every step before the signature checks succeeded. Only the one slot
  // stayed unverified.
  EXPECT_TRUE(report.checked);
  EXPECT_FALSE(report.passed);
  EXPECT_EQ(report.certificate_count, 1);
  EXPECT_EQ(report.slot_count, 1u);
  EXPECT_EQ(report.slots[0].verified_by, -1);

  // A new report, so nothing is carried over from the failing run above.
  TavVerifyReport passing;
  EXPECT_EQ(verify_loaded(archive.get(), {"signer0"}, &passing), 0);
  EXPECT_TRUE(passing.passed);
  EXPECT_EQ(passing.slots[0].verified_by, 0);
  EXPECT_EQ(passing.reason, "");
}

// Flips one bit in each byte of the two-signer archive in turn; every variant must be refused.
// Failures are counted rather than stopping at the first, so one run names every byte that still
// verifies.
TEST_F(VerifyInProcessTest, ChangingAnyByteOfTheFileFailsVerification) {
  TempDir dir;
  signed_copy(dir, tavtest::signed_by_two_path());
  std::string bytes = read_file(dir.file("signed.tav"));
  std::string changed_path = dir.file("changed.tav");
  auto verify_bytes = [&](const std::string& content) {
    write_file(changed_path, content);
    TavArchivePtr archive;
    EXPECT_EQ(tav_open(changed_path.c_str(), &archive), 0);
    // A file that cannot be opened has already recorded a test failure; it counts as refused here.
    if (archive == nullptr) return -1;
    return verify_loaded(archive.get(), {"signer0", "signer1"});
  };
  Diagnostics messages;
  DiagnosticsScope collecting(messages);
  EXPECT_EQ(verify_bytes(bytes), 0);
  int accepted = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    // XOR with 0x20 always changes the byte, for example 'A' (0x41) becomes 'a' (0x61).
    changed[i] ^= 0x20;
    if (verify_bytes(changed) == 0) {
      ++accepted;
      ADD_FAILURE() << "changed byte " << i << " still verifies";
    }
  }
  // The original bytes must still verify after the loop, showing that each variant was written
  // over the same path and nothing lingered.
  EXPECT_EQ(verify_bytes(bytes), 0);
  EXPECT_EQ(accepted, 0);
  // Collecting the messages keeps the loop quiet, and at least one refusal must come from the
  // signature check itself rather than from parsing.
  EXPECT_NE(std::find(messages.messages.begin(), messages.messages.end(),
                      "ERROR: Error verifying signature."),
            messages.messages.end());
}

// An archive cut short after it was opened fails, with the reason, at the
// first read that meets the new end.
TEST_F(VerifyInProcessTest, ArchiveCutShortAfterOpeningFails) {
  TempDir dir;
  std::string bytes = signed_copy(dir, tavtest::signed_by_one_path());
  std::string path = dir.file("signed.tav");
  TavArchivePtr archive;
  ASSERT_EQ(tav_open(path.c_str(), &archive), 0);
  // The file loses its last 100 bytes after tav_open has recorded its size.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() - 100)), 0);
  Diagnostics messages;
  {
    DiagnosticsScope collecting(messages);
    EXPECT_EQ(verify_loaded(archive.get(), {"signer0"}), -1);
  }
  // The archive keeps the size it saw when opened, and tav_check_unchanged detects the shorter
  // file.
  EXPECT_EQ(archive->size(), bytes.size());
  EXPECT_EQ(tav_check_unchanged(archive.get()), -1);
  EXPECT_NE(std::find(messages.messages.begin(), messages.messages.end(),
                      "ERROR: TAV file was cut short while it was read"),
            messages.messages.end())
      << testing::PrintToString(messages.messages);
}

TEST_F(VerifyInProcessTest, UpdateHelperChecksItsLabelAndBounds) {
  TempDir dir;
  signed_copy(dir, tavtest::signed_by_one_path());
  TavArchivePtr archive;
  ASSERT_EQ(tav_open(dir.file("signed.tav").c_str(), &archive), 0);
  unsigned char block[BLOCK_SIZE];
  // Two bytes before the end, so a 4-byte read crosses the end of the file.
  uint64_t cursor = archive->size() - 2;
  Diagnostics messages;
  {
    DiagnosticsScope collecting(messages);
    // With a null label the call is refused as an invalid parameter; with a label, the read
    // failure is reported under it.
    EXPECT_EQ(verify_update_from_buffer(archive.get(), &cursor, block, 4, nullptr, nullptr), -1);
    EXPECT_EQ(verify_update_from_buffer(archive.get(), &cursor, block, 4, nullptr, "index"), -1);
  }
  // Neither failing call moves the cursor.
  EXPECT_EQ(cursor, archive->size() - 2);
  EXPECT_EQ(messages.messages, (std::vector<std::string>{"ERROR: Invalid parameter specified.",
                                                          "ERROR: Could not read index"}));
}

// ---- Signatures made without tav are accepted ----

TEST(VerifyOpensslTest, SignaturesMadeByOpensslVerify) {
  TempDir dir;
  FixtureArchive a = example();
  // Zero-filled signatures of 256 and 512 bytes reserve slots of their final lengths, so the
  // signed data is computed from the final layout.
  a.signatures = {{2, std::string(256, '\0')}, {2, std::string(512, '\0')}};
  std::string bytes = a.bytes();
  // The signed data is taken from the placeholder bytes. Replacing the signatures afterwards must
  // not change it, or the signatures would not verify.
  std::string data = signed_data(bytes);
  std::string first = openssl_sign(signing_db().identity("signer5"), data);
  std::string second = openssl_sign(signing_db().identity("rsa4096"), data);
  ASSERT_EQ(first.size(), 256u);
  ASSERT_EQ(second.size(), 512u);
  bytes.replace(28, 256, first);
  // The second signature's bytes start after the first signature's 256 bytes and the 8 bytes
  // before the second signature.
  bytes.replace(28 + 256 + 8, 512, second);
  write_file(dir.file("o.tav"), bytes);
  ToolResult ok = verify(dir.file("o.tav"), {"signer5", "rsa4096"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // A passing -v prints nothing on stdout or stderr.
  EXPECT_EQ(ok.out + ok.err, "");
  // With the order swapped, rsa4096's key meets the 256-byte signature in slot 0 and the
  // positional rule fails there.
  ToolResult swapped = verify(dir.file("o.tav"), {"rsa4096", "signer5"});
  EXPECT_EQ(swapped.status, 255);
  EXPECT_EQ(swapped.err,
            "ERROR: Error verifying signature.\n"
            "ERROR: signature 0 did not verify with certificate 0 (CN=rsa4096)\n");
}

}  // namespace
