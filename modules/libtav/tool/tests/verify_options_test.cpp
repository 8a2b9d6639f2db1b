// The verification long options through the real binary: certificate files
// (--cert, PEM and DER), a threshold of distinct keys, several archives, the
// --verbose and --json reports, verify-then-extract (from a private copy,
// through a staging folder) and the checked -I.
#include <gtest/gtest.h>
#include <fcntl.h>     // AT_FDCWD, open
#include <signal.h>    // SIGINT, SIGTERM, SIGHUP, SIGQUIT
#include <string.h>    // sigabbrev_np
#include <sys/stat.h>  // utimensat, lstat
#include <sys/wait.h>  // WIFEXITED, WIFSIGNALED
#include <unistd.h>    // chdir, getcwd, pwrite

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "background_run.h"
#include "nss_fixture.h"
#include "pause_point.h"
#include "scoped_mount.h"
#include "testsupport.h"
#include "tool.h"

using tavtest::FixtureArchive;
using tavtest::patch;
using tavtest::read_file;
using tavtest::run_program;
using tavtest::run_tav;
using tavtest::signing_db;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

// Writes bytes over the start of the file at path in place and sets its
// access and modification times back to those of original: a change that a
// check of the file's times cannot see.
void rewrite_keeping_times(const std::string& path, const std::string& bytes,
                           const struct stat& original) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
  struct timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

FixtureArchive example() { return tavtest::shared_example_archive(); }

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes dir/<name>, the example signed by tav -s with the given certificates,
// and dir/unsigned.tav; returns its path. Signed by signer0 and signer1, or by
// signer0 alone, it is a copy of the archive signed once with the shared
// databases.
std::string sign_archive(const TempDir& dir, const std::string& name,
                         const std::vector<std::string>& nicknames) {
  write_file(dir.file("unsigned.tav"), example().bytes());
  using Nicknames = std::vector<std::string>;
  for (auto [signers, path] : {std::pair{Nicknames{"signer0", "signer1"}, tavtest::signed_by_two_path()},
                               std::pair{Nicknames{"signer0"}, tavtest::signed_by_one_path()}}) {
    if (nicknames == signers) {
      write_file(dir.file(name), read_file(path));
      return dir.file(name);
    }
  }
  ToolResult r = run_tav(tavtest::with_certificates(
      signing_db().dir, nicknames, {"-s", dir.file("unsigned.tav"), dir.file(name)}));
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.file(name);
}

std::string pem_of(const std::string& nickname) { return signing_db().identity(nickname).cert_pem; }

