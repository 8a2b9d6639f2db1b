// The C library through its own interface (include/tav/tav.h), linked as the
// shared library clients use: opening with and without trusted certificates,
// the entries, reading one entry, extraction into a folder, creation, the
// error object, writes to a closed pipe, and two threads at once. Archives
// and certificates come from the shared NSS fixture; openssl converts the
// certificates to DER independently.
#include <fcntl.h>     // open, O_* flags
#include <cert.h>      // CERT_DestroyCertificate
#include <nss.h>       // NSS_NoDB_Init, NSS_IsInitialized, NSS_Shutdown
#include <pk11pub.h>   // PK11_HashBuf, PK11_FindCertFromNickname
#include <signal.h>    // sigaction, sigpending
#include <sys/stat.h>  // stat, umask
#include <unistd.h>    // pipe, close, getcwd

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"  // get_be32, patch
#include "../../tool/tests/json_listing.h"  // ListedEntry, read_index: the listing order
#include "nss_fixture.h"
#include "tav/tav.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace tavtest;

namespace {

// Owners for the library's handles.
struct ErrorOwner {
  // The error object is made when the owner is built and freed in its destructor, so each scope
  // that declares an ErrorOwner gets an object of its own that no earlier test has touched.
  tav_error* error = tav_error_new();
  ~ErrorOwner() { tav_error_free(error); }
  // Every message, one per line.
  std::string text() const {
    // Joins the messages in index order, each followed by a newline, so one message "X" yields
    // "X\n" and an empty object yields "". The expected texts below end in "\n" for that reason.
    std::string all;
    for (uint64_t i = 0; i < tav_error_count(error); ++i) {
      all += tav_error_message(error, i);
      all += '\n';
    }
    return all;
  }
};

// Holds a fresh trust set for one scope; fill_trust adds certificates to it, and it is freed when
// the scope ends.
struct TrustOwner {
  tav_trust* trust = tav_trust_new();
  ~TrustOwner() { tav_trust_free(trust); }
};

// Starts as null; the open calls write the new handle through &archive. The destructor calls
// tav_archive_free whether or not an open succeeded.
struct ArchiveOwner {
  tav_archive* archive = nullptr;
  ~ArchiveOwner() { tav_archive_free(archive); }
};

// Closes only a non-negative descriptor. A failed ::open, or the -1 placed here when extraction
// goes to AT_FDCWD, is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// The certificate of a signing_db() identity, read as the PEM text stored in the fixture.
std::string pem_of(const std::string& nickname) {
  return read_file(signing_db().identity(nickname).cert_pem);
}

// The DER form comes from running openssl in a temporary folder, so the bytes do not depend on the
// library's own conversion. A non-zero exit throws, carrying openssl's standard error.
std::string der_of_identity(const NssIdentity& identity) {
  TempDir dir;
  ToolResult r = run_program({"openssl", "x509", "-in", identity.cert_pem,
                              "-outform", "DER", "-out", dir.file("cert.der")});
  if (r.status != 0) throw std::runtime_error("openssl x509 failed: " + r.err);
  return read_file(dir.file("cert.der"));
}

// Shorthand for der_of_identity on a nickname in the shared signing database.
std::string der_of(const std::string& nickname) {
  return der_of_identity(signing_db().identity(nickname));
}

// A trust set of the nicknames' certificates (PEM) with the threshold.
void fill_trust(tav_trust* trust, const std::vector<std::string>& nicknames, unsigned threshold) {
  // The ASSERTs in this void helper only return from the helper, not from the calling test.
  // Certificates are added in the order of nicknames, and the open cases show that order matters.
  ErrorOwner error;
  for (const std::string& nickname : nicknames) {
    std::string pem = pem_of(nickname);
    ASSERT_EQ(tav_trust_add_certificate(trust, pem.data(), pem.size(), error.error), TAV_OK)
        << error.text();
  }
  ASSERT_EQ(tav_trust_set_threshold(trust, threshold, error.error), TAV_OK) << error.text();
}

// signed-two.tav with one content byte changed ("hello" becomes "jello").
std::string tampered_copy(const TempDir& dir) {
  // Only the first "hello" changes, and only in its first byte, so the file keeps its length and
  // layout while its signed content no longer matches. A missing "hello" throws instead of writing
  // an unchanged copy.
  std::string bytes = read_file(signed_by_two_path());
  size_t at = bytes.find("hello");
  if (at == std::string::npos) throw std::runtime_error("no content to change");
  bytes[at] = 'j';
  std::string path = dir.file("tampered.tav");
  write_file(path, bytes);
  return path;
}

// ---- Opening with trusted certificates ----

struct OpenCase {
  // The case name that CaseLabel() turns into the test's name.
  const char* label;
  // Which archive is opened: the two fixtures signed by two and by one key, a fresh unsigned one,
  // or the tampered copy.
  enum Archive { SignedTwo, SignedOne, Unsigned, Tampered } archive;
  // Certificates added to the trust set, in this order.
  std::vector<std::string> nicknames;
  // Passed to tav_trust_set_threshold; the cases use 0 for the ordered certificate list and 1 or 2
  // for a count of keys.
  unsigned threshold;
  // true: the open must succeed with a verified handle; false: it must fail, with no handle and at
  // least one message.
  bool opens;
  // Part of the messages when it does not open, where this library words it
  // (null: the verification's own words).
  const char* message;
};

class OpenWithTrust : public ::testing::TestWithParam<OpenCase> {};

// On failure the handle pointer must still be null and the last message must name the path,
// whatever the inner messages were.
TEST_P(OpenWithTrust, VerifiesWhenOpening) {
  const OpenCase& c = GetParam();
  TempDir dir;
  std::string path;
  // Unsigned and Tampered archives are written into this case's temporary folder, so the shared
  // fixtures stay unchanged.
  switch (c.archive) {
    case OpenCase::SignedTwo: path = signed_by_two_path(); break;
    case OpenCase::SignedOne: path = signed_by_one_path(); break;
    case OpenCase::Unsigned:
      path = dir.file("unsigned.tav");
      write_file(path, shared_example_archive().bytes());
      break;
    case OpenCase::Tampered: path = tampered_copy(dir); break;
  }
  TrustOwner trust;
  fill_trust(trust.trust, c.nicknames, c.threshold);
  ErrorOwner error;
  ArchiveOwner archive;
  // Passing a trust set makes the open verify. With null, as in ApiArchive::open(false), the
  // handle opens unverified.
  int status = tav_archive_open(path.c_str(), trust.trust, &archive.archive, error.error);
  if (c.opens) {
    EXPECT_EQ(status, TAV_OK) << error.text();
    ASSERT_NE(archive.archive, nullptr);
    // A handle opened with trust reports 1, and a successful open leaves no message behind.
    EXPECT_EQ(tav_archive_is_verified(archive.archive), 1);
    EXPECT_EQ(tav_error_count(error.error), 0u);
  } else {
    EXPECT_EQ(status, TAV_FAILED);
    EXPECT_EQ(archive.archive, nullptr);
    ASSERT_GT(tav_error_count(error.error), 0u);
    // A null message skips the substring check when the words come from the verification rather
    // than from this library. The empty strings of the cases that open are never read.
    if (c.message != nullptr) {
      EXPECT_NE(error.text().find(c.message), std::string::npos) << error.text();
    }
    // The last message says what failed as a whole.
    EXPECT_EQ(std::string(tav_error_message(error.error, tav_error_count(error.error) - 1)),
              "ERROR: the archive did not verify: " + path);
  }
}

// With threshold 0 the certificates must match the signatures one by one and in order: {signer0,
// signer1} opens, while the swapped pair or signer0 alone fails. With threshold 1, {signer5,
// signer1} opens. Threshold 2 on the same pair reports "Only 1 of the 2", and signed-one.tav with
// signer1 at threshold 1 reports "Only 0 of the 1".
INSTANTIATE_TEST_SUITE_P(
    Api, OpenWithTrust,
    ::testing::Values(
        OpenCase{"both_in_order", OpenCase::SignedTwo, {"signer0", "signer1"}, 0, true, ""},
        OpenCase{"swapped_order", OpenCase::SignedTwo, {"signer1", "signer0"}, 0, false,
                 nullptr},
        OpenCase{"fewer_certificates_than_signatures", OpenCase::SignedTwo, {"signer0"}, 0, false,
                 nullptr},
        OpenCase{"threshold_one_key_of_two", OpenCase::SignedTwo, {"signer5", "signer1"}, 1,
                 true, ""},
        OpenCase{"threshold_two_with_one_known_key", OpenCase::SignedTwo,
                 {"signer5", "signer1"}, 2, false,
                 "Only 1 of the 2 trusted keys required verified a signature."},
        OpenCase{"threshold_key_that_did_not_sign", OpenCase::SignedOne, {"signer1"}, 1, false,
                 "Only 0 of the 1 trusted keys required verified a signature."},
        OpenCase{"unsigned_archive", OpenCase::Unsigned, {"signer0"}, 0, false, nullptr},
        OpenCase{"changed_content", OpenCase::Tampered, {"signer0", "signer1"}, 0, false,
                 nullptr}),
    CaseLabel());

// ---- Certificates as bytes ----

struct CertificateCase {
  // The case name for CaseLabel().
  const char* label;
  // How the certificate bytes are built: a single PEM or DER certificate, two PEM blocks joined,
  // DER followed by one extra byte, plain text, or PEM with a stray character.
  enum Form { Pem, Der, TwoPem, DerWithTail, Garbage, PemWithBadBase64 } form;
  // true: the certificate must be accepted; false: it must be refused with exactly message.
  bool accepted;
  const char* message;
};

// One test per way of handing bytes to tav_trust_add_certificate.
class CertificateBytes : public ::testing::TestWithParam<CertificateCase> {};

// The call gets a pointer and a length, so the same function must tell PEM from DER by the bytes
// alone.
TEST_P(CertificateBytes, AcceptsExactlyOneCertificate) {
  const CertificateCase& c = GetParam();
  std::string bytes;
  switch (c.form) {
    case CertificateCase::Pem: bytes = pem_of("signer0"); break;
    case CertificateCase::Der: bytes = der_of("signer0"); break;
    case CertificateCase::TwoPem: bytes = pem_of("signer0") + pem_of("signer1"); break;
    // A single byte after a complete DER certificate is enough to be refused.
    case CertificateCase::DerWithTail: bytes = der_of("signer0") + "x"; break;
    case CertificateCase::Garbage: bytes = "not a certificate"; break;
    // The '*' goes in just after the first line break, so the PEM block still has its header but
    // its body now holds a character outside base64.
    case CertificateCase::PemWithBadBase64: {
      bytes = pem_of("signer0");
      bytes.insert(bytes.find('\n') + 1, "*");
      break;
    }
  }
  TrustOwner trust;
  ErrorOwner error;
  int status = tav_trust_add_certificate(trust.trust, bytes.data(), bytes.size(), error.error);
  if (c.accepted) {
    EXPECT_EQ(status, TAV_OK) << error.text();
    return;
  }
  EXPECT_EQ(status, TAV_FAILED);
  // The text must equal the one message plus its newline, so a refusal yields exactly one message.
  EXPECT_EQ(error.text(), std::string(c.message) + "\n");
}

// Two certificates in one buffer are refused even when both are valid; each kind of refusal has a
// wording of its own.
INSTANTIATE_TEST_SUITE_P(
    Api, CertificateBytes,
    ::testing::Values(
        CertificateCase{"pem", CertificateCase::Pem, true, ""},
        CertificateCase{"der", CertificateCase::Der, true, ""},
        CertificateCase{"two_pem_blocks", CertificateCase::TwoPem, false,
                        "ERROR: certificate: it holds more than one -----BEGIN (one certificate "
                        "per file)"},
        CertificateCase{"der_with_bytes_after", CertificateCase::DerWithTail, false,
                        "ERROR: certificate: bytes follow its DER certificate (one certificate "
                        "per file, nothing else)"},
        CertificateCase{"not_a_certificate", CertificateCase::Garbage, false,
                        "ERROR: certificate holds no certificate: it cannot be decoded"},
        CertificateCase{"pem_not_base64", CertificateCase::PemWithBadBase64, false,
                        "ERROR: certificate: its PEM block holds a character that is not "
                        "base64"}),
    CaseLabel());

// ---- Verification worded as the command line's -v ----

struct ExplainedCase {
  // The case name for CaseLabel().
  const char* label;
  // OldFormat and Unsigned are built here by FixtureArchive; SignedTwo and Tampered come from the
  // fixture file.
  enum Archive { SignedTwo, Tampered, OldFormat, Unsigned } archive;
  // Certificates given both to the trust set and to "tav -v" through with_certificates.
  std::vector<std::string> nicknames;
  // The expected return of tav_archive_verify_explained; the command line must exit 0 for TAV_OK
  // and 255 otherwise.
  int status;
};

// One test per archive and certificate order, checked against the command line's -v.
class VerifyExplained : public ::testing::TestWithParam<ExplainedCase> {};

// The messages are those "tav -v" prints for the same names in the database,
// which it verifies with its own internals.
TEST_P(VerifyExplained, AsTheCommandLineWordsIt) {
  // The same nicknames go to the library and to the command line, so both verify against the same
  // certificates.
  const ExplainedCase& c = GetParam();
  TempDir dir;
  std::string path = signed_by_two_path();
  if (c.archive == ExplainedCase::Tampered) path = tampered_copy(dir);
  // Only the new format gets product information; the old format has no signature block, which is
  // what that case checks.
  if (c.archive == ExplainedCase::OldFormat || c.archive == ExplainedCase::Unsigned) {
    FixtureArchive archive;
    archive.old_format = c.archive == ExplainedCase::OldFormat;
    if (!archive.old_format) archive.product_info = {{"beta", "1.0"}};
    archive.entries = {{"a", "x", 0644}};
    path = dir.file("plain.tav");
    write_file(path, archive.bytes());
  }
  TrustOwner trust;
  fill_trust(trust.trust, c.nicknames, 0);
  ErrorOwner error;
  ArchiveOwner archive;
  // The handle is opened without trust, so verification happens only through the explained call
  // below.
  ASSERT_EQ(tav_archive_open(path.c_str(), nullptr, &archive.archive, error.error), TAV_OK)
      << error.text();
  EXPECT_EQ(tav_archive_verify_explained(archive.archive, trust.trust, error.error), c.status);
  // The command line runs as a separate process with the same certificates. Its standard error is
  // the reference text.
  ToolResult command_line = run_tav(with_certificates(signing_db().dir, c.nicknames, {"-v", path}));
  EXPECT_EQ(command_line.status, c.status == TAV_OK ? 0 : 255);
  // The library's messages must equal the command line's standard error byte for byte, newlines
  // included.
  EXPECT_EQ(error.text(), command_line.err);
  // The handle stays unverified, and verifies again alike.
  EXPECT_EQ(tav_archive_is_verified(archive.archive), 0);
  // A second call must give the same status and the same text. The error object is replaced, not
  // added to, as ApiErrors shows.
  EXPECT_EQ(tav_archive_verify_explained(archive.archive, trust.trust, error.error), c.status);
  EXPECT_EQ(error.text(), command_line.err);
}

INSTANTIATE_TEST_SUITE_P(
    Api, VerifyExplained,
    ::testing::Values(
        ExplainedCase{"passes", ExplainedCase::SignedTwo, {"signer0", "signer1"}, TAV_OK},
        ExplainedCase{"wrong_order", ExplainedCase::SignedTwo, {"signer1", "signer0"}, TAV_FAILED},
        ExplainedCase{"content_changed", ExplainedCase::Tampered, {"signer0", "signer1"},
                      TAV_FAILED},
        ExplainedCase{"old_format", ExplainedCase::OldFormat, {"signer0"}, TAV_FAILED},
        ExplainedCase{"unsigned", ExplainedCase::Unsigned, {"signer0"}, TAV_FAILED}),
    CaseLabel());

// ---- Entries and reads ----

class ApiArchive : public ::testing::Test {
 protected:
  // signed-two.tav opened with its two certificates, or without any.
  void open(bool trusted, const std::string& path = signed_by_two_path()) {
    // The trust set is always filled with both certificates but used only when trusted is set. It
    // is freed when open() returns, while the handle lives on in archive_ for the test body.
    TrustOwner trust;
    fill_trust(trust.trust, {"signer0", "signer1"}, 0);
    ErrorOwner error;
    // A failed ASSERT here returns from open() only, not from the test body.
    ASSERT_EQ(tav_archive_open(path.c_str(), trusted ? trust.trust : nullptr, &archive_.archive,
                               error.error),
              TAV_OK)
        << error.text();
  }
  // The handle opened by open(), or null before it.
  tav_archive* archive() { return archive_.archive; }