// The certificate in DER form, converted by openssl.
std::string der_of(const TempDir& dir, const std::string& nickname) {
  std::string path = dir.file(nickname + ".der");
  ToolResult r = run_program(
      {"openssl", "x509", "-in", pem_of(nickname), "-outform", "DER", "-out", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

// A self-signed certificate with an EC key, made by openssl.
std::string ec_certificate(const TempDir& dir) {
  std::string path = dir.file("ec.pem");
  ToolResult r = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.file("ec.key"),
                              "-out", path, "-subj", "/CN=ec", "-days", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

std::vector<std::string> cert_options(const std::vector<std::string>& files) {
  std::vector<std::string> args;
  for (const std::string& f : files) args.insert(args.end(), {"--cert", f});
  return args;
}

ToolResult run_with(std::vector<std::string> args, const std::vector<std::string>& tail) {
  args.insert(args.end(), tail.begin(), tail.end());
  return run_tav(args);
}

// ---- --cert: the positional rule with the messages of -n ----

struct CertCase {
  const char* label;
  std::vector<std::string> nicknames;  // taken as PEM (even places) and DER (odd places)
  int status;
  std::string err;
};

class CertFileTest : public ::testing::TestWithParam<CertCase> {};

TEST_P(CertFileTest, JudgesAsTheSameNamesInADatabaseDo) {
  const CertCase& c = GetParam();
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0", "signer1"});
  std::vector<std::string> files;
  for (size_t i = 0; i < c.nicknames.size(); ++i)
    files.push_back(i % 2 == 0 ? pem_of(c.nicknames[i]) : der_of(dir, c.nicknames[i]));

  ToolResult by_name = run_tav(tavtest::with_certificates(signing_db().dir, c.nicknames, {"-v", archive}));
  ToolResult without_db = run_with(cert_options(files), {"-v", archive});
  // A database given as well is not opened: the files alone count.
  ToolResult with_db = run_with({"-d", signing_db().dir}, [&] {
    auto a = cert_options(files);
    a.insert(a.end(), {"-v", archive});
    return a;
  }());
  for (const ToolResult* r : {&by_name, &without_db, &with_db}) {
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertFileTest,
    ::testing::Values(CertCase{"signing_order", {"signer0", "signer1"}, 0, ""},
                      CertCase{"wrong_order", {"signer1", "signer0"}, 255,
                               "ERROR: Error verifying signature.\n"
                               "ERROR: signature 0 did not verify with certificate 0 "
                               "(CN=signer1)\n"},
                      CertCase{"too_few", {"signer0"}, 255,
                               "ERROR: Could not initialize signature handle.\n"},
                      CertCase{"too_many", {"signer0", "signer1", "signer2"}, 255,
                               "ERROR: Only 2 of 3 signatures were verified.\n"},
                      CertCase{"weak_key", {"rsa1024", "signer1"}, 255,
                               "ERROR: Key length must be >= 256 bytes\n"
                               "ERROR: Could not initialize signature handle.\n"}),
    tavtest::CaseLabel());

// Archives that do not pass: the --cert files (verified through the C
// library) and the same names in a database (the internal verification) give
// the same messages and status, one archive or several.
struct FailingArchiveCase {
  const char* label;
  std::string (*make)(const TempDir& dir);  // the archive's path
};

class FailingArchiveTest : public ::testing::TestWithParam<FailingArchiveCase> {};

TEST_P(FailingArchiveTest, ReportedAsTheSameNamesInADatabaseReportIt) {
  const FailingArchiveCase& c = GetParam();
  TempDir dir;
  const std::string archive = c.make(dir);
  const std::string good = sign_archive(dir, "good.tav", {"signer0"});
  for (const std::vector<std::string>& archives :
       {std::vector<std::string>{archive}, std::vector<std::string>{good, archive, good}}) {
    std::vector<std::string> tail{"-v"};
    tail.insert(tail.end(), archives.begin(), archives.end());
    ToolResult by_name = run_tav(tavtest::with_certificates(signing_db().dir, {"signer0"}, tail));
    ToolResult by_file = run_with({"--cert", pem_of("signer0")}, tail);
    EXPECT_EQ(by_file.status, 255);
    EXPECT_EQ(by_file.status, by_name.status);
    EXPECT_EQ(by_file.out, "");
    EXPECT_NE(by_file.err, "");
    EXPECT_EQ(by_file.err, by_name.err) << archives.size() << " archives";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, FailingArchiveTest,
    ::testing::Values(
        FailingArchiveCase{"old_format",
                           [](const TempDir& dir) {
                             FixtureArchive old;
                             old.old_format = true;
                             old.entries = {{"a", "x"}};
                             write_file(dir.file("old.tav"), old.bytes());
                             return dir.file("old.tav");
                           }},
        FailingArchiveCase{"unsigned",
                           [](const TempDir& dir) {
                             write_file(dir.file("unsigned.tav"), example().bytes());
                             return dir.file("unsigned.tav");
                           }},
        FailingArchiveCase{"content_changed",
                           [](const TempDir& dir) {
                             std::string bytes = read_file(sign_archive(dir, "s.tav", {"signer0"}));
                             bytes.back() ^= 1;
                             write_file(dir.file("changed.tav"), bytes);
                             return dir.file("changed.tav");
                           }},
        FailingArchiveCase{"cut_short",
                           [](const TempDir& dir) {
                             std::string bytes = read_file(sign_archive(dir, "s.tav", {"signer0"}));
                             write_file(dir.file("cut.tav"), bytes.substr(0, 100));
                             return dir.file("cut.tav");
                           }},
        FailingArchiveCase{"empty",
                           [](const TempDir& dir) {
                             write_file(dir.file("empty.tav"), "");
                             return dir.file("empty.tav");
                           }},
        FailingArchiveCase{"missing",
                           [](const TempDir& dir) { return dir.file("missing.tav"); }}),
    tavtest::CaseLabel());

// Each unusable file is named with the reason, before any archive is read.
TEST(CertFileErrorsTest, NameTheFileAndTheReason) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  write_file(dir.file("text.pem"), "not a certificate\n");
  write_file(dir.file("junk.der"), std::string(300, '\x30'));
  write_file(dir.file("cut.pem"), "-----BEGIN CERTIFICATE-----\nMIIB\n");
  struct Case {
    std::string file;
    std::string reason;
  };
  std::vector<Case> cases{{dir.file("missing.pem"), "No such file or directory"},
                          {dir.file("text.pem"), "holds no certificate"},
                          {dir.file("junk.der"), "holds no certificate"},
                          {dir.file("cut.pem"), "holds no certificate"},
                          {dir.path().string(), "Is a directory"},
                          {ec_certificate(dir), "is not an RSA key"}};
  for (const Case& c : cases) {
    ToolResult r = run_tav({"--cert", c.file, "-v", archive});
    EXPECT_EQ(r.status, 255) << c.file;
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  ToolResult both = run_tav({"-d", signing_db().dir, "-n0", "signer0", "--cert",
                             pem_of("signer0"), "-v", archive});
  EXPECT_EQ(both.status, 255);
  EXPECT_EQ(both.err, "ERROR: --cert and -n cannot be given together\n");
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {"--cert", pem_of("signer0")});
  ToolResult too_many = run_with(nine, {"-v", archive});
  EXPECT_EQ(too_many.status, 255);
  EXPECT_EQ(too_many.err.rfind("ERROR: at most 8 --cert files", 0), 0u) << too_many.err;
}

// One certificate per file, framed as other tools frame it; anything else is
// refused with the file's name and the reason, whatever a decoder would pick.
TEST(CertFileFramingTest, ExactlyOneCertificatePerFile) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  const std::string k1 = read_file(pem_of("signer0"));
  const std::string k1_der = read_file(der_of(dir, "signer0"));
  const std::string k3 = read_file(pem_of("signer2"));
  // The text form openssl prints: a description, then the PEM block.
  ToolResult text =
      run_program({"openssl", "x509", "-in", pem_of("signer0"), "-text", "-out", dir.file("text.pem")});
  ASSERT_EQ(text.status, 0) << text.err;
  std::string crlf;
  for (char c : k1) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string mid_line = k1;
  mid_line.pop_back();  // the next BEGIN follows the END on its line
  mid_line += k3;
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // "" when the file is accepted
  };
  const std::vector<Case> cases{
      {"der_then_pem.der", k1_der + k3, "is not a line of its own"},
      {"pem_then_der.pem", k1 + k1_der, "bytes outside its PEM block are not text"},
      {"two_blocks.pem", k1 + k3, "more than one -----BEGIN"},
      {"mid_line.pem", mid_line, "more than one -----BEGIN"},
      {"begin_mid_line.pem", "x" + k1, "is not a line of its own"},
      {"key_after.pem", k1 + "-----BEGIN PRIVATE KEY-----\n", "more than one -----BEGIN"},
      {"trailing_byte.der", k1_der + "x", "bytes follow its DER certificate"},
      {"two.der", k1_der + k1_der, "bytes follow its DER certificate"},
      {"end_mid_line.pem", k1.substr(0, k1.find("-----END")) + " " + k1.substr(k1.find("-----END")),
       "is not a line of its own"},
      {"crlf.pem", crlf, ""},
      {"text.pem", read_file(dir.file("text.pem")), ""},
      {"plain.der", k1_der, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file(c.name), c.bytes);
    ToolResult r = run_tav({"--cert", dir.file(c.name), "-v", archive});
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("ERROR: certificate file " + dir.file(c.name) + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  // openssl reads the first certificate of the DER-then-PEM file: the one
  // that file would have been trusted as.
  ToolResult first = run_program(
      {"openssl", "x509", "-inform", "DER", "-in", dir.file("der_then_pem.der"), "-noout", "-subject"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("signer0"), std::string::npos) << first.out;
}

// ---- --threshold ----

struct ThresholdCase {
  const char* label;
  std::vector<std::string> signers;   // the archive's slots, in order
  std::vector<std::string> trusted;   // certificates given
  std::string threshold;
  bool by_name;  // -d/-n instead of --cert files
  int status;
  std::string err;
};

class ThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdTest, CountsDistinctTrustedKeys) {
  const ThresholdCase& c = GetParam();
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", c.signers);
  std::vector<std::string> args{"--threshold", c.threshold};
  if (c.by_name) {
    for (const std::string& a : tavtest::with_certificates(signing_db().dir, c.trusted, {}))
      args.push_back(a);
  } else {
    for (const std::string& t : c.trusted)
      args.insert(args.end(), {"--cert", t == "ec" ? ec_certificate(dir) : pem_of(t)});
  }
  args.insert(args.end(), {"-v", archive});
  ToolResult r = run_tav(args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
  }
}

const std::string kOneOfTwo = "ERROR: Only 1 of the 2 trusted keys required verified a signature.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdTest,
    ::testing::Values(
        ThresholdCase{"met_in_any_order", {"signer0", "signer1"}, {"signer1", "signer0"}, "2",
                      false, 0, ""},
        ThresholdCase{"met_by_names", {"signer0", "signer1"}, {"signer1", "signer0"}, "2", true,
                      0, ""},
        ThresholdCase{"one_of_three_trusted", {"signer2"}, {"signer0", "signer1", "signer2"},
                      "1", false, 0, ""},
        ThresholdCase{"missed", {"signer0", "signer1"}, {"signer0", "signer2"}, "2", false, 255,
                      kOneOfTwo},
        ThresholdCase{"missed_by_names", {"signer0", "signer1"}, {"signer0", "signer2"}, "2",
                      true, 255, kOneOfTwo},
        ThresholdCase{"one_key_two_slots_counts_once", {"signer0", "signer0"},
                      {"signer0", "signer1"}, "2", false, 255, kOneOfTwo},
        ThresholdCase{"key_named_twice_counts_once", {"signer0", "signer1"},
                      {"signer0", "signer0"}, "2", false, 255, kOneOfTwo},
        ThresholdCase{"key_named_twice_by_names", {"signer0", "signer1"},
                      {"signer0", "signer0"}, "2", true, 255, kOneOfTwo},
        ThresholdCase{"unknown_extra_signature", {"signer2", "signer0", "signer1"},
                      {"signer0", "signer1"}, "2", false, 0, ""},
        ThresholdCase{"no_trusted_signature", {"signer2"}, {"signer0"}, "1", false, 255,
                      "ERROR: Only 0 of the 1 trusted keys required verified a signature.\n"},
        ThresholdCase{"non_rsa_certificate", {"signer0"}, {"signer0", "ec"}, "1", false, 255,
                      "ERROR: certificate file "},
        ThresholdCase{"more_than_given", {"signer0"}, {"signer0"}, "2", false, 255,
                      "ERROR: --threshold 2 asks for more keys than the 1 certificates given\n"}),
    tavtest::CaseLabel());

// Two certificates of one key (made by openssl from signer0's private key)
// are one trusted key.
TEST(ThresholdSameKeyTest, TwoCertificatesOfOneKeyCountOnce) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0", "signer0"});
  std::string twin = dir.file("twin.pem");
  ToolResult made = run_program({"openssl", "req", "-x509", "-new", "-key",
                                 signing_db().identity("signer0").private_key_pem, "-subj",
                                 "/CN=twin", "-days", "2", "-out", twin});
  ASSERT_EQ(made.status, 0) << made.err;
  ToolResult r = run_tav({"--threshold", "2", "--cert", pem_of("signer0"), "--cert", twin,
                          "--verbose", "-v", archive});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kOneOfTwo);
  ToolResult one = run_tav({"--threshold", "1", "--cert", twin, "-v", archive});
  EXPECT_EQ(one.status, 0) << one.err;
}

// A signature of another algorithm is a slot that no key verifies.
TEST(ThresholdAlgorithmTest, ASlotOfAnotherAlgorithmDoesNotFailTheRun) {
  TempDir dir;
  std::string signed_two = read_file(sign_archive(dir, "s.tav", {"signer0", "signer1"}));
  // Slot 1 says algorithm 3; slot 0 is signed anew by openssl over the
  // changed signed data.
  std::string bytes = patch(signed_two).be32(20 + 264, 3).bytes();
  std::string signature =
      tavtest::openssl_sign(signing_db().identity("signer0"), tavtest::signed_data(bytes));
  ASSERT_EQ(signature.size(), 256u);
  bytes.replace(28, 256, signature);
  write_file(dir.file("x.tav"), bytes);
  ToolResult r = run_tav({"--threshold", "1", "--cert", pem_of("signer0"), "--cert",
                          pem_of("signer1"), "--verbose", "-v", dir.file("x.tav")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("signature 1: algorithm ID 3, 2048 bits, not verified\n"),
            std::string::npos)
      << r.out;
}

// ---- several archives ----

TEST(SeveralArchivesTest, EveryArchiveMustPassAndEachFailureIsNamed) {
  TempDir dir;
  std::string good = sign_archive(dir, "good.tav", {"signer0"});
  std::string bytes = read_file(good);
  bytes.back() ^= 1;
  write_file(dir.file("tampered.tav"), bytes);
  std::string good2 = dir.file("good2.tav");
  write_file(good2, read_file(good));
  for (bool files : {false, true}) {
    std::vector<std::string> trust =
        files ? std::vector<std::string>{"--cert", pem_of("signer0")}
              : std::vector<std::string>{"-d", signing_db().dir, "-n0", "signer0"};
    ToolResult all_good = run_with(trust, {"-v", good, good2});
    EXPECT_EQ(all_good.status, 0) << all_good.err;
    EXPECT_EQ(all_good.out + all_good.err, "");
    ToolResult one_bad = run_with(trust, {"-v", good, dir.file("tampered.tav"), good2});
    EXPECT_EQ(one_bad.status, 255);
    EXPECT_EQ(one_bad.out, "");
    EXPECT_EQ(one_bad.err,
              "ERROR: Error verifying signature.\n"
              "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"
              "ERROR: verification failed: " +
                  dir.file("tampered.tav") + "\n");
    ToolResult missing = run_with(trust, {"-v", dir.file("nosuch.tav"), good});
    EXPECT_EQ(missing.status, 255);
    EXPECT_NE(missing.err.find("ERROR: verification failed: " + dir.file("nosuch.tav") + "\n"),
              std::string::npos)
        << missing.err;
  }
}

// ---- --verbose ----

std::string openssl_fingerprint(const std::string& pem) {
  ToolResult r = run_program({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t equals = r.out.find('=');
  return r.out.substr(equals + 1, r.out.find('\n') - equals - 1);
}

// The validity line --verbose prints for a certificate, from openssl's reading
// of its dates.
std::string validity_line(int index, const std::string& name, const std::string& pem,
                          const std::string& state = "") {
  ToolResult r = run_program({"openssl", "x509", "-in", pem, "-noout", "-startdate", "-enddate",
                              "-dateopt", "iso_8601"});
  EXPECT_EQ(r.status, 0) << r.err;
  // notBefore=2026-12-14 16:25:11Z
  auto date = [&r](const std::string& field) {
    size_t at = r.out.find(field + "=");
    if (at == std::string::npos) return std::string("?");
    at += field.size() + 1;
    return r.out.substr(at, r.out.find('Z', at) - at) + " UTC";
  };
  return "certificate " + std::to_string(index) + " (" + name + "): valid from " +
         date("notBefore") + " to " + date("notAfter") + state + "\n";
}

std::string openssl_subject(const std::string& pem) {
  ToolResult r = run_program(
      {"openssl", "x509", "-in", pem, "-noout", "-subject", "-nameopt", "RFC2253"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(std::string("subject=").size(), r.out.find('\n') - 8);
}

TEST(VerboseReportTest, NamesTheCertificateOfEachSlotWithOpensslsFingerprint) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"rsa3072", "signer1", "signer1"});
  auto line = [](int slot, const std::string& how, const std::string& name,
                 const std::string& pem, int bits) {
    return "signature " + std::to_string(slot) + ": algorithm ID 2, " + std::to_string(bits) +
           " bits, verified by " + how + " " + name + ", subject " + openssl_subject(pem) +
           ", key " + std::to_string(bits) + " bits, SHA-256 fingerprint " +
           openssl_fingerprint(pem) + "\n";
  };
  ToolResult by_name = run_tav({"--verbose", "-d", signing_db().dir, "-n0", "rsa3072", "-n1",
                                "signer1", "-n2", "signer1", "-v", archive});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_EQ(by_name.out, "archive: " + archive + "\n" +
                             line(0, "nickname", "rsa3072", pem_of("rsa3072"), 3072) +
                             line(1, "nickname", "signer1", pem_of("signer1"), 2048) +
                             line(2, "nickname", "signer1", pem_of("signer1"), 2048) +
                             validity_line(0, "rsa3072", pem_of("rsa3072")) +
                             validity_line(1, "signer1", pem_of("signer1")) +
                             validity_line(2, "signer1", pem_of("signer1")) +
                             "verdict: passed\n");
  // Against a threshold the report shows which trusted key made which slot.
  std::string der = der_of(dir, "signer1");
  ToolResult by_file = run_tav({"--verbose", "--threshold", "2", "--cert", der, "--cert",
                                pem_of("signer2"), "-v", archive});
  EXPECT_EQ(by_file.status, 255);
  EXPECT_EQ(by_file.out, "archive: " + archive + "\n" +
                             "signature 0: algorithm ID 2, 3072 bits, not verified\n" +
                             line(1, "file", der, pem_of("signer1"), 2048) +
                             line(2, "file", der, pem_of("signer1"), 2048) +
                             validity_line(0, der, pem_of("signer1")) +
                             validity_line(1, pem_of("signer2"), pem_of("signer2")) +
                             "verdict: failed\n");
  EXPECT_EQ(by_file.err, kOneOfTwo);
}

// A certificate outside its validity period is said to be so, and the
// signature it checks still counts: the verdict does not change.
TEST(VerboseReportTest, SaysWhenACertificateHasExpiredOrIsNotYetValid) {
  TempDir dir;
  ASSERT_EQ(run_program({"certutil", "-N", "--empty-password", "-d", dir.file("")}).status, 0);
  write_file(dir.file("noise"), tavtest::byte_pattern(2048, 5));
  struct Period {
    const char* nickname;
    const char* months_from_now;  // certutil -w: when the validity starts
    const char* state;
  };
  for (const Period& p : {Period{"expired", "-24", ", expired"},
                          Period{"future", "12", ", not yet valid"}}) {
    ToolResult made = run_program({"certutil", "-S", "-x", "-n", p.nickname, "-s",
                                   std::string("CN=") + p.nickname, "-k", "rsa", "-g", "2048",
                                   "-t", "CT,C,C", "-w", p.months_from_now, "-v", "12", "-z",
                                   dir.file("noise"), "-d", dir.file("")});
    ASSERT_EQ(made.status, 0) << made.err;
    ToolResult pem = run_program({"certutil", "-L", "-a", "-n", p.nickname, "-d", dir.file("")});
    ASSERT_EQ(pem.status, 0) << pem.err;
    std::string pem_path = dir.file(std::string(p.nickname) + ".pem");
    write_file(pem_path, pem.out);
    write_file(dir.file("unsigned.tav"), example().bytes());
    std::string archive = dir.file(std::string(p.nickname) + ".tav");
    ToolResult s = run_tav({"-d", dir.file(""), "-n", p.nickname, "-s", dir.file("unsigned.tav"),
                            archive});
    ASSERT_EQ(s.status, 0) << s.err;
    ToolResult v = run_tav({"--verbose", "--cert", pem_path, "-v", archive});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find(validity_line(0, pem_path, pem_path, p.state)), std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("verdict: passed\n"), std::string::npos) << v.out;
  }
}

// ---- --json ----

// Validates the document against the shipped schema with a real validator and
// prints, per archive, what a reader of the JSON would take from it.
std::string validated_summary(const std::string& document_path) {
  const std::string script = R"(
import base64, json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
document = json.load(open(sys.argv[2]))
jsonschema.Draft202012Validator.check_schema(schema)
jsonschema.validate(document, schema, cls=jsonschema.Draft202012Validator)
print(document["passed"], document["threshold"])
for a in document["archives"]:
    name = base64.b64decode(a["archive_base64"]) if "archive_base64" in a else a["archive"].encode()
    print(name.hex(), a["passed"], a.get("reason"))
    for s in a["signatures"]:
        c = s["certificate"]
        print(s["index"], s["algorithm_id"], s["length"], s["bits"], s["verified"],
              c and c["source"], c and c["name"], c and c["key_bits"], c and c["sha256_fingerprint"])
)";
  ToolResult r = run_program({"/usr/bin/python3", "-c", script,
                              std::string(tavtest::source_dir()) + "/doc/tav-json.schema.json",
                              document_path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char pair[3];
  for (char b : bytes) {
    snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(b));
    out += pair;
  }
  return out;
}

TEST(VerifyJsonTest, ValidatesAgainstTheSchemaAndTellsTheSameAsTheText) {
  TempDir dir;
  std::string good = sign_archive(dir, "good.tav", {"signer0", "signer1"});
  // An archive path that is not UTF-8, holding a tampered copy.
  std::string odd = dir.file("bad\xff\xfe.tav");
  std::string bytes = read_file(good);
  bytes.back() ^= 1;
  write_file(odd, bytes);
  std::string pem0 = pem_of("signer0");
  std::string pem1 = pem_of("signer1");
  ToolResult r = run_tav({"--json", "--verbose", "--cert", pem0, "--cert", pem1, "-v", good, odd});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "ERROR: Error verifying signature.\n"
            "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"
            "ERROR: verification failed: " +
                odd + "\n");
  write_file(dir.file("out.json"), r.out);
  std::string fp0 = openssl_fingerprint(pem0);
  std::string fp1 = openssl_fingerprint(pem1);
  EXPECT_EQ(validated_summary(dir.file("out.json")),
            "False None\n" + hex(good) + " True None\n" +
                "0 2 256 2048 True file " + pem0 + " 2048 " + fp0 + "\n" +
                "1 2 256 2048 True file " + pem1 + " 2048 " + fp1 + "\n" +
                hex(odd) + " False signature 0 did not verify with certificate 0 (CN=signer0)\n" +
                "0 2 256 2048 False None None None None\n" +
                "1 2 256 2048 False None None None None\n");
  // The replaced string is there for readers that want text.
  EXPECT_NE(r.out.find("bad\xef\xbf\xbd\xef\xbf\xbd.tav"), std::string::npos) << r.out;

  ToolResult threshold = run_tav({"--json", "--threshold", "1", "-d", signing_db().dir, "-n0",
                                  "signer1", "-v", good});
  EXPECT_EQ(threshold.status, 0) << threshold.err;
  write_file(dir.file("threshold.json"), threshold.out);
  EXPECT_EQ(validated_summary(dir.file("threshold.json")),
            "True 1\n" + hex(good) + " True None\n" + "0 2 256 2048 False None None None None\n" +
                "1 2 256 2048 True nickname signer1 2048 " + fp1 + "\n");
}

// ---- verify, then extract ----

TEST(VerifiedExtractTest, ExtractsOnlyWhatVerified) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0", "signer1"});
  auto extract_into = [&](const std::string& folder, std::vector<std::string> args) {
    std::filesystem::create_directory(dir.file(folder));
    std::vector<std::string> all{"-C", dir.file(folder)};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-x", archive});
    return run_tav(all);
  };
  ToolResult files = extract_into("files", {"--cert", pem_of("signer0"), "--cert",
                                            der_of(dir, "signer1")});
  EXPECT_EQ(files.status, 0) << files.err;
  EXPECT_EQ(read_file(dir.file("files/docs/a.txt")), "hello");
  ToolResult names = extract_into("names", {"-d", signing_db().dir, "-n0", "signer1", "-n1",
                                            "signer2", "--threshold", "1", "--verify"});
  EXPECT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(read_file(dir.file("names/c")), "0123456789");

  ToolResult wrong = extract_into("wrong", {"--cert", pem_of("signer1"), "--cert",
                                            pem_of("signer0")});
  EXPECT_EQ(wrong.status, 255);
  EXPECT_EQ(wrong.err, "ERROR: Error verifying signature.\n"
                       "ERROR: signature 0 did not verify with certificate 0 (CN=signer1)\n"
                       "ERROR: nothing extracted: the archive did not verify: " + archive + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("wrong")));
  ToolResult missed = extract_into("missed", {"-d", signing_db().dir, "-n0", "signer2",
                                              "--threshold", "1", "--verify"});
  EXPECT_EQ(missed.status, 255);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("missed")));

  // -d and -n name certificates to check with: without --verify, -x refuses
  // them rather than extract unchecked.
  ToolResult plain = extract_into("plain", {"-d", signing_db().dir, "-n0", "signer0"});
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(plain.err,
            "ERROR: -d and -n with -x need --verify: --verify makes -x check the signatures "
            "before extracting\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("plain")));
  ToolResult refused = extract_into("refused", {"--verify"});
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.err, "ERROR: --verify needs -d and -n\n");
}