  // Freed after the test body ends, when the fixture is destroyed.
  ArchiveOwner archive_;
};

// The modes appear in decimal: 0644 is 420, 0600 is 384 and 0755 is 493. Entries come in index
// order: docs/a.txt comes before b, so the order is not sorted by name.
TEST_F(ApiArchive, ListsEntriesInIndexOrderWithSizeAndMode) {
  open(true);
  ErrorOwner error;
  uint64_t count = 0;
  ASSERT_EQ(tav_archive_entry_count(archive(), &count, error.error), TAV_OK) << error.text();
  ASSERT_EQ(count, 3u);
  std::vector<std::string> seen;
  for (uint64_t i = 0; i < count; ++i) {
    tav_entry entry{};
    ASSERT_EQ(tav_archive_entry_at(archive(), i, &entry, error.error), TAV_OK) << error.text();
    seen.push_back(std::string(entry.name) + " " + std::to_string(entry.size) + " " +
                   std::to_string(entry.mode));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"docs/a.txt 5 420", "b 0 384", "c 10 493"}));
  tav_entry past{};
  // Index 3 equals the count, the first index past the end; the message gives both the index asked
  // for and the count.
  EXPECT_EQ(tav_archive_entry_at(archive(), 3, &past, error.error), TAV_FAILED);
  EXPECT_EQ(error.text(), "ERROR: no entry 3: the archive has 3\n");
}

// The case name for CaseLabel().
struct ReadCase {
  const char* label;
  // true: open() passes the trust set, so the handle is verified.
  bool trusted;
  // true: the read goes through tav_archive_read_entry_unverified; false: through
  // tav_archive_read_entry.
  bool unverified_reader;
  const char* name;
  // The capacity given to the library. It may be smaller than the 64-byte buffer, which is how the
  // too-small case is made without a real small buffer.
  uint64_t capacity;
  int status;
  uint64_t size;         // what *size says afterwards
  const char* contents;  // on success
  const char* message;   // on failure, the whole error text
};

// Opens the archive through ApiArchive::open and takes the read case as its parameter.
class ReadEntry : public ApiArchive, public ::testing::WithParamInterface<ReadCase> {};

// *size starts at 999 so the test can tell whether a call wrote it. A case size of 999 means the
// size is not checked after a failure.
TEST_P(ReadEntry, IntoABuffer) {
  const ReadCase& c = GetParam();
  open(c.trusted);
  std::string buffer(64, '\0');
  uint64_t size = 999;
  ErrorOwner error;
  // The unverified reader works on both kinds of handle; the verified reader needs a handle opened
  // with trust.
  int status = c.unverified_reader
                   ? tav_archive_read_entry_unverified(archive(), c.name, buffer.data(),
                                                       c.capacity, &size, error.error)
                   : tav_archive_read_entry(archive(), c.name, buffer.data(), c.capacity, &size,
                                            error.error);
  EXPECT_EQ(status, c.status) << error.text();
  if (status == TAV_OK) {
    EXPECT_EQ(size, c.size);
    // Only the first size bytes are compared, since the rest of the buffer stays zero.
    EXPECT_EQ(buffer.substr(0, size), c.contents);
  } else {
    EXPECT_EQ(error.text(), c.message);
    if (c.size != 999) {
      EXPECT_EQ(size, c.size);
    }
  }
}

// When the buffer is too small (capacity 4, entry c holds 10 bytes), the call fails but still sets
// *size to 10, so a caller can allocate and try again. The empty entry b succeeds with capacity 0.
// A folder name such as "docs" is not an entry and is not found.
INSTANTIATE_TEST_SUITE_P(
    Api, ReadEntry,
    ::testing::Values(
        ReadCase{"verified", true, false, "c", 64, TAV_OK, 10, "0123456789", ""},
        ReadCase{"verified_empty_entry", true, false, "b", 0, TAV_OK, 0, "", ""},
        ReadCase{"unverified_reader_on_unverified_handle", false, true, "docs/a.txt", 64, TAV_OK,
                 5, "hello", ""},
        ReadCase{"unverified_reader_on_verified_handle", true, true, "docs/a.txt", 64, TAV_OK, 5,
                 "hello", ""},
        ReadCase{"verified_reader_refused_without_trust", false, false, "c", 64, TAV_FAILED, 999,
                 "", "ERROR: the archive was opened without trusted certificates: its contents "
                     "are read through tav_archive_read_entry_unverified\n"},
        ReadCase{"buffer_too_small_tells_the_size", true, false, "c", 4, TAV_FAILED, 10, "",
                 "ERROR: the buffer holds 4 bytes, the entry c has 10\n"},
        ReadCase{"no_such_entry", true, false, "docs", 64, TAV_FAILED, 999, "",
                 "ERROR: not found in archive: docs\n"}),
    CaseLabel());