// Options after -x are applied before it runs: a tampered archive is checked
// and nothing is extracted, whichever spelling the options take.
TEST(VerifiedExtractTest, OptionsAfterTheOperationVerify) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  std::string bytes = read_file(archive);
  bytes.back() ^= 1;
  write_file(dir.file("tampered.tav"), bytes);
  const std::string pem = pem_of("signer0");
  const std::vector<std::vector<std::string>> cases{
      {"-x", dir.file("tampered.tav"), "--cert", pem},
      {"-x", dir.file("tampered.tav"), "--cert=" + pem},
      {"-d", signing_db().dir, "-n0", "signer0", "-x", dir.file("tampered.tav"), "--verify"},
  };
  int folder = 0;
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back());
    const std::string into = dir.file("out" + std::to_string(folder++));
    std::filesystem::create_directory(into);
    std::vector<std::string> all{"-C", into};
    all.insert(all.end(), args.begin(), args.end());
    ToolResult r = run_tav(all);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: Error verifying signature.\n"
                     "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"
                     "ERROR: nothing extracted: the archive did not verify: " +
                         dir.file("tampered.tav") + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(into));
  }
  // The untouched archive passes the same check and extracts.
  const std::string into = dir.file("good");
  std::filesystem::create_directory(into);
  ToolResult good = run_tav({"-C", into, "-x", archive, "--cert=" + pem});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(read_file(into + "/docs/a.txt"), "hello");
}

// Names after the archive choose what is written, of an archive verified
// whole; --to-stdout writes the chosen contents only once it has passed.
TEST(VerifiedExtractTest, ChosenEntriesAndStandardOutputAfterVerification) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0", "signer1"});
  std::string bytes = read_file(archive);
  bytes[bytes.find("hello")] = 'j';
  write_file(dir.file("tampered.tav"), bytes);
  const std::vector<std::string> certs{"--cert", pem_of("signer0"), "--cert", pem_of("signer1")};
  int folder = 0;
  auto run_in_new_folder = [&](std::vector<std::string> args, std::string* into) {
    *into = dir.file("out" + std::to_string(folder++));
    std::filesystem::create_directory(*into);
    std::vector<std::string> all{"-C", *into};
    all.insert(all.end(), certs.begin(), certs.end());
    all.insert(all.end(), args.begin(), args.end());
    return run_tav(all);
  };
  std::string into;
  ToolResult chosen = run_in_new_folder({"-x", archive, "./docs/"}, &into);
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(names_in(into), std::vector<std::string>{"docs"});
  EXPECT_EQ(names_in(into + "/docs"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read_file(into + "/docs/a.txt"), "hello");

  ToolResult missing = run_in_new_folder({"-x", archive, "c", "nope"}, &into);
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "ERROR: not found in archive: nope\n");
  EXPECT_TRUE(std::filesystem::is_empty(into));

  // In index order: docs/a.txt, b (empty), c.
  ToolResult all = run_in_new_folder({"--to-stdout", "-x", archive}, &into);
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "hello0123456789");
  EXPECT_TRUE(std::filesystem::is_empty(into));
  ToolResult one = run_in_new_folder({"-x", archive, "c", "--to-stdout"}, &into);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "0123456789");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--to-stdout", "-x", dir.file("tampered.tav")},
        std::vector<std::string>{"--to-stdout", "-x", dir.file("tampered.tav"), "docs/a.txt"}}) {
    SCOPED_TRACE(args.back());
    ToolResult refused = run_in_new_folder(args, &into);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "ERROR: Error verifying signature.\n"
                           "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"
                           "ERROR: nothing extracted: the archive did not verify: " +
                               dir.file("tampered.tav") + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(into));
  }
}