// A verified handle serves the bytes it verified, whatever happens to the
// file afterwards.
TEST_F(ApiArchive, VerifiedHandleReadsTheCopyItVerified) {
  // A private copy, so changing its bytes leaves the shared fixture untouched.
  TempDir dir;
  std::string path = dir.file("signed.tav");
  write_file(path, read_file(signed_by_two_path()));
  open(true, path);
  std::string changed = read_file(path);
  // The content byte changes only after the verified open, in the file on disk.
  changed[changed.find("hello")] = 'j';
  write_file(path, changed);

  std::string buffer(5, '\0');
  uint64_t size = 0;
  ErrorOwner error;
  ASSERT_EQ(tav_archive_read_entry(archive(), "docs/a.txt", buffer.data(), buffer.size(), &size,
                                   error.error),
            TAV_OK)
      << error.text();
  EXPECT_EQ(buffer, "hello");
  TempDir out;
  // Extraction from the same handle also writes the original "hello", not the changed file.
  FdCloser folder{::open(out.path().c_str(), O_RDONLY | O_DIRECTORY)};
  ASSERT_EQ(tav_archive_extract(archive(), folder.fd, nullptr, 0, error.error), TAV_OK)
      << error.text();
  EXPECT_EQ(read_file(out.file("docs/a.txt")), "hello");
}