// A verification report that cannot be written fails the run, passed or not.
TEST(VerifyReportOutputTest, AReportThatCannotBeWrittenFails) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  for (const char* report : {"--json", "--verbose"}) {
    SCOPED_TRACE(report);
    ToolResult r = run_program(
        {"sh", "-c",
         std::string("exec \"") + tavtest::tav_binary() + "\" " + report + " --cert \"" +
             pem_of("signer0") + "\" -v \"" + archive + "\" > /dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: could not write to standard output: No space left on device\n");
  }
}

// Runs run_verified_extract in this process, in folder, with hook between
// verification and extraction; returns its result and what it printed.
int verified_extract_in(const std::string& folder, const std::string& archive,
                        void (*hook)(void*), void* user, std::string* err) {
  std::string pem0 = pem_of("signer0");
  std::vector<char*> files{pem0.data()};
  VerifySetup setup;
  setup.cert_files = files.data();
  setup.cert_file_count = 1;
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdir(folder.c_str()), 0);
  testing::internal::CaptureStderr();
  int result = run_verified_extract(setup, archive.c_str(), hook, user);
  *err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(chdir(here), 0);
  return result;
}

struct Swap {
  std::string archive;
  std::string replacement;
};

// Rewrites the archive in place, as a file changed under a reader, and gives
// it a modification time of its own.
void rewrite_in_place(void* user) {
  const Swap* swap = static_cast<const Swap*>(user);
  std::fstream file(swap->archive, std::ios::in | std::ios::out | std::ios::binary);
  file.write(swap->replacement.data(), static_cast<std::streamsize>(swap->replacement.size()));
  file.close();
  struct timespec times[2] = {{1, 0}, {1, 0}};
  utimensat(AT_FDCWD, swap->archive.c_str(), times, 0);
}

// Puts another file at the archive's path; the open file stays what it was.
void rename_over(void* user) {
  const Swap* swap = static_cast<const Swap*>(user);
  write_file(swap->archive + ".new", swap->replacement);
  std::filesystem::rename(swap->archive + ".new", swap->archive);
}

// dir/<name>: an archive of one 1 MiB entry (byte_pattern seed 3), signed by
// signer0; returns its path.
std::string sign_big_archive(const TempDir& dir, const std::string& name) {
  FixtureArchive big;
  big.product_info = {{"beta", "1.0"}};
  big.entries = {{"big.bin", tavtest::byte_pattern(1 << 20, 3), 0644}};
  write_file(dir.file("big-unsigned.tav"), big.bytes());
  ToolResult r = run_tav(tavtest::with_certificates(
      signing_db().dir, {"signer0"}, {"-s", dir.file("big-unsigned.tav"), dir.file(name)}));
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.file(name);
}

// The private copy (taken for --to-stdout) goes to $TMPDIR: a folder that is
// missing or full fails the run with the reason, before anything is written.
TEST(VerifiedExtractCopyTest, ATemporaryFolderThatCannotTakeTheCopyFailsTheRun) {
  TempDir dir;
  std::string archive = sign_big_archive(dir, "big.tav");
  std::string dest = dir.file("dest");
  std::filesystem::create_directory(dest);
  std::vector<std::string> args{"-C", dest, "--cert", pem_of("signer0"), "-x", archive,
                                "--to-stdout"};
  tavtest::RunOptions missing;
  missing.env = {"TMPDIR=" + dir.file("nowhere")};
  ToolResult r = run_tav(args, missing);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: could not make a temporary file in " + dir.file("nowhere") +
                       ": No such file or directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(dest));
  // Into files, the archive is read in one pass and no copy is taken.
  std::string files = dir.file("files");
  std::filesystem::create_directory(files);
  ToolResult one_pass = run_tav({"-C", files, "--cert", pem_of("signer0"), "-x", archive}, missing);
  EXPECT_EQ(one_pass.status, 0) << one_pass.err;
  EXPECT_EQ(read_file(files + "/big.bin"), tavtest::byte_pattern(1 << 20, 3));

  std::string small = dir.file("small");
  std::filesystem::create_directory(small);
  ScopedTmpfs tmpfs(small, "size=64k");
  if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root: the full folder is not tried";
  tavtest::RunOptions full;
  full.env = {"TMPDIR=" + small};
  r = run_tav(args, full);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: could not copy " + archive + " into a temporary file in " + small +
                       ": No space left on device\n");
  EXPECT_TRUE(std::filesystem::is_empty(dest));
  EXPECT_TRUE(std::filesystem::is_empty(small));
}

// The archive is read once, into a private copy: rewritten in place or
// replaced by rename after it was verified, it changes nothing extracted.
TEST(VerifiedExtractSwapTest, AChangeAfterVerificationChangesNothingExtracted) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  std::string forged = read_file(archive);
  size_t at = forged.find("hello");
  ASSERT_NE(at, std::string::npos);
  forged.replace(at, 5, "HACKD");
  Swap swap{archive, forged};
  using Hook = void (*)(void*);
  for (auto [folder, hook] : {std::pair<std::string, Hook>{"changed", rewrite_in_place},
                              std::pair<std::string, Hook>{"renamed", rename_over}}) {
    sign_archive(dir, "signed.tav", {"signer0"});
    std::filesystem::create_directory(dir.file(folder));
    std::string err;
    EXPECT_EQ(verified_extract_in(dir.file(folder), archive, hook, &swap, &err), 0) << err;
    EXPECT_EQ(read_file(dir.file(folder) + "/docs/a.txt"), "hello") << folder;
    EXPECT_EQ(read_file(archive), forged) << folder;
  }
}

// What a folder holds, path by path below it: "dir", "link <target>", or a
// file's mode and bytes.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_symlink())
      tree[name] = "link " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[name] = "dir";
    else
      tree[name] = std::to_string(mode_of(entry.path().string())) + " " +
                   read_file(entry.path().string());
  }
  return tree;
}

// The destination of the verified extraction tests: a file that stood at an
// entry's path before the run.
void plant_precious(const std::string& dest) {
  std::filesystem::create_directories(dest + "/docs");
  write_file(dest + "/docs/a.txt", "precious");
}

// The example's entries as an unchecked extraction of the signed archive writes them.
std::map<std::string, std::string> signed_tree(const TempDir& dir) {
  std::string reference = dir.file("reference");
  std::filesystem::create_directory(reference);
  ToolResult r = run_tav({"-C", reference, "-x", tavtest::signed_by_one_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  return tree_of(reference);
}

std::string staging_folder_in(const std::string& dest) {
  for (const auto& entry : std::filesystem::directory_iterator(dest)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".tav-staging-", 0) == 0) return name;
  }
  return "";
}

// What a folder holds outside the staging folder of a run.
std::map<std::string, std::string> tree_outside_staging(const std::string& dest) {
  std::map<std::string, std::string> tree = tree_of(dest);
  std::string staging = staging_folder_in(dest);
  if (staging.empty()) return tree;
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first == staging || it->first.rfind(staging + "/", 0) == 0) it = tree.erase(it);
    else ++it;
  }
  return tree;
}

// Stopped once the signatures passed, with the entries staged from the bytes
// that were hashed and nothing placed, the archive gets other content bytes
// and its old times back. The run then ends with the signed entries in place,
// or fails and leaves the destination as it was; the rewritten bytes never
// reach it.
TEST(VerifiedExtractRaceTest, ContentRewrittenWithItsTimesSetBackIsNeverExtracted) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  std::string forged = read_file(archive);
  size_t at = forged.find("hello");
  ASSERT_NE(at, std::string::npos);
  forged.replace(at, 5, "HACKD");
  std::string dest = dir.file("dest");
  plant_precious(dest);
  std::map<std::string, std::string> before = tree_of(dest);
  struct stat original;
  ASSERT_EQ(stat(archive.c_str(), &original), 0);

  BackgroundRun run({"--cert", pem_of("signer0"), "-x", archive}, dest, PAUSE_VERIFIED);
  ASSERT_EQ(run.wait_for_pause(), PAUSE_VERIFIED);
  EXPECT_EQ(tree_outside_staging(dest), before);  // nothing placed yet
  rewrite_keeping_times(archive, forged, original);
  run.resume();
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  if (WEXITSTATUS(*status) == 0) {
    EXPECT_EQ(tree_of(dest), signed_tree(dir));
  } else {
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    EXPECT_EQ(tree_of(dest), before);
  }
  EXPECT_EQ(read_file(archive), forged);
}

// A run that fails before anything is placed leaves the destination as it
// was, without a staging folder. Each row but the tampered archive meets its
// destination as the unchecked extraction does, and fails with its message.
struct RefusedExtractCase {
  const char* label;
  bool tamper;  // a content byte of the signed archive changed
  void (*prepare)(const std::string& dest, const std::string& outside);
};

void PrintTo(const RefusedExtractCase& c, std::ostream* os) { *os << c.label; }

class RefusedVerifiedExtractTest : public ::testing::TestWithParam<RefusedExtractCase> {};

TEST_P(RefusedVerifiedExtractTest, LeavesTheDestinationAsItWas) {
  const RefusedExtractCase& c = GetParam();
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  if (c.tamper) {
    std::string bytes = read_file(archive);
    size_t at = bytes.find("0123456789");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X';
    write_file(archive, bytes);
  }
  std::string expected_err;
  if (c.tamper) {
    expected_err = "ERROR: Error verifying signature.\n"
                   "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"
                   "ERROR: nothing extracted: the archive did not verify: " + archive + "\n";
  } else {
    // The same destination met by the unchecked extraction.
    std::filesystem::create_directories(dir.file("plain/dest"));
    std::filesystem::create_directories(dir.file("plain/outside"));
    plant_precious(dir.file("plain/dest"));
    c.prepare(dir.file("plain/dest"), dir.file("plain/outside"));
    ToolResult plain = run_tav({"-C", dir.file("plain/dest"), "-x", archive});
    EXPECT_EQ(plain.status, 255);
    expected_err = plain.err;
  }
  std::string dest = dir.file("dest");
  std::string outside = dir.file("outside");
  std::filesystem::create_directories(outside);
  plant_precious(dest);
  c.prepare(dest, outside);
  std::map<std::string, std::string> before = tree_of(dir.path().string());
  // With four threads asked for, too: the staging keeps everything back.
  ToolResult r =
      run_tav({"-C", dest, "--cert", pem_of("signer0"), "--jobs", "4", "-x", archive});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, expected_err);
  EXPECT_EQ(tree_of(dir.path().string()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, RefusedVerifiedExtractTest,
    ::testing::Values(
        RefusedExtractCase{"tampered_archive", true,
                           [](const std::string&, const std::string&) {}},
        RefusedExtractCase{"link_where_a_folder_goes", false,
                           [](const std::string& dest, const std::string& outside) {
                             std::filesystem::remove_all(dest + "/docs");
                             std::filesystem::create_directory_symlink(outside, dest + "/docs");
                           }},
        RefusedExtractCase{"file_where_a_folder_goes", false,
                           [](const std::string& dest, const std::string&) {
                             std::filesystem::remove_all(dest + "/docs");
                             write_file(dest + "/docs", "precious");
                           }},
        RefusedExtractCase{"folder_where_a_file_goes", false,
                           [](const std::string& dest, const std::string&) {
                             std::filesystem::create_directory(dest + "/c");
                             write_file(dest + "/c/kept", "precious");
                           }},
        RefusedExtractCase{"link_at_an_entry", false,
                           [](const std::string& dest, const std::string& outside) {
                             std::filesystem::create_symlink(outside + "/c", dest + "/c");
                           }}),
    tavtest::CaseLabel());

// Two entries whose contents overlap stop the extraction with status 1 and
// the same message as without verification, but with nothing placed.
TEST(VerifiedExtractTest, AContentCollisionPlacesNothing) {
  TempDir dir;
  FixtureArchive overlapping;
  overlapping.product_info = {{"beta", "1.0"}};
  overlapping.entries = {{"one", "0123456789", 0644}, tavtest::index_only_entry(0, 10, 0644, "two")};
  size_t at = overlapping.bytes().find("0123456789");
  ASSERT_NE(at, std::string::npos);
  overlapping.entries[1] = tavtest::index_only_entry(static_cast<uint32_t>(at), 10, 0644, "two");
  write_file(dir.file("overlapping.tav"), overlapping.bytes());
  std::string archive = dir.file("signed.tav");
  ToolResult signed_run = run_tav(tavtest::with_certificates(
      signing_db().dir, {"signer0"}, {"-s", dir.file("overlapping.tav"), archive}));
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;

  std::filesystem::create_directory(dir.file("plain"));
  ToolResult plain = run_tav({"-C", dir.file("plain"), "-x", archive});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("ERROR: file content collision"), std::string::npos) << plain.err;
  EXPECT_FALSE(std::filesystem::is_empty(dir.file("plain")));  // the entry before it stays

  std::string dest = dir.file("dest");
  plant_precious(dest);
  std::map<std::string, std::string> before = tree_of(dest);
  ToolResult verified = run_tav({"-C", dest, "--cert", pem_of("signer0"), "-x", archive});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.err, plain.err);
  EXPECT_EQ(tree_of(dest), before);
}

// ---- verify, then extract, in one pass ----

// An archive of folders, empty files and files larger than a piece of the
// stream, signed by signer0. Shuffled, the index entries that have content
// point at one another's bytes, so that the index order is not the order of
// the contents in the file.
std::string sign_streamed_fixture(const TempDir& dir, bool shuffled) {
  FixtureArchive fixture;
  fixture.product_info = {{"beta", "1.0"}};
  fixture.entries = {
      {"top level file", "the top level file\n", 0644},
      {"docs/empty", "", 0600},
      {"docs/deep/more/mid.bin", tavtest::byte_pattern(300 * 1024 + 7, 5), 0640},
      {"docs/b", "", 0644},
      {"big/large.bin", tavtest::byte_pattern(1200 * 1024 + 3, 6), 0755},
      {"z", "the last entry\n", 0600},
  };
  if (shuffled) {
    std::string laid_out = fixture.bytes();
    const std::vector<size_t> with_content{0, 2, 4, 5};
    std::vector<std::pair<uint32_t, uint32_t>> places;
    for (size_t k : with_content) {
      size_t at = laid_out.find(fixture.entries[k].content);
      EXPECT_NE(at, std::string::npos);
      places.emplace_back(static_cast<uint32_t>(at),
                          static_cast<uint32_t>(fixture.entries[k].content.size()));
    }
    for (size_t i = 0; i < with_content.size(); ++i) {
      tavtest::FixtureEntry& entry = fixture.entries[with_content[i]];
      std::tie(entry.offset, entry.length) = places[(i + 1) % places.size()];
    }
  }
  write_file(dir.file("streamed-unsigned.tav"), fixture.bytes());
  std::string archive = dir.file("streamed.tav");
  ToolResult r = run_tav(tavtest::with_certificates(
      signing_db().dir, {"signer0"}, {"-s", dir.file("streamed-unsigned.tav"), archive}));
  EXPECT_EQ(r.status, 0) << r.err;
  return archive;
}

struct StreamedExtractCase {
  const char* label;
  bool shuffled;
  std::vector<std::string> chosen;  // names after the archive
  bool database;                    // -d, -n and --verify instead of --cert
};

void PrintTo(const StreamedExtractCase& c, std::ostream* os) { *os << c.label; }

class StreamedVerifiedExtractTest : public ::testing::TestWithParam<StreamedExtractCase> {};