// A write to a pipe nobody reads fails the call; no SIGPIPE reaches the
// process (its action is the default, which would end the test program), and
// none is left pending.
TEST_F(ApiArchive, WriteToClosedPipeFailsWithoutSignal) {
  // The starting action must be the default. If SIGPIPE were ignored, a write to the closed pipe
  // could not end the process, and the test would prove nothing.
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  open(true);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FdCloser write_end{ends[1]};
  // With the read end closed, a write to the pipe fails with EPIPE, and under the default action
  // the kernel would also send SIGPIPE.
  close(ends[0]);
  ErrorOwner error;
  EXPECT_EQ(tav_archive_read_entry_to_fd(archive(), "c", write_end.fd, error.error), TAV_FAILED);
  // "Broken pipe" is the system's text for EPIPE, carried into the error message.
  EXPECT_NE(error.text().find("Broken pipe"), std::string::npos) << error.text();
  sigset_t pending;
  // A SIGPIPE that was blocked and left pending would be delivered once unblocked, so none may
  // remain.
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  struct sigaction after {};
  // The action is read again: it must still be the default, as it was before the call.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// A descriptor opened by the caller stays the caller's; a handle opened
// without trust may be verified later, and stays unverified for reading.
TEST_F(ApiArchive, OpenedFromADescriptorAndVerifiedLater) {
  // The test opens the descriptor itself; FdCloser closes it, the library does not.
  FdCloser fd{::open(signed_by_two_path().c_str(), O_RDONLY)};
  ASSERT_GE(fd.fd, 0);
  ErrorOwner error;
  ASSERT_EQ(tav_archive_open_fd(fd.fd, nullptr, &archive_.archive, error.error), TAV_OK)
      << error.text();
  TrustOwner in_order;
  fill_trust(in_order.trust, {"signer0", "signer1"}, 0);
  // Verification with the ordered certificates succeeds, yet the handle still reports 0, so
  // readers that need a verified handle keep refusing it.
  EXPECT_EQ(tav_archive_verify(archive(), in_order.trust, error.error), TAV_OK) << error.text();
  EXPECT_EQ(tav_archive_is_verified(archive()), 0);
  TrustOwner swapped;
  fill_trust(swapped.trust, {"signer1", "signer0"}, 0);
  EXPECT_EQ(tav_archive_verify(archive(), swapped.trust, error.error), TAV_FAILED);
  ASSERT_GT(tav_error_count(error.error), 0u);
  // Opened from a descriptor, the archive is named in the last message as "descriptor" and the
  // number, not by a path.
  EXPECT_EQ(std::string(tav_error_message(error.error, tav_error_count(error.error) - 1)),
            "ERROR: the archive did not verify: descriptor " + std::to_string(fd.fd));

  // With trust, from a descriptor read part-way already: verified from its start.
  char first[4];
  // Reading 4 bytes moves the shared file offset. The open with trust that follows must still
  // verify the whole archive from its start.
  ASSERT_EQ(read(fd.fd, first, sizeof first), 4);
  ArchiveOwner verified;
  EXPECT_EQ(tav_archive_open_fd(fd.fd, in_order.trust, &verified.archive, error.error), TAV_OK)
      << error.text();
  EXPECT_EQ(tav_archive_is_verified(verified.archive), 1);
  // F_GETFD returns -1 only for a closed descriptor, so the descriptor is still open after both
  // open_fd calls.
  EXPECT_NE(fcntl(fd.fd, F_GETFD), -1);
}

TEST_F(ApiArchive, ReadsIntoADescriptor) {
  open(true);
  TempDir dir;
  // The entry goes to a file created with mode 0600 in a temporary folder.
  FdCloser out{::open(dir.file("c").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
  ErrorOwner error;
  ASSERT_EQ(tav_archive_read_entry_to_fd(archive(), "c", out.fd, error.error), TAV_OK)
      << error.text();
  // The descriptor receives exactly the entry's 10 bytes.
  EXPECT_EQ(read_file(dir.file("c")), "0123456789");
}

// ---- Extraction ----

struct ExtractCase {
  // The case name for CaseLabel().
  const char* label;
  // true: a verified handle with tav_archive_extract; false: an unverified one with
  // tav_archive_extract_unverified.
  bool trusted;
  // Names to extract; empty means the whole archive, and a folder name picks its entries.
  std::vector<const char*> names;
  int status;
  // Compared whether the call succeeds or fails, so a failing case also shows what it left behind.
  std::vector<std::string> files;  // "name mode contents", sorted, afterwards
  // On failure, the whole error text where this library words it (null: the
  // extraction's own words).
  const char* message;
};

// Uses ApiArchive::open and takes the extraction case as its parameter.
class ExtractIntoFolder : public ApiArchive, public ::testing::WithParamInterface<ExtractCase> {};

// lstat does not follow links, and directories are skipped, so only files and links appear. Each
// is written as "name mode contents", with mode as octal permission bits: 0644 becomes "644", and
// an empty file gives "b 600 " with a trailing space. The list is sorted so that the order of the
// walk does not matter.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_directory()) continue;
    struct stat status;
    EXPECT_EQ(lstat(item.path().c_str(), &status), 0);
    char mode[8];
    snprintf(mode, sizeof mode, "%03o", status.st_mode & 07777);
    files.push_back(fs::relative(item.path(), root).string() + " " + mode + " " +
                    read_file(item.path().string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_P(ExtractIntoFolder, BelowTheFolderOnly) {
  const ExtractCase& c = GetParam();
  open(c.trusted);
  TempDir out;
  // The working folder is moved here during the call, so a write made relative to it instead of
  // the folder's descriptor would show up.
  TempDir elsewhere;  // the working folder meanwhile: nothing may appear there
  char cwd_before[4096];
  ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  // A known umask of 022 leaves 0644, 0600 and 0755 unchanged, so the modes in the cases are the
  // ones in the archive.
  mode_t umask_before = umask(022);
  FdCloser folder{::open(out.path().c_str(), O_RDONLY | O_DIRECTORY)};
  ErrorOwner error;
  int status = c.trusted ? tav_archive_extract(archive(), folder.fd, c.names.data(),
                                               c.names.size(), error.error)
                         : tav_archive_extract_unverified(archive(), folder.fd, c.names.data(),
                                                          c.names.size(), error.error);
  char cwd_after[4096];
  EXPECT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
  // umask returns the mask in force, so getting 022 back shows the call left the process umask
  // alone; the old mask is restored at the same time.
  EXPECT_EQ(umask(umask_before), 022);
  // The call must not change the working folder either.
  EXPECT_STREQ(cwd_after, elsewhere.path().c_str());
  // The working folder is restored before the status checks, so a failing expectation does not
  // leave the process inside a temporary folder.
  ASSERT_EQ(chdir(cwd_before), 0);
  EXPECT_EQ(status, c.status) << error.text();
  if (status != TAV_OK) {
    EXPECT_GT(tav_error_count(error.error), 0u);
    if (c.message != nullptr) {
      EXPECT_EQ(error.text(), c.message);
    }
  }
  EXPECT_EQ(files_below(out.path()), c.files);
  // Nothing may appear in the folder the process was in during the call.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// When one chosen name is missing, nothing is written, not even the entry c that does exist.
// Choosing "docs" extracts only the entries below that folder.
INSTANTIATE_TEST_SUITE_P(
    Api, ExtractIntoFolder,
    ::testing::Values(
        ExtractCase{"verified_all",
                    true,
                    {},
                    TAV_OK,
                    {"b 600 ", "c 755 0123456789", "docs/a.txt 644 hello"},
                    ""},
        ExtractCase{"unverified_all",
                    false,
                    {},
                    TAV_OK,
                    {"b 600 ", "c 755 0123456789", "docs/a.txt 644 hello"},
                    ""},
        ExtractCase{"verified_chosen_folder", true, {"docs"}, TAV_OK, {"docs/a.txt 644 hello"},
                    ""},
        ExtractCase{"chosen_name_not_found",
                    true,
                    {"c", "nothing"},
                    TAV_FAILED,
                    {},
                    nullptr},
        ExtractCase{"unverified_chosen_file",
                    false,
                    {"c"},
                    TAV_OK,
                    {"c 755 0123456789"},
                    ""}),
    CaseLabel());

// The verified extraction needs a verified handle.
TEST_F(ApiArchive, VerifiedExtractionRefusedWithoutTrust) {
  // Opened without trust, the handle is unverified.
  open(false);
  TempDir out;
  FdCloser folder{::open(out.path().c_str(), O_RDONLY | O_DIRECTORY)};
  ErrorOwner error;
  EXPECT_EQ(tav_archive_extract(archive(), folder.fd, nullptr, 0, error.error), TAV_FAILED);
  EXPECT_EQ(error.text(),
            "ERROR: the archive was opened without trusted certificates: its contents are read "
            "through tav_archive_extract_unverified\n");
  // The refusal comes before anything is written to the folder.
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// A hostile name is refused as -x refuses it, and nothing lands outside the folder.
TEST(ApiHostileNames, UnsafeNameRefused) {
  // The archive opens without complaint; the name "../escaped" is refused only when extracting.
  TempDir dir;
  FixtureArchive hostile;
  hostile.product_info = {{"beta", "1.0"}};
  hostile.entries = {{"../escaped", "x", 0644}};
  write_file(dir.file("hostile.tav"), hostile.bytes());
  fs::create_directory(dir.path() / "out");
  ErrorOwner error;
  ArchiveOwner archive;
  ASSERT_EQ(tav_archive_open(dir.file("hostile.tav").c_str(), nullptr, &archive.archive,
                             error.error),
            TAV_OK)
      << error.text();
  FdCloser folder{::open(dir.file("out").c_str(), O_RDONLY | O_DIRECTORY)};
  EXPECT_EQ(tav_archive_extract_unverified(archive.archive, folder.fd, nullptr, 0, error.error),
            TAV_FAILED);
  EXPECT_GT(tav_error_count(error.error), 0u);
  // The name points one level above out, so the check looks in dir itself.
  EXPECT_FALSE(file_exists(dir.file("escaped")));
  EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
}

// ---- Extraction with options ----

struct ExtractOptionsOwner {
  // Made when the owner is built and freed with it; the tests check it for null before use.
  tav_extract_options* options = tav_extract_options_new();
  ~ExtractOptionsOwner() { tav_extract_options_free(options); }
};

// Entries in four folders, so that several threads share the work.
std::string folders_archive() {
  // a/1 and a/5 lie apart in the index, and c/d/3 sits one folder deeper. "top" is an empty file
  // at the top of the folder.
  FixtureArchive archive;
  archive.product_info = {{"beta", "1.0"}};
  archive.entries = {{"a/1", "one", 0644},     {"b/2", "two", 0600},  {"c/d/3", "three", 0755},
                     {"e/4", "four", 0644},    {"a/5", "five", 0644}, {"top", "", 0644}};
  return archive.bytes();
}

// Two index entries claiming the same content bytes.
std::string colliding_archive() {
  // An old-format archive whose two entries give the same place for their content, as the existing
  // comment says; extraction and listing report this as TAV_ERROR_COLLISION.
  FixtureArchive archive;
  archive.old_format = true;
  archive.content_start = 256;
  archive.entries = {index_only_entry(100, 10, 0644, "a"), index_only_entry(100, 10, 0644, "b")};
  return archive.bytes();
}

// A file among others whose name climbs out of the folder.
std::string hostile_among_folders_archive() {
  // The escaping name is last, so entries before it may already be written when the refusal comes;
  // its cases therefore do not compare files.
  FixtureArchive archive;
  archive.product_info = {{"beta", "1.0"}};
  archive.entries = {{"a/1", "one", 0644}, {"b/2", "two", 0644}, {"../escaped", "x", 0644}};
  return archive.bytes();
}

struct ExtractOptionsCase {
  // The case name for CaseLabel().
  const char* label;
  // Builds the archive bytes, called once per test run.
  std::string (*archive)();
  unsigned jobs;  // 0: options left as made
  std::vector<const char*> names;
  // The expected return of the first extraction.
  int status;
  // The expected tav_error_kind after that call; it is TAV_ERROR_OTHER on success as well.
  int kind;
  // "name mode contents" afterwards, sorted; null: not compared (a failure
  // may leave the entries before it, whichever thread wrote them).
  std::optional<std::vector<std::string>> files;
  const char* message;  // the whole error text ("" on success)
  // true: into the working folder, given as AT_FDCWD.
  bool working_folder = false;
};

// One test per archive, job count and choice of names.
class ExtractWithOptions : public ::testing::TestWithParam<ExtractOptionsCase> {};

// The archive is opened without trust, so only the unverified extraction with options applies.
TEST_P(ExtractWithOptions, WritesBelowTheFolderWithTheJobsGiven) {
  const ExtractOptionsCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("in.tav"), c.archive());
  fs::create_directory(dir.path() / "out");
  ErrorOwner error;
  ArchiveOwner archive;
  ASSERT_EQ(tav_archive_open(dir.file("in.tav").c_str(), nullptr, &archive.archive, error.error),
            TAV_OK)
      << error.text();
  ExtractOptionsOwner options;
  ASSERT_NE(options.options, nullptr);
  // With jobs 0 the options stay as tav_extract_options_new made them, which is the
  // "default_options_all" case.
  if (c.jobs != 0) {
    ASSERT_EQ(tav_extract_options_set_jobs(options.options, c.jobs, error.error), TAV_OK)
        << error.text();
  }
  // For the working-folder case no descriptor is opened, and the -1 stored keeps FdCloser from
  // closing anything; the process moves into out instead.
  FdCloser folder{c.working_folder ? -1 : ::open(dir.file("out").c_str(), O_RDONLY | O_DIRECTORY)};
  char cwd_before[4096];
  ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
  if (c.working_folder) {
    ASSERT_EQ(chdir(dir.file("out").c_str()), 0);
  }
  mode_t umask_before = umask(022);
  // AT_FDCWD makes the library write relative to the working folder, which is out at this point.
  int status = tav_archive_extract_unverified_with_options(
      archive.archive, c.working_folder ? AT_FDCWD : folder.fd, c.names.data(), c.names.size(),
      options.options, error.error);
  // The umask and the working folder are both restored before any expectation can fail.
  umask(umask_before);
  ASSERT_EQ(chdir(cwd_before), 0);
  EXPECT_EQ(status, c.status) << error.text();
  EXPECT_EQ(tav_error_kind(error.error), c.kind);
  // On success the expected text is "", so the call may leave no message at all.
  EXPECT_EQ(error.text(), c.message);
  if (c.files) {
    EXPECT_EQ(files_below(dir.path() / "out"), *c.files);
  }
  // The hostile name would land beside out in dir; it must not exist in any case.
  EXPECT_FALSE(file_exists(dir.file("escaped")));
  // A second extraction of the same handle reads the archive afresh.
  if (c.status == TAV_OK) {
    fs::create_directory(dir.path() / "again");
    FdCloser again{::open(dir.file("again").c_str(), O_RDONLY | O_DIRECTORY)};
    EXPECT_EQ(tav_archive_extract_unverified_with_options(archive.archive, again.fd,
                                                          c.names.data(), c.names.size(),
                                                          options.options, error.error),
              TAV_OK)
        << error.text();
    if (c.files) {
      EXPECT_EQ(files_below(dir.path() / "again"), *c.files);
    }
  }
}

// all_of_folders is sorted as files_below sorts: "a/1" before "a/5" before "b/2", and so on. The
// empty top gives "top 644 ".
const std::vector<std::string> all_of_folders{"a/1 644 one",   "a/5 644 five", "b/2 600 two",
                                               "c/d/3 755 three", "e/4 644 four", "top 644 "};

// With four jobs a missing chosen name still leaves the folder empty, as in the one-job case. A
// collision yields the same message and kind with one job or four. A hostile name among good ones
// fails without the good entries being compared.
INSTANTIATE_TEST_SUITE_P(
    Api, ExtractWithOptions,
    ::testing::Values(
        ExtractOptionsCase{"one_job_all", folders_archive, 1, {}, TAV_OK, TAV_ERROR_OTHER,
                           all_of_folders, ""},
        ExtractOptionsCase{"default_options_all", folders_archive, 0, {}, TAV_OK,
                           TAV_ERROR_OTHER, all_of_folders, ""},
        ExtractOptionsCase{"four_jobs_all", folders_archive, 4, {}, TAV_OK, TAV_ERROR_OTHER,
                           all_of_folders, ""},
        ExtractOptionsCase{"four_jobs_chosen", folders_archive, 4, {"a", "c/d/3"}, TAV_OK,
                           TAV_ERROR_OTHER,
                           std::vector<std::string>{"a/1 644 one", "a/5 644 five",
                                                    "c/d/3 755 three"},
                           ""},
        ExtractOptionsCase{"four_jobs_into_the_working_folder", folders_archive, 4, {}, TAV_OK,
                           TAV_ERROR_OTHER, all_of_folders, "", true},
        ExtractOptionsCase{"chosen_name_missing", folders_archive, 4, {"a", "nothing"},
                           TAV_FAILED, TAV_ERROR_OTHER, std::vector<std::string>{},
                           "ERROR: not found in archive: nothing\n"},
        ExtractOptionsCase{"collision_one_job", colliding_archive, 1, {}, TAV_FAILED,
                           TAV_ERROR_COLLISION, std::nullopt,
                           "ERROR: file content collision in tav_enum_items()\n"},
        ExtractOptionsCase{"collision_four_jobs", colliding_archive, 4, {}, TAV_FAILED,
                           TAV_ERROR_COLLISION, std::nullopt,
                           "ERROR: file content collision in tav_enum_items()\n"},
        ExtractOptionsCase{"hostile_name_four_jobs", hostile_among_folders_archive, 4, {},
                           TAV_FAILED, TAV_ERROR_OTHER, std::nullopt,
                           "ERROR: unsafe entry name in tav_test_callback(): ../escaped\n"}),
    CaseLabel());

// Jobs outside 1 to 64 are refused and leave the options as they were.
TEST(ApiExtractOptions, JobsOutOfRangeRefused) {
  // 0 and 65 lie just outside the range in the message; 64, its upper end, is accepted.
  ExtractOptionsOwner options;
  ErrorOwner error;
  for (unsigned jobs : {0u, 65u}) {
    EXPECT_EQ(tav_extract_options_set_jobs(options.options, jobs, error.error), TAV_FAILED);
    EXPECT_EQ(error.text(), "ERROR: the jobs must be 1 to 64\n");
  }
  EXPECT_EQ(tav_extract_options_set_jobs(options.options, 64, error.error), TAV_OK);
  // Asked of a null error object, tav_error_kind answers TAV_ERROR_OTHER.
  EXPECT_EQ(tav_error_kind(nullptr), TAV_ERROR_OTHER);
}

// ---- Errors ----

// The messages come in order, the inner failure first, as the command line prints them.
TEST(ApiErrors, OpenFailureMessagesInOrder) {
  // The file is named but never made, so the open fails at the file itself.
  TempDir dir;
  std::string missing = dir.file("missing.tav");
  ErrorOwner error;
  ArchiveOwner archive;
  EXPECT_EQ(tav_archive_open(missing.c_str(), nullptr, &archive.archive, error.error),
            TAV_FAILED);
  EXPECT_EQ(archive.archive, nullptr);
  // Two messages: the library's own words, then the path with the system's error text.
  EXPECT_EQ(error.text(), "ERROR: could not open file in tav_open()\n" + missing +
                              ": No such file or directory\n");
  // The next call clears the object first.
  TrustOwner trust;
  // A threshold of 2 on a trust set with no certificates is accepted when set. The success also
  // replaces the failed open's messages.
  EXPECT_EQ(tav_trust_set_threshold(trust.trust, 2, error.error), TAV_OK);
  EXPECT_EQ(tav_error_count(error.error), 0u);
  // Past the count, tav_error_message answers null.
  EXPECT_EQ(tav_error_message(error.error, 0), nullptr);
}

// ---- Creation ----

TEST(ApiCreate, FromAFolderThenListed) {
  // Two files in nested folders. The entry count below shows that folders are not entries of their
  // own.
  TempDir dir;
  fs::create_directories(dir.path() / "tree" / "sub");
  write_file(dir.file("tree/one"), "1");
  write_file(dir.file("tree/sub/two"), "22");
  // Names are stored as given: relative to the working folder.
  fs::path cwd_before = fs::current_path();
  // The working folder moves to dir so that the name "tree" is stored as given; it moves back
  // before the ASSERT, so a failure does not leave it changed.
  fs::current_path(dir.path());
  const char* files[] = {"tree"};
  ErrorOwner error;
  std::string target = dir.file("new.tav");
  // "beta" and "1.0" are the same product information the fixtures give FixtureArchive.
  int created = tav_create(target.c_str(), files, 1, "beta", "1.0", error.error);
  fs::current_path(cwd_before);
  ASSERT_EQ(created, TAV_OK) << error.text();
  ArchiveOwner archive;
  ASSERT_EQ(tav_archive_open(target.c_str(), nullptr, &archive.archive, error.error), TAV_OK)
      << error.text();
  uint64_t count = 0;
  ASSERT_EQ(tav_archive_entry_count(archive.archive, &count, error.error), TAV_OK);
  EXPECT_EQ(count, 2u);
  std::string two(2, '\0');
  uint64_t size = 0;
  // A capacity of exactly the entry's size, 2, is enough.
  EXPECT_EQ(tav_archive_read_entry_unverified(archive.archive, "tree/sub/two", two.data(), 2,
                                              &size, error.error),
            TAV_OK)
      << error.text();
  EXPECT_EQ(two, "22");
  // The command line lists what the library wrote.
  ToolResult listed = run_tav({"-t", target});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("tree/one"), std::string::npos) << listed.out;
}

// A name that extraction could not place is refused before anything is written.
TEST(ApiCreate, AbsoluteNameRefused) {
  // The working folder is not changed here; the file is named by the path the temporary folder
  // gives.
  TempDir dir;
  write_file(dir.file("one"), "1");
  std::string input = dir.file("one");
  const char* files[] = {input.c_str()};
  ErrorOwner error;
  EXPECT_EQ(tav_create(dir.file("new.tav").c_str(), files, 1, "beta", "1.0", error.error),
            TAV_FAILED);
  EXPECT_GT(tav_error_count(error.error), 0u);
  // A refused creation leaves no output file.
  EXPECT_FALSE(file_exists(dir.file("new.tav")));
}

// ---- Creation with options ----

struct CreateOptionsOwner {
  // Made when the owner is built and freed with it.
  tav_create_options* options = tav_create_options_new();
  ~CreateOptionsOwner() { tav_create_options_free(options); }
};

struct CreateOptionsCase {
  // The case name, printed through PrintTo below.
  const char* label;
  // A path relative to the test folder; it is also written there before use.
  const char* list_path;  // null: no file list
  std::string list_text;  // written at list_path
  // Passed through to tav_create_options_set_file_list; 1 marks a NUL-separated list.
  int null_separated;
  // Passed to tav_create_options_set_dereference: 1 stores what a link points at.
  int dereference;
  // Names passed directly to tav_create_with_options, besides those in the list.
  std::vector<std::string> files;
  // The entries "name=content", sorted; empty when the call must fail.
  std::vector<std::string> entries;
  const char* message;  // a message the failure must hold
};

// Googletest prints a parameter that fails with this function, so failures show the label instead
// of the struct's raw bytes.
void PrintTo(const CreateOptionsCase& c, std::ostream* os) { *os << c.label; }

// One test per file list, flag and set of names.
class ApiCreateOptions : public ::testing::TestWithParam<CreateOptionsCase> {};

// In a folder with tree/a ("A"), tree/link (a link to ../outside, "O") and
// extra ("E"); names are stored relative to it.
TEST_P(ApiCreateOptions, PacksTheListAndTheFilesGiven) {
  const CreateOptionsCase& c = GetParam();
  TempDir dir;
  fs::create_directories(dir.path() / "tree");
  write_file(dir.file("tree/a"), "A");
  write_file(dir.file("outside"), "O");
  write_file(dir.file("extra"), "E");
  // The link target is relative to tree, so tree/link leads to dir/outside, holding "O".
  fs::create_symlink("../outside", dir.path() / "tree" / "link");
  CreateOptionsOwner options;
  ASSERT_NE(options.options, nullptr);
  ErrorOwner error;
  // set_file_list gets a relative name while the working folder is still the old one; the cases
  // that pass show the list is found relative to dir, the folder current when the archive is
  // created.
  if (c.list_path != nullptr) {
    write_file(dir.file(c.list_path), c.list_text);
    ASSERT_EQ(tav_create_options_set_file_list(options.options, c.list_path, c.null_separated,
                                               error.error),
              TAV_OK)
        << error.text();
  }
  ASSERT_EQ(tav_create_options_set_dereference(options.options, c.dereference, error.error),
            TAV_OK)
      << error.text();
  std::vector<const char*> files;
  for (const std::string& file : c.files) files.push_back(file.c_str());
  std::string target = dir.file("new.tav");
  fs::path cwd_before = fs::current_path();
  // The folder moves only around the creation call and moves back right after, before any check.
  fs::current_path(dir.path());
  int created = tav_create_with_options(target.c_str(), files.data(), files.size(), "beta", "1.0",
                                        options.options, error.error);
  fs::current_path(cwd_before);
  // An empty entries list marks a case that must fail; the message is only required to appear
  // within the text, and no archive may be left.
  if (c.entries.empty()) {
    EXPECT_EQ(created, TAV_FAILED);
    EXPECT_NE(error.text().find(c.message), std::string::npos) << error.text();
    EXPECT_FALSE(file_exists(target));
    return;
  }
  ASSERT_EQ(created, TAV_OK) << error.text();
  ArchiveOwner archive;
  ASSERT_EQ(tav_archive_open(target.c_str(), nullptr, &archive.archive, error.error), TAV_OK)
      << error.text();
  uint64_t count = 0;
  ASSERT_EQ(tav_archive_entry_count(archive.archive, &count, error.error), TAV_OK);
  std::vector<std::string> entries;
  for (uint64_t i = 0; i < count; ++i) {
    tav_entry entry;
    ASSERT_EQ(tav_archive_entry_at(archive.archive, i, &entry, error.error), TAV_OK);
    // The buffer is sized from the entry's listed size, so every read has exactly the capacity it
    // needs.
    std::string content(entry.size, '\0');
    uint64_t size = 0;
    ASSERT_EQ(tav_archive_read_entry_unverified(archive.archive, entry.name, content.data(),
                                                content.size(), &size, error.error),
              TAV_OK)
        << error.text();
    entries.push_back(std::string(entry.name) + "=" + content);
  }
  // Sorted so that the index order does not matter.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, c.entries);
}

// With its explicit length of 14, the NUL-separated list keeps its embedded NULs: "extra", NUL,
// "tree/a", NUL, and the literal's terminating NUL. A list named "-" is a file in dir. Without
// dereference the link is refused and named in the message; a listed name that does not exist is
// named too.
INSTANTIATE_TEST_SUITE_P(
    Api, ApiCreateOptions,
    ::testing::Values(
        CreateOptionsCase{"list_of_lines_and_a_file", "list", "extra\n", 0, 0, {"tree/a"},
                          {"extra=E", "tree/a=A"}, nullptr},
        CreateOptionsCase{"list_alone_nul_separated", "list", std::string("extra\0tree/a\0", 14),
                          1, 0, {}, {"extra=E", "tree/a=A"}, nullptr},
        // "-" is a file here: standard input is never read.
        CreateOptionsCase{"dash_list_is_a_file", "-", "extra\n", 0, 0, {}, {"extra=E"}, nullptr},
        CreateOptionsCase{"dereference_stores_the_linked_file", nullptr, "", 0, 1, {"tree"},
                          {"tree/a=A", "tree/link=O"}, nullptr},
        CreateOptionsCase{"link_refused_without_dereference", nullptr, "", 0, 0, {"tree"}, {},
                          "tree/link"},
        CreateOptionsCase{"listed_file_missing", "list", "missing\n", 0, 0, {"tree/a"}, {},
                          "missing"}),
    tavtest::CaseLabel());

// ---- The signed-data digest ----

// The digest the slots' keys sign: what tav --digest prints for a prepared
// archive, and what openssl makes of the signed data.
TEST(ApiDigest, MatchesTheCommandLineAndOpenssl) {
  // The fixture is prepared with the tool, so the library's digest is compared with the tool's and
  // openssl's on the same file.
  TempDir dir;
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  ToolResult prepared =
      run_tav({"--prepare", "2048,3072", dir.file("unsigned.tav"), dir.file("prepared.tav")});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  ToolResult printed = run_tav({"--digest", dir.file("prepared.tav")});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // signed_data extracts the bytes the digest covers; openssl hashes them with SHA-384.
  write_file(dir.file("signed-data"), signed_data(read_file(dir.file("prepared.tav"))));
  // With -r, openssl prints the hex digest first; SHA-384 gives 48 bytes, so its first 96
  // characters are the hex digest.
  ToolResult independent = run_program({"openssl", "dgst", "-sha384", "-r", dir.file("signed-data")});
  ASSERT_EQ(independent.status, 0) << independent.err;

  ErrorOwner error;
  ArchiveOwner archive;
  ASSERT_EQ(tav_archive_open(dir.file("prepared.tav").c_str(), nullptr, &archive.archive,
                             error.error),
            TAV_OK)
      << error.text();
  unsigned char digest[TAV_DIGEST_SIZE];
  ASSERT_EQ(tav_archive_signed_digest(archive.archive, digest, error.error), TAV_OK)
      << error.text();
  std::string hex;
  for (unsigned char byte : digest) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  // --digest prints the same lower-case hex followed by a newline.
  EXPECT_EQ(hex + "\n", printed.out);
  EXPECT_EQ(hex, independent.out.substr(0, 96));

  // An archive without a signature block has no signed data to digest.
  ArchiveOwner old_format;
  // An old-format archive opens, but there is no signed data to digest, and the message names the
  // path.
  FixtureArchive old;
  old.old_format = true;
  old.entries = {{"a", "x", 0644}};
  write_file(dir.file("old.tav"), old.bytes());
  ASSERT_EQ(tav_archive_open(dir.file("old.tav").c_str(), nullptr, &old_format.archive,
                             error.error),
            TAV_OK)
      << error.text();
  EXPECT_EQ(tav_archive_signed_digest(old_format.archive, digest, error.error), TAV_FAILED);
  EXPECT_EQ(error.text(), "ERROR: " + dir.file("old.tav") +
                              " has no signature block whose signed data can be told\n");
}

// ---- The listing ----

// Flags beyond the permission bits are listed as the index holds them.
FixtureArchive listing_fixture() {
  // The entries are out of name order and spread over folders. Some modes carry bits above the
  // permission bits, and these must be listed unchanged.
  FixtureArchive archive;
  archive.product_info = {{"beta", "1.0"}};
  archive.entries = {{"docs/a.txt", "hello", 0644},  {"bin/tool", "#!", 0100755},
                     {"docs/sub/b", "", 04755},      {"z", "zz", 0x80000600u},
                     {"q", "qqq", 0600},             {"docs/c", "c", 0640}};
  return archive;
}

struct ListingCase {
  // The case name for CaseLabel().
  const char* label;
  // Damaged is listing_fixture's bytes with its index offset patched through archive_builder.
  enum Archive { Listing, Colliding, Damaged } archive;
  // Chosen names; empty means every entry.
  std::vector<const char*> names;
  int status;  // of tav_archive_check_listing
  // The expected tav_error_kind after the check.
  int kind;
  std::vector<std::string> listed;  // the names expected, in any order
  const char* message;              // "PATH" stands for the archive's path
};

// One test per archive and choice of names, checked against the test's own reading of the index.
class ListEntries : public ::testing::TestWithParam<ListingCase> {};

// Copies each entry's name, size and flags into a ListedEntry with offset 0, and returns 0 so the
// walk goes on.
int collect_listed(const tav_listed_entry* entry, void* context) {
  static_cast<std::vector<ListedEntry>*>(context)->push_back(
      ListedEntry{entry->name, entry->size, entry->flags, 0});
  return 0;
}

TEST_P(ListEntries, InTheListingOrderWithTheFlagsInFull) {
  const ListingCase& c = GetParam();
  TempDir dir;
  // Even the damaged bytes open; the damage is only reported when listing is checked.
  std::string bytes = c.archive == ListingCase::Listing     ? listing_fixture().bytes()
                      : c.archive == ListingCase::Colliding ? colliding_archive()
                                                            : patch(listing_fixture().bytes())
                                                                  .index_offset(0xfffffff0u)
                                                                  .bytes();
  const std::string path = dir.file("in.tav");
  write_file(path, bytes);
  ErrorOwner error;
  ArchiveOwner archive;
  ASSERT_EQ(tav_archive_open(path.c_str(), nullptr, &archive.archive, error.error), TAV_OK)
      << error.text();
  EXPECT_EQ(tav_archive_check_listing(archive.archive, c.names.data(), c.names.size(),
                                      error.error),
            c.status);
  EXPECT_EQ(tav_error_kind(error.error), c.kind);
  std::string message = c.message;
  // Only the first "PATH" in the message is replaced by this case's path.
  if (message.find("PATH") != std::string::npos) message.replace(message.find("PATH"), 4, path);
  EXPECT_EQ(error.text(), message);
  // A failure case ends once its kind and text are checked.
  if (c.status != TAV_OK) return;
  // The test's own reading of the index, in the listing order.
  std::vector<ListedEntry> expected;
  // read_index gives entries in listing order; keeping only the names in c.listed keeps that
  // order, so the comparison also checks the order. The offset is zeroed because the callback
  // stores 0.
  for (ListedEntry entry : read_index(bytes)) {
    if (std::find(c.listed.begin(), c.listed.end(), entry.name) == c.listed.end()) continue;
    entry.offset = 0;
    expected.push_back(entry);
  }
  // A mismatch here means a name in the case is not in the index.
  ASSERT_EQ(expected.size(), c.listed.size());
  // Twice on one handle: the second listing reads the archive afresh.
  for (int round = 0; round < 2; ++round) {
    std::vector<ListedEntry> listed;
    EXPECT_EQ(tav_archive_list(archive.archive, c.names.data(), c.names.size(), collect_listed,
                               &listed, error.error),
              TAV_OK)
        << error.text();
    EXPECT_EQ(listed, expected) << "round " << round;
  }
}

// Choosing "docs" and "z" lists docs/a.txt, docs/sub/b, z and docs/c, in index order rather than
// in the order the names were given. A missing name, colliding content and a damaged index each
// fail the check with their own message.
INSTANTIATE_TEST_SUITE_P(
    Api, ListEntries,
    ::testing::Values(
        ListingCase{"all", ListingCase::Listing, {}, TAV_OK, TAV_ERROR_OTHER,
                    {"docs/a.txt", "bin/tool", "docs/sub/b", "z", "q", "docs/c"}, ""},
        ListingCase{"chosen_folder_and_file", ListingCase::Listing, {"docs", "z"}, TAV_OK,
                    TAV_ERROR_OTHER, {"docs/a.txt", "docs/sub/b", "z", "docs/c"}, ""},
        ListingCase{"name_not_found", ListingCase::Listing, {"q", "nothing"}, TAV_FAILED,
                    TAV_ERROR_OTHER, {}, "ERROR: not found in archive: nothing\n"},
        ListingCase{"colliding_contents", ListingCase::Colliding, {}, TAV_FAILED,
                    TAV_ERROR_COLLISION, {},
                    "ERROR: file content collision in tav_enum_items()\n"},
        ListingCase{"damaged_index", ListingCase::Damaged, {}, TAV_FAILED, TAV_ERROR_OTHER, {},
                    "ERROR: not a TAV archive, or its index is damaged: PATH\n"}),
    CaseLabel());

// A callback that stops ends the listing there; the call still succeeds.
TEST(ApiListing, CallbackStopsTheWalk) {
  // The archive is opened without trust; listing does not need a verified handle.
  TempDir dir;
  write_file(dir.file("in.tav"), listing_fixture().bytes());
  ErrorOwner error;
  ArchiveOwner archive;
  ASSERT_EQ(tav_archive_open(dir.file("in.tav").c_str(), nullptr, &archive.archive, error.error),
            TAV_OK)
      << error.text();
  int calls = 0;
  // A lambda without captures converts to the plain function pointer the C callback type needs; it
  // counts calls and answers 1 on the second.
  tav_listing_callback stop_at_second = [](const tav_listed_entry*, void* context) {
    return ++*static_cast<int*>(context) == 2 ? 1 : 0;
  };
  EXPECT_EQ(tav_archive_list(archive.archive, nullptr, 0, stop_at_second, &calls, error.error),
            TAV_OK)
      << error.text();
  // Exactly two calls: the non-zero answer stops the walk, and the call still returns TAV_OK.
  EXPECT_EQ(calls, 2);
}

// ---- The digest of a file, and a signature exported ----

// The lower-case hex of bytes.
std::string hex_of(const unsigned char* bytes, size_t length) {
  // Each byte becomes two lower-case hex digits; 48 bytes give 96 characters.
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

struct DigestOfFileCase {
  // The case name for CaseLabel().
  const char* label;
  // Prepared has signature slots, Unprepared is the unsigned file, and Missing is never written.
  enum Archive { Prepared, Unprepared, Missing } archive;
  int status;
  const char* message;  // after the path; null: the digest is compared with openssl's
};

// One test per file state, calling tav_signed_digest_of_file by path without opening a handle.
class DigestOfFile : public ::testing::TestWithParam<DigestOfFileCase> {};

// Both prepared and unprepared files exist in every case; only the path chosen differs.
TEST_P(DigestOfFile, AsTheCommandLineReadsIt) {
  const DigestOfFileCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  ToolResult prepared =
      run_tav({"--prepare", "2048,3072", dir.file("unsigned.tav"), dir.file("prepared.tav")});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string path = dir.file(c.archive == DigestOfFileCase::Prepared     ? "prepared.tav"
                                    : c.archive == DigestOfFileCase::Unprepared ? "unsigned.tav"
                                                                                : "missing.tav");
  ErrorOwner error;
  unsigned char digest[TAV_DIGEST_SIZE];
  EXPECT_EQ(tav_signed_digest_of_file(path.c_str(), digest, error.error), c.status)
      << error.text();
  if (c.message != nullptr) {
    // The first "PATH" in the expected message is replaced by the file's path.
    EXPECT_EQ(error.text(), std::string(c.message).replace(std::string(c.message).find("PATH"), 4,
                                                           path));
    return;
  }
  // The digest is checked against openssl's SHA-384 of the same signed data.
  write_file(dir.file("signed-data"), signed_data(read_file(path)));
  ToolResult independent =
      run_program({"openssl", "dgst", "-sha384", "-r", dir.file("signed-data")});
  ASSERT_EQ(independent.status, 0) << independent.err;
  EXPECT_EQ(hex_of(digest, sizeof digest), independent.out.substr(0, 96));
}

// Without slots the message tells the user to run --prepare; a missing file gives the system's
// error text.
INSTANTIATE_TEST_SUITE_P(
    Api, DigestOfFile,
    ::testing::Values(
        DigestOfFileCase{"prepared", DigestOfFileCase::Prepared, TAV_OK, nullptr},
        DigestOfFileCase{"without_slots", DigestOfFileCase::Unprepared, TAV_FAILED,
                         "ERROR: PATH has no signature slots: run --prepare first\n"},
        DigestOfFileCase{"missing", DigestOfFileCase::Missing, TAV_FAILED,
                         "ERROR: could not open source file: PATH: No such file or directory\n"}),
    CaseLabel());

struct ExportCase {
  // The case name for CaseLabel().
  const char* label;
  // The slot index passed to tav_export_signature.
  unsigned slot;
  const char* signer;   // whose key must verify the text exported; null: refused
  const char* message;  // the whole error text when refused
};

// One test per slot, run on signed-two.tav.
class ExportSignature : public ::testing::TestWithParam<ExportCase> {};

TEST_P(ExportSignature, WritesTheSlotsSignatureAsBase64) {
  const ExportCase& c = GetParam();
  TempDir dir;
  ErrorOwner error;
  const std::string text = dir.file("sig.b64");
  // Slots 0 and 1 hold signer0's and signer1's signatures. Slot 2 lies past the two signatures,
  // and 8 lies past the range the message gives.
  int status = tav_export_signature(signed_by_two_path().c_str(), c.slot, text.c_str(),
                                    error.error);
  if (c.signer == nullptr) {
    EXPECT_EQ(status, TAV_FAILED);
    EXPECT_EQ(error.text(), c.message);
    // A refused export writes no file.
    EXPECT_FALSE(file_exists(text));
    return;
  }
  ASSERT_EQ(status, TAV_OK) << error.text();
  // openssl decodes the text and checks it against the archive's signed data.
  ToolResult decoded =
      run_program({"openssl", "base64", "-d", "-in", text, "-out", dir.file("sig.bin")});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_TRUE(openssl_verify(signing_db().identity(c.signer),
                             signed_data(read_file(signed_by_two_path())),
                             read_file(dir.file("sig.bin"))));
}

INSTANTIATE_TEST_SUITE_P(
    Api, ExportSignature,
    ::testing::Values(ExportCase{"first_slot", 0, "signer0", nullptr},
                      ExportCase{"second_slot", 1, "signer1", nullptr},
                      ExportCase{"slot_past_the_signatures", 2, nullptr,
                                 "ERROR: Signature index was out of range\n"},
                      ExportCase{"slot_past_the_end", 8, nullptr,
                                 "ERROR: the slot must be 0 to 7\n"}),
    CaseLabel());

// ---- Signature import ----

struct ImportCase {
  // The case name for CaseLabel().
  const char* label;
  const char* trusted;  // the one certificate that checks the import, or null
  int status;
};

// One test per certificate used to check the import, or none.
class ImportSignature : public ::testing::TestWithParam<ImportCase> {};

// signed-one.tav (signer0) gets a signature that openssl made with signer1's
// key over its signed data; the result verifies with signer1.
TEST_P(ImportSignature, ChecksWithTheTrustedCertificate) {
  // The signature comes from openssl with signer1's key over signed-one.tav's signed data, encoded
  // as base64 text.
  const ImportCase& c = GetParam();
  TempDir dir;
  std::string archive = read_file(signed_by_one_path());
  std::string signature = openssl_sign(signing_db().identity("signer1"), signed_data(archive));
  write_file(dir.file("sig.bin"), signature);
  ToolResult encoded =
      run_program({"openssl", "base64", "-in", dir.file("sig.bin"), "-out", dir.file("sig.b64")});
  ASSERT_EQ(encoded.status, 0) << encoded.err;

  TrustOwner check;
  // With no certificate named, the trust set stays empty and null is passed instead.
  if (c.trusted != nullptr) fill_trust(check.trust, {c.trusted}, 0);
  ErrorOwner error;
  std::string target = dir.file("released.tav");
  // The signature goes into slot 0. With a null trust set the import is not checked.
  EXPECT_EQ(tav_import_signature(signed_by_one_path().c_str(), 0, dir.file("sig.b64").c_str(),
                                 target.c_str(), c.trusted != nullptr ? check.trust : nullptr,
                                 error.error),
            c.status)
      << error.text();
  if (c.status != TAV_OK) {
    // Only the text from the last "ERROR" on is compared, so any earlier messages are allowed.
    EXPECT_EQ(error.text().substr(error.text().rfind("ERROR")),
              "ERROR: the signature to import does not verify with the trusted certificate\n");
    EXPECT_FALSE(file_exists(target));
    return;
  }
  TrustOwner release;
  fill_trust(release.trust, {"signer1"}, 0);
  ArchiveOwner opened;
  // The result must open with signer1's certificate alone.
  EXPECT_EQ(tav_archive_open(target.c_str(), release.trust, &opened.archive, error.error), TAV_OK)
      << error.text();
}

INSTANTIATE_TEST_SUITE_P(Api, ImportSignature,
                         ::testing::Values(ImportCase{"unchecked", nullptr, TAV_OK},
                                           ImportCase{"checked_by_its_key", "signer1", TAV_OK},
                                           ImportCase{"checked_by_another_key", "signer0",
                                                      TAV_FAILED}),
                         CaseLabel());

// ---- Signing with a certificate database ----

// The signatures of an archive, in slot order.
std::vector<std::string> signatures_of(const std::string& archive) {
  // The signature count is a big-endian 32-bit value at byte 16, and the records start at byte 20.
  // Each has an 8-byte header whose length sits at bytes 4 to 7. With lengths 256 and 384, the
  // first record's bytes are 28 to 283, and the next record starts at 284 with its bytes at 292.
  std::vector<std::string> signatures;
  uint32_t count = get_be32(archive, 16);
  size_t pos = 20;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = get_be32(archive, pos + 4);
    signatures.push_back(archive.substr(pos + 8, length));
    pos += 8 + length;
  }
  return signatures;
}

// Checks that the archive at path carries one signature per identity of db,
// in order: with the library's own verification (the certificates as trust),
// with tav -v, and with openssl over the signed data.
void expect_signed_by(const std::string& path, const NssDatabase& db,
                      const std::vector<std::string>& nicknames) {
  // The certificates come from db, not always signing_db(), so protected_db() archives can be
  // checked the same way.
  TrustOwner trust;
  ErrorOwner error;
  for (const std::string& nickname : nicknames) {
    std::string pem = read_file(db.identity(nickname).cert_pem);
    ASSERT_EQ(tav_trust_add_certificate(trust.trust, pem.data(), pem.size(), error.error), TAV_OK)
        << error.text();
  }
  ArchiveOwner archive;
  // An open with trust and the default threshold verifies the certificates against the signatures
  // in order.
  EXPECT_EQ(tav_archive_open(path.c_str(), trust.trust, &archive.archive, error.error), TAV_OK)
      << error.text();
  ToolResult verified = run_tav(with_certificates(db.dir, nicknames, {"-v", path}));
  EXPECT_EQ(verified.status, 0) << verified.err;
  std::string bytes = read_file(path);
  std::vector<std::string> signatures = signatures_of(bytes);
  // The ASSERT returns from this helper only; the count must match before the signatures are
  // indexed.
  ASSERT_EQ(signatures.size(), nicknames.size());
  for (size_t i = 0; i < nicknames.size(); ++i)
    EXPECT_TRUE(openssl_verify(db.identity(nicknames[i]), signed_data(bytes), signatures[i]))
        << nicknames[i];
}

// The pointers point into strings, so they stay valid only while those strings live unchanged.
std::vector<const char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<const char*> pointers;
  for (const std::string& s : strings) pointers.push_back(s.c_str());
  return pointers;
}

struct SignCase {
  // The case name for CaseLabel().
  const char* label;
  std::vector<std::string> nicknames;
};

// One test per set of nicknames to sign with.
class ApiSign : public ::testing::TestWithParam<SignCase> {};

// An unsigned archive signed through the library verifies with the
// certificates, in the order given, by every means.
TEST_P(ApiSign, SignsWithTheNamedKeys) {
  // Signing without a password callback needs keys that are not protected, as signing_db()'s keys
  // are.
  const SignCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  ErrorOwner error;
  std::vector<const char*> names = c_strings(c.nicknames);
  // The arguments are the database folder, the nicknames and their count, no callback or context,
  // then the source and target paths.
  ASSERT_EQ(tav_sign(signing_db().dir.c_str(), names.data(), static_cast<unsigned>(names.size()),
                     nullptr, nullptr, dir.file("unsigned.tav").c_str(),
                     dir.file("signed.tav").c_str(), error.error),
            TAV_OK)
      << error.text();
  expect_signed_by(dir.file("signed.tav"), signing_db(), c.nicknames);
}

// Two keys of different sizes are signed in one call.
INSTANTIATE_TEST_SUITE_P(
    Api, ApiSign,
    ::testing::Values(SignCase{"one_certificate", {"signer0"}},
                      SignCase{"two_certificates", {"signer0", "signer1"}},
                      SignCase{"two_key_sizes", {"rsa3072", "signer2"}}),
    CaseLabel());

// Calls the library cannot sign: each fails with its reason, and nothing is
// left at the target.
TEST(ApiSignRefusals, RefusedWithTheReason) {
  // Each refusal shares the same source and target; the target is checked after every call.
  TempDir dir;
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  std::string source = dir.file("unsigned.tav");
  std::string target = dir.file("signed.tav");
  // Points into the fixture's string, which outlives this test; each Refusal copies it.
  const char* db = signing_db().dir.c_str();
  struct Refusal {
    const char* label;
    std::vector<std::string> nicknames;
    unsigned count;
    std::string db;
    std::string source;
    std::string messages;
  };
  // A count of 0 is refused even though a name is supplied. The signed source leaves its message
  // unchecked: "" skips the comparison.
  const Refusal refusals[] = {
      {"no_nickname", {"signer0"}, 0, db, source, "ERROR: signing takes 1 to 8 nicknames\n"},
      {"unknown_nickname", {"nobody"}, 1, db, source,
       "ERROR: Could not find cert from nickname\nERROR: NSSSignBegin failed\n"},
      {"no_database", {"signer0"}, 1, dir.file("missing-db"), source,
       "ERROR: Could not initialize NSS\nERROR: Could not init config dir: " +
           dir.file("missing-db") + "\n"},
      {"signed_source", {"signer0"}, 1, db, signed_by_one_path(), ""},
  };
  for (const Refusal& r : refusals) {
    // Each failure is tagged with the refusal's label.
    SCOPED_TRACE(r.label);
    ErrorOwner error;
    std::vector<const char*> names = c_strings(r.nicknames);
    EXPECT_EQ(tav_sign(r.db.c_str(), names.data(), r.count, nullptr, nullptr, r.source.c_str(),
                       target.c_str(), error.error),
              TAV_FAILED);
    EXPECT_GT(tav_error_count(error.error), 0u);
    if (!r.messages.empty()) {
      EXPECT_EQ(error.text(), r.messages);
    }
    // No refusal may leave a target, so the next one also starts without it.
    EXPECT_FALSE(file_exists(target));
  }
}

// What the password callback is asked, and what it answers in turn.
struct PasswordScript {
  // Answers in call order; once they run out, the callback returns -1.
  std::vector<std::string> answers;  // one per call; past the end: none (-1)
  // The token name of each request, in call order.
  std::vector<std::string> tokens;   // the token of each request
  std::vector<int> retries;          // its retry flag
};

// Each request's token and retry flag are recorded before answering, so the calls are counted even
// when there is no answer. snprintf writes at most size bytes including the terminator.
int scripted_password(const tav_password_request* request, char* password, size_t size,
                      void* context) {
  auto* script = static_cast<PasswordScript*>(context);
  size_t call = script->tokens.size();
  script->tokens.push_back(request->token_name);
  script->retries.push_back(request->retry);
  if (call >= script->answers.size()) return -1;
  snprintf(password, size, "%s", script->answers[call].c_str());
  return 0;
}

struct PasswordCase {
  // The case name for CaseLabel().
  const char* label;
  std::vector<std::string> answers;
  // The expected return of tav_sign.
  int status;
  std::vector<int> retries;  // the retry flag of each call expected
};

// One test per script of answers.
class ApiSignPassword : public ::testing::TestWithParam<PasswordCase> {};

// The key of protected_db() is only found after the callback's password was
// accepted; a refused one asks again, with retry set, until there is none.
TEST_P(ApiSignPassword, LogsInWithTheCallbacksPassword) {
  const PasswordCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  PasswordScript script;
  script.answers = c.answers;
  ErrorOwner error;
  const char* names[] = {"locked"};
  // The nickname "locked" names the key in protected_db().
  EXPECT_EQ(tav_sign(protected_db().dir.c_str(), names, 1, scripted_password, &script,
                     dir.file("unsigned.tav").c_str(), dir.file("signed.tav").c_str(),
                     error.error),
            c.status)
      << error.text();
  // The flags show how many times the callback was asked and whether each was a retry: {0} for one
  // call, {0, 1} when a wrong answer was asked again.
  EXPECT_EQ(script.retries, c.retries);
  // Every request names the same token.
  for (const std::string& token : script.tokens) EXPECT_EQ(token, "NSS Certificate DB");
  if (c.status == TAV_OK) {
    expect_signed_by(dir.file("signed.tav"), protected_db(), {"locked"});
  } else {
    // Running out of answers gives the same messages as having no callback.
    EXPECT_EQ(error.text(), "ERROR: Could not find private key\nERROR: NSSSignBegin failed\n");
    EXPECT_FALSE(file_exists(dir.file("signed.tav")));
  }
}

// A wrong answer is followed by a retry; when the script has no answer left, signing fails after
// two calls.
INSTANTIATE_TEST_SUITE_P(
    Api, ApiSignPassword,
    ::testing::Values(PasswordCase{"right_password", {kProtectedPassword}, TAV_OK, {0}},
                      PasswordCase{"wrong_then_right", {"wrong", kProtectedPassword}, TAV_OK,
                                   {0, 1}},
                      PasswordCase{"wrong_then_none", {"wrong"}, TAV_FAILED, {0, 1}},
                      PasswordCase{"none", {}, TAV_FAILED, {0}}),
    CaseLabel());

// Without a callback no token is logged into: the protected key is not found.
TEST(ApiSignPasswordless, NoCallbackFindsNoProtectedKey) {
  // The same protected key, but with no callback.
  TempDir dir;
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  ErrorOwner error;
  const char* names[] = {"locked"};
  EXPECT_EQ(tav_sign(protected_db().dir.c_str(), names, 1, nullptr, nullptr,
                     dir.file("unsigned.tav").c_str(), dir.file("signed.tav").c_str(),
                     error.error),
            TAV_FAILED);
  EXPECT_EQ(error.text(), "ERROR: Could not find private key\nERROR: NSSSignBegin failed\n");
  EXPECT_FALSE(file_exists(dir.file("signed.tav")));
}

// A prepared archive's digest signed through the library, imported into its
// slot with the certificate checking it, verifies.
TEST(ApiSignDigest, SignsAPreparedSlot) {
  TempDir dir;
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  // The archive is prepared with a single slot, which the import below fills as slot 0.
  ToolResult prepared =
      run_tav({"--prepare", "2048", dir.file("unsigned.tav"), dir.file("prepared.tav")});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  ErrorOwner error;
  unsigned char digest[TAV_DIGEST_SIZE];
  {
    ArchiveOwner archive;
    ASSERT_EQ(tav_archive_open(dir.file("prepared.tav").c_str(), nullptr, &archive.archive,
                               error.error),
              TAV_OK)
        << error.text();
    ASSERT_EQ(tav_archive_signed_digest(archive.archive, digest, error.error), TAV_OK)
        << error.text();
  }
  // The digest is signed with signer3's key from the database and written as base64 to sig.b64.
  ASSERT_EQ(tav_sign_digest(signing_db().dir.c_str(), "signer3", nullptr, nullptr, digest,
                            dir.file("sig.b64").c_str(), error.error),
            TAV_OK)
      << error.text();
  TrustOwner check;
  fill_trust(check.trust, {"signer3"}, 0);
  // The import is checked with signer3's certificate and writes released.tav.
  ASSERT_EQ(tav_import_signature(dir.file("prepared.tav").c_str(), 0, dir.file("sig.b64").c_str(),
                                 dir.file("released.tav").c_str(), check.trust, error.error),
            TAV_OK)
      << error.text();
  expect_signed_by(dir.file("released.tav"), signing_db(), {"signer3"});

  // A key the database does not hold writes nothing.
  EXPECT_EQ(tav_sign_digest(signing_db().dir.c_str(), "nobody", nullptr, nullptr, digest,
                            dir.file("none.b64").c_str(), error.error),
            TAV_FAILED);
  // The error object now holds only this failure's two messages.
  EXPECT_EQ(error.text(), "ERROR: Could not find cert from nickname\nERROR: NSSSignBegin failed\n");
  EXPECT_FALSE(file_exists(dir.file("none.b64")));
}

// Two threads signing at once, each with its own keys, several times over.
TEST(ApiSignThreads, TwoSignersAtOnce) {
  TempDir dir;
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  // Worker 0 signs with one key, worker 1 with two.
  const std::vector<std::string> keys[2] = {{"signer4"}, {"signer5", "signer6"}};
  std::atomic<int> failures{0};
  std::string first_failure;
  // fetch_add returns the earlier count, so only the first failure to occur stores its text; the
  // text is read only after both threads have joined.
  auto work = [&](int worker) {
    for (int round = 0; round < 4; ++round) {
      ErrorOwner error;
      std::vector<const char*> names = c_strings(keys[worker]);
      // Each round of each worker writes a target of its own, such as "1-3.tav".
      std::string target = dir.file(std::to_string(worker) + "-" + std::to_string(round) + ".tav");
      if (tav_sign(signing_db().dir.c_str(), names.data(), static_cast<unsigned>(names.size()),
                   nullptr, nullptr, dir.file("unsigned.tav").c_str(), target.c_str(),
                   error.error) != TAV_OK &&
          failures.fetch_add(1) == 0)
        first_failure = error.text();
    }
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  ASSERT_EQ(failures.load(), 0) << first_failure;
  // The signatures are checked after both threads have ended, one worker's keys per archive.
  for (int worker = 0; worker < 2; ++worker)
    for (int round = 0; round < 4; ++round)
      expect_signed_by(dir.file(std::to_string(worker) + "-" + std::to_string(round) + ".tav"),
                       signing_db(), keys[worker]);
}

// ---- Threads and a host that uses NSS ----

// Two archives handled on two threads at once, each opened with trust,
// verified and extracted, many times over.
TEST(ApiThreads, TwoArchivesAtOnce) {
  // The PEM texts are read once before the threads start and only read afterwards.
  std::string pem0 = pem_of("signer0");
  std::string pem1 = pem_of("signer1");
  TempDir dir;
  std::atomic<int> failures{0};
  std::string first_failure;
  auto work = [&](int worker) {
    for (int round = 0; round < 10; ++round) {
      TrustOwner trust;
      ErrorOwner error;
      ArchiveOwner archive;
      fs::path out = dir.path() / (std::to_string(worker) + "-" + std::to_string(round));
      fs::create_directory(out);
      FdCloser folder{::open(out.c_str(), O_RDONLY | O_DIRECTORY)};
      // Worker 0 opens signed-two.tav with both certificates; worker 1 opens signed-one.tav with
      // signer0 alone.
      const std::string& archive_path = worker == 0 ? signed_by_two_path() : signed_by_one_path();
      // && stops at the first step that fails, so the error object holds that step's messages; the
      // read of c checks that the extraction wrote the expected bytes.
      bool ok = tav_trust_add_certificate(trust.trust, pem0.data(), pem0.size(), error.error) ==
                    TAV_OK &&
                (worker == 1 || tav_trust_add_certificate(trust.trust, pem1.data(), pem1.size(),
                                                          error.error) == TAV_OK) &&
                tav_archive_open(archive_path.c_str(), trust.trust, &archive.archive,
                                 error.error) == TAV_OK &&
                tav_archive_extract(archive.archive, folder.fd, nullptr, 0, error.error) ==
                    TAV_OK &&
                read_file((out / "c").string()) == "0123456789";
      // Only the first failure's text is kept, as in the signing threads.
      if (!ok && failures.fetch_add(1) == 0) first_failure = error.text();
    }
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

// A host that initialised NSS itself keeps it initialised across the
// library's calls, which open and close contexts of their own.
TEST(ApiHostNss, HostInitialisationSurvives) {
  // The host initialises NSS before any library call in this test.
  ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess);
  {
    TrustOwner trust;
    fill_trust(trust.trust, {"signer0", "signer1"}, 0);
    ErrorOwner error;
    ArchiveOwner archive;
    EXPECT_EQ(tav_archive_open(signed_by_two_path().c_str(), trust.trust, &archive.archive,
                               error.error),
              TAV_OK)
        << error.text();
  }
  // NSS stays initialised after the library's calls, and the host's own shutdown then succeeds.
  EXPECT_EQ(NSS_IsInitialized(), PR_TRUE);
  EXPECT_EQ(NSS_Shutdown(), SECSuccess);
  EXPECT_EQ(NSS_IsInitialized(), PR_FALSE);
}

struct HostCase {
  // The case name for CaseLabel().
  const char* label;
  bool own_database;  // the host opens a database of its own, else none
};

// One test per way the host initialises NSS.
class ApiSignHost : public ::testing::TestWithParam<HostCase> {};

// A host that initialised NSS itself (without a database, or with one of its
// own holding a different key under the same nickname) keeps its NSS after
// the library signed; the library signs with its database's key alone, and
// the protected key is logged into through the callback as usual.
TEST_P(ApiSignHost, HostNssSurvivesSigning) {
  const HostCase& c = GetParam();
  TempDir dir;
  NssDatabase host_db;
  if (c.own_database) {
    // The host's database holds its own signer0 key, not the one in signing_db(), and is opened
    // read-only.
    host_db = make_nss_database(dir.file("host"), "", {{"signer0", 2048}});
    ASSERT_EQ(NSS_Initialize(host_db.dir.c_str(), "", "", "secmod.db", NSS_INIT_READONLY),
              SECSuccess);
  } else {
    ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess);
  }
  write_file(dir.file("unsigned.tav"), shared_example_archive().bytes());
  ErrorOwner error;
  const char* names[] = {"signer0"};
  EXPECT_EQ(tav_sign(signing_db().dir.c_str(), names, 1, nullptr, nullptr,
                     dir.file("unsigned.tav").c_str(), dir.file("signed.tav").c_str(),
                     error.error),
            TAV_OK)
      << error.text();
  // The signature is checked against signing_db()'s signer0, so the library used its own
  // database's key, not the host's.
  expect_signed_by(dir.file("signed.tav"), signing_db(), {"signer0"});

  PasswordScript script;
  script.answers = {kProtectedPassword};
  const char* locked[] = {"locked"};
  // The protected key is logged into through the callback while the host's NSS is initialised.
  EXPECT_EQ(tav_sign(protected_db().dir.c_str(), locked, 1, scripted_password, &script,
                     dir.file("unsigned.tav").c_str(), dir.file("locked.tav").c_str(),
                     error.error),
            TAV_OK)
      << error.text();
  expect_signed_by(dir.file("locked.tav"), protected_db(), {"locked"});

  // The host's NSS still works, its own database included.
  EXPECT_EQ(NSS_IsInitialized(), PR_TRUE);
  unsigned char hash[48];
  const unsigned char data[] = "abc";
  // A SHA-384 hash into the 48-byte buffer shows that the host's NSS still works.
  EXPECT_EQ(PK11_HashBuf(SEC_OID_SHA384, hash, data, 3), SECSuccess);
  if (c.own_database) {
    // The nickname is looked up in the host's NSS; its DER must match the host database's
    // certificate, converted by openssl, and not the library's.
    CERTCertificate* own = PK11_FindCertFromNickname("signer0", nullptr);
    ASSERT_NE(own, nullptr);
    std::string der(reinterpret_cast<const char*>(own->derCert.data), own->derCert.len);
    CERT_DestroyCertificate(own);
    EXPECT_EQ(der, der_of_identity(host_db.identity("signer0")));
  }
  // The host shuts NSS down itself, and it must then report not initialised.
  EXPECT_EQ(NSS_Shutdown(), SECSuccess);
  EXPECT_EQ(NSS_IsInitialized(), PR_FALSE);
}

// Without a database, and with a host database that shares a nickname with the library's.
INSTANTIATE_TEST_SUITE_P(Api, ApiSignHost,
                         ::testing::Values(HostCase{"without_database", false},
                                           HostCase{"with_own_database", true}),
                         CaseLabel());

}  // namespace