// The run takes the one pass (it reaches the point where the plan is made and
// nothing is streamed yet) and places exactly what the unchecked extraction
// of the same archive writes, modes included, with no staging folder left.
TEST_P(StreamedVerifiedExtractTest, PlacesWhatThePlainExtractionWrites) {
  const StreamedExtractCase& c = GetParam();
  TempDir dir;
  std::string archive = sign_streamed_fixture(dir, c.shuffled);
  std::string plain = dir.file("plain");
  std::filesystem::create_directory(plain);
  std::vector<std::string> plain_args{"-C", plain, "-x", archive};
  plain_args.insert(plain_args.end(), c.chosen.begin(), c.chosen.end());
  ToolResult reference = run_tav(plain_args);
  ASSERT_EQ(reference.status, 0) << reference.err;

  std::string dest = dir.file("dest");
  std::filesystem::create_directory(dest);
  std::vector<std::string> args;
  if (c.database)
    args = {"-d", signing_db().dir, "-n0", "signer0", "--verify"};
  else
    args = {"--cert", pem_of("signer0")};
  args.insert(args.end(), {"-x", archive});
  args.insert(args.end(), c.chosen.begin(), c.chosen.end());
  BackgroundRun run(args, dest, PAUSE_STAGE_PLANNED, dir.file("err.txt"));
  ASSERT_EQ(run.wait_for_pause(), PAUSE_STAGE_PLANNED);
  run.resume();
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(dir.file("err.txt"));
  EXPECT_EQ(read_file(dir.file("err.txt")), "");
  EXPECT_EQ(tree_of(dest), tree_of(plain));
  EXPECT_FALSE(tree_of(plain).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, StreamedVerifiedExtractTest,
    ::testing::Values(
        StreamedExtractCase{"every_entry", false, {}, false},
        StreamedExtractCase{"contents_out_of_index_order", true, {}, false},
        StreamedExtractCase{"chosen_folder_and_file", true, {"./docs/", "z"}, false},
        StreamedExtractCase{"database_names", false, {}, true}),
    tavtest::CaseLabel());

// A change made after the plan was read, with the archive's times set back:
// content bytes are hashed as they are met and fail the signature; an index
// that is not the one the plan was made from stops the run. Either way
// nothing is placed and no staging folder is left.
struct ChangeAfterPlanCase {
  const char* label;
  std::string find;     // bytes of the signed archive
  std::string replace;  // put in their place
  std::string err;      // the run's messages before the closing line
};

void PrintTo(const ChangeAfterPlanCase& c, std::ostream* os) { *os << c.label; }

class StreamedChangeAfterPlanTest : public ::testing::TestWithParam<ChangeAfterPlanCase> {};

TEST_P(StreamedChangeAfterPlanTest, IsRefusedWithNothingPlaced) {
  const ChangeAfterPlanCase& c = GetParam();
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  std::string forged = read_file(archive);
  size_t at = forged.rfind(c.find);
  ASSERT_NE(at, std::string::npos);
  forged.replace(at, c.find.size(), c.replace);
  std::string dest = dir.file("dest");
  plant_precious(dest);
  std::map<std::string, std::string> before = tree_of(dest);
  struct stat original;
  ASSERT_EQ(stat(archive.c_str(), &original), 0);

  BackgroundRun run({"--cert", pem_of("signer0"), "-x", archive}, dest, PAUSE_STAGE_PLANNED,
                    dir.file("err.txt"));
  ASSERT_EQ(run.wait_for_pause(), PAUSE_STAGE_PLANNED);
  EXPECT_NE(staging_folder_in(dest), "");
  rewrite_keeping_times(archive, forged, original);
  run.resume();
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
  EXPECT_EQ(read_file(dir.file("err.txt")),
            c.err + "ERROR: nothing extracted: the archive did not verify: " + archive + "\n");
  EXPECT_EQ(tree_of(dest), before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StreamedChangeAfterPlanTest,
    ::testing::Values(
        ChangeAfterPlanCase{"content", "hello", "HACKD",
                            "ERROR: Error verifying signature.\n"
                            "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"},
        // In the index (the last place it occurs), docs/a.txt becomes docs/a.tyt.
        ChangeAfterPlanCase{"index_entry_name", "a.txt", "a.tyt",
                            "ERROR: TAV file changed while it was read\n"}),
    tavtest::CaseLabel());

// A destination that cannot take the staged bytes fails the run once the
// archive has verified, with the message the unchecked extraction gives
// there; a tampered archive is refused for its signature first. Either way
// nothing is left in the destination.
TEST(StreamedStageWriteTest, AFullDestinationFailsOnlyAfterTheSignaturesAreChecked) {
  TempDir dir;
  std::string archive = sign_big_archive(dir, "big.tav");
  std::string bytes = read_file(archive);
  size_t at = bytes.find(tavtest::byte_pattern(1 << 20, 3));
  ASSERT_NE(at, std::string::npos);
  bytes[at + (1 << 19)] ^= 1;
  std::string tampered = dir.file("tampered.tav");
  write_file(tampered, bytes);
  std::string dest = dir.file("dest");
  std::filesystem::create_directory(dest);
  ScopedTmpfs tmpfs(dest, "size=64k");
  if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root: the full folder is not tried";

  ToolResult plain = run_tav({"-C", dest, "-x", archive});
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(plain.err,
            "ERROR: could not write file in tav_test_callback()\nbig.bin: No space left on device\n");
  std::filesystem::remove(dest + "/big.bin");
  ToolResult verified = run_tav({"-C", dest, "--cert", pem_of("signer0"), "-x", archive});
  EXPECT_EQ(verified.status, 255);
  EXPECT_EQ(verified.err, plain.err);
  EXPECT_TRUE(std::filesystem::is_empty(dest));

  ToolResult refused = run_tav({"-C", dest, "--cert", pem_of("signer0"), "-x", tampered});
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.err, "ERROR: Error verifying signature.\n"
                         "ERROR: signature 0 did not verify with certificate 0 (CN=signer0)\n"
                         "ERROR: nothing extracted: the archive did not verify: " +
                             tampered + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(dest));
}

// Each existing folder that entries are placed in is checked, also after
// entries of another folder passed: a folder on another file system (where a
// rename from the staging folder cannot go) refuses its first entry before
// anything is placed.
TEST(VerifiedExtractFolderCheckTest, AFolderOnAnotherFileSystemRefusesItsEntries) {
  TempDir dir;
  FixtureArchive archive;
  archive.product_info = {{"beta", "1.0"}};
  for (const char* folder : {"a", "m"})
    for (const char* leaf : {"1", "2", "3", "4"})
      archive.entries.push_back({std::string(folder) + "/" + leaf, std::string(folder) + leaf, 0644});
  write_file(dir.file("unsigned.tav"), archive.bytes());
  ToolResult signed_run = run_tav(tavtest::with_certificates(
      signing_db().dir, {"signer0"}, {"-s", dir.file("unsigned.tav"), dir.file("signed.tav")}));
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  std::string dest = dir.file("dest");
  std::filesystem::create_directories(dest + "/a");
  std::filesystem::create_directories(dest + "/m");
  ScopedTmpfs tmpfs(dest + "/m", "size=64k");
  if (!tmpfs.ok()) GTEST_SKIP() << "mounting a tmpfs needs root: no folder on another file system";

  ToolResult r = run_tav({"-C", dest, "--cert", pem_of("signer0"), "-x", dir.file("signed.tav")});
  EXPECT_EQ(r.status, 255);
  const std::string head = "ERROR: could not create file in tav_test_callback()\nm/";
  const std::string tail = ": Invalid cross-device link\n";
  EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
  ASSERT_GE(r.err.size(), head.size() + tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(dest + "/a"));
  EXPECT_TRUE(std::filesystem::is_empty(dest + "/m"));
  EXPECT_EQ(names_in(dest).size(), 2u);  // a and m: no staging folder left
}

// An archive the one pass does not take goes the way of the private copy,
// which reports it as before: two entries' contents overlap, a chosen name
// that no entry has, a destination the staging refuses. The plan is never
// reached, and nothing is placed.
TEST(StreamedVerifiedExtractFallbackTest, OtherArchivesTakeThePrivateCopy) {
  TempDir dir;
  FixtureArchive overlapping;
  overlapping.product_info = {{"beta", "1.0"}};
  overlapping.entries = {{"one", "0123456789", 0644}, tavtest::index_only_entry(0, 10, 0644, "two")};
  size_t at = overlapping.bytes().find("0123456789");
  ASSERT_NE(at, std::string::npos);
  overlapping.entries[1] = tavtest::index_only_entry(static_cast<uint32_t>(at) + 5, 5, 0644, "two");
  write_file(dir.file("overlapping-unsigned.tav"), overlapping.bytes());
  std::string collision = dir.file("overlapping.tav");
  ASSERT_EQ(run_tav(tavtest::with_certificates(signing_db().dir, {"signer0"},
                                               {"-s", dir.file("overlapping-unsigned.tav"),
                                                collision}))
                .status,
            0);
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  struct Row {
    const char* label;
    std::vector<std::string> args;
    void (*prepare)(const std::string& dest);
    int status;
    std::string err;
  };
  const std::vector<Row> rows{
      {"collision", {"-x", collision}, [](const std::string&) {}, 1,
       "ERROR: file content collision in tav_enum_items()\n"},
      {"name_not_found", {"-x", archive, "c", "nope"}, [](const std::string&) {}, 255,
       "ERROR: not found in archive: nope\n"},
      {"folder_where_a_file_goes", {"-x", archive},
       [](const std::string& dest) { std::filesystem::create_directories(dest + "/c/kept"); },
       255, "ERROR: could not create file in tav_test_callback()\nc: Is a directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string dest = dir.file(std::string("dest-") + row.label);
    std::filesystem::create_directory(dest);
    row.prepare(dest);
    std::map<std::string, std::string> before = tree_of(dest);
    std::vector<std::string> args{"--cert", pem_of("signer0")};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string err_path = dir.file(std::string("err-") + row.label);
    BackgroundRun run(args, dest, PAUSE_STAGE_PLANNED, err_path);
    EXPECT_EQ(run.wait_for_pause(), "");  // ended without reaching the plan's point
    std::optional<int> status = run.wait_for_end(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == row.status) << *status;
    EXPECT_EQ(read_file(err_path), row.err);
    EXPECT_EQ(tree_of(dest), before);
  }
}

// A signal once the signatures passed, and once every entry is staged (in a
// folder of mode 0700, nothing placed yet), ends the run with nothing left
// behind: the staging folder is removed.
class VerifiedExtractSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(VerifiedExtractSignalTest, LeavesNoStagingFolder) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  for (const char* moment : {PAUSE_VERIFIED, PAUSE_STAGED}) {
    SCOPED_TRACE(moment);
    std::string dest = dir.file(std::string("dest-") + moment);
    plant_precious(dest);
    std::map<std::string, std::string> before = tree_of(dest);
    BackgroundRun run({"--cert", pem_of("signer0"), "-x", archive}, dest, moment);
    ASSERT_EQ(run.wait_for_pause(), moment);
    if (moment == PAUSE_STAGED) {
      std::string staging = staging_folder_in(dest);
      ASSERT_NE(staging, "");
      EXPECT_EQ(mode_of(dest + "/" + staging), 0700u);
      EXPECT_EQ(names_in(dest + "/" + staging).size(), 3u);  // one file per entry
      EXPECT_EQ(read_file(dest + "/docs/a.txt"), "precious");
    }
    run.send(GetParam());
    std::optional<int> status = run.wait_for_end(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam()) << *status;
    EXPECT_EQ(tree_of(dest), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, VerifiedExtractSignalTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& signal_info) {
                           return std::string(sigabbrev_np(signal_info.param));
                         });

// A folder put at an entry's path after the checks fails the placing: the
// run names the entry, lists those already in place, and removes the staging
// folder.
TEST(VerifiedExtractPlaceTest, AFailedRenameNamesTheEntryAndThoseInPlace) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  std::string dest = dir.file("dest");
  std::filesystem::create_directory(dest);
  BackgroundRun run({"--cert", pem_of("signer0"), "-x", archive}, dest, PAUSE_STAGED,
                    dir.file("err.txt"));
  ASSERT_EQ(run.wait_for_pause(), PAUSE_STAGED);
  std::filesystem::create_directory(dest + "/c");
  write_file(dest + "/c/kept", "kept");
  std::string kept = tree_of(dest)["c/kept"];
  run.resume();
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
  std::string err = read_file(dir.file("err.txt"));
  const std::string failed = "ERROR: could not move the extracted file into place\nc: Is a directory\n";
  ASSERT_EQ(err.rfind(failed, 0), 0u) << err;
  std::string rest = err.substr(failed.size());
  std::map<std::string, std::string> expected{{"c", "dir"}, {"c/kept", kept}};
  std::map<std::string, std::string> signed_entries = signed_tree(dir);
  if (rest != "ERROR: no entry was placed\n") {
    std::istringstream lines(rest);
    std::string heading;
    std::getline(lines, heading);
    size_t listed = 0;
    for (std::string line; std::getline(lines, line); ++listed) {
      ASSERT_EQ(signed_entries.count(line), 1u) << rest;
      expected[line] = signed_entries[line];
      if (line == "docs/a.txt") expected["docs"] = "dir";
    }
    EXPECT_EQ(heading, "ERROR: " + std::to_string(listed) + " of the 3 entries are in place already:")
        << rest;
  }
  EXPECT_EQ(tree_of(dest), expected);
}

// ---- -I with --cert ----

TEST(CheckedImportTest, OnlyASignatureThatVerifiesIsImported) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0", "signer1"});
  ASSERT_EQ(run_tav({"-n1", "-X", archive, dir.file("sig1.txt")}).status, 0);
  ASSERT_EQ(run_tav({"-n0", "-X", archive, dir.file("sig0.txt")}).status, 0);
  // Right length, wrong bytes: 256 bytes of signer0's signature shifted by one.
  std::string random_text = "AAAA" + read_file(dir.file("sig0.txt")).substr(4);
  write_file(dir.file("wrong.txt"), random_text);

  ToolResult good = run_tav({"--cert", pem_of("signer1"), "-n1", "-I", archive,
                             dir.file("sig1.txt"), dir.file("out.tav")});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(read_file(dir.file("out.tav")), read_file(archive));

  struct Case {
    std::string cert;
    std::string signature;
    std::string reason;
  };
  for (const Case& c : {Case{pem_of("signer0"), "sig1.txt", "ERROR: Error verifying signature.\n"},
                        Case{pem_of("signer1"), "wrong.txt", "ERROR: Error verifying signature.\n"},
                        Case{ec_certificate(dir), "sig1.txt", ""}}) {
    ToolResult r = run_tav({"--cert", c.cert, "-n1", "-I", archive, dir.file(c.signature),
                            dir.file("refused.tav")});
    EXPECT_EQ(r.status, 255) << c.cert << " " << c.signature;
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cert), std::string::npos) << r.err;
    if (!c.reason.empty()) {
      EXPECT_EQ(r.err.rfind(c.reason, 0), 0u) << r.err;
    }
    EXPECT_FALSE(tavtest::file_exists(dir.file("refused.tav")));
  }
  // Without --cert the same bytes are imported unchecked, as always.
  EXPECT_EQ(run_tav({"-n1", "-I", archive, dir.file("wrong.txt"), dir.file("plain.tav")}).status,
            0);
}

// The source rewritten with its old times while the checked import copies it
// cannot change what is written: the output is the archive that was checked,
// and it verifies.
TEST(CheckedImportTest, TheSourceRewrittenDuringTheCopyIsNotWritten) {
  TempDir dir;
  std::string source = sign_big_archive(dir, "source.tav");
  std::string signed_bytes = read_file(source);
  ASSERT_EQ(run_tav({"-n0", "-X", source, dir.file("sig.b64")}).status, 0);
  std::string rewritten = signed_bytes;
  size_t content = rewritten.find(tavtest::byte_pattern(64, 3));
  ASSERT_NE(content, std::string::npos);
  rewritten.replace(content, 64, tavtest::byte_pattern(64, 9));
  struct stat original;
  ASSERT_EQ(stat(source.c_str(), &original), 0);

  BackgroundRun run({"--cert", pem_of("signer0"), "-n0", "-I", "source.tav", "sig.b64", "out.tav"},
                    dir.path().string(), PAUSE_COPYING);
  ASSERT_EQ(run.wait_for_pause(), PAUSE_COPYING);
  rewrite_keeping_times(source, rewritten, original);
  run.resume();
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  if (WEXITSTATUS(*status) == 0) {
    EXPECT_TRUE(read_file(dir.file("out.tav")) == signed_bytes);  // 1 MiB: not printed
    ToolResult verified = run_tav({"--cert", pem_of("signer0"), "-v", dir.file("out.tav")});
    EXPECT_EQ(verified.status, 0) << verified.err;
  } else {
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    EXPECT_FALSE(tavtest::file_exists(dir.file("out.tav")));
  }
}

}  // namespace
