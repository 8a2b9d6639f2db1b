// The verification long options through the real binary: certificate files
// (--cert, PEM and DER), a threshold of distinct keys, several archives, the
// --verbose and --json reports, verify-then-extract and the checked -I.
#include <gtest/gtest.h>
#include <fcntl.h>     // AT_FDCWD
#include <sys/stat.h>  // utimensat
#include <unistd.h>    // chdir, getcwd

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nss_fixture.h"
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

FixtureArchive example() { return tavtest::shared_example_archive(); }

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
                             "verdict: failed\n");
  EXPECT_EQ(by_file.err, kOneOfTwo);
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

  // -d and -n alone stay ignored by -x, as always: an unsigned archive extracts.
  write_file(archive, example().bytes());
  ToolResult plain = extract_into("plain", {"-d", signing_db().dir, "-n0", "signer0"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(read_file(dir.file("plain/docs/a.txt")), "hello");
  EXPECT_EQ(extract_into("refused", {"--verify"}).status, 255);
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

TEST(VerifiedExtractSwapTest, AChangeBetweenVerifyAndExtractStopsTheRun) {
  TempDir dir;
  std::string archive = sign_archive(dir, "signed.tav", {"signer0"});
  std::string forged = read_file(archive);
  size_t at = forged.find("hello");
  ASSERT_NE(at, std::string::npos);
  forged.replace(at, 5, "HACKD");
  Swap swap{archive, forged};
  std::filesystem::create_directory(dir.file("changed"));
  std::string err;
  EXPECT_EQ(verified_extract_in(dir.file("changed"), archive, rewrite_in_place, &swap, &err), -1);
  EXPECT_EQ(err, "ERROR: TAV file changed while it was read\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("changed")));

  // Replaced by rename: what is extracted is what was verified.
  std::string verified = read_file(sign_archive(dir, "signed.tav", {"signer0"}));
  std::filesystem::create_directory(dir.file("renamed"));
  EXPECT_EQ(verified_extract_in(dir.file("renamed"), archive, rename_over, &swap, &err), 0) << err;
  EXPECT_EQ(read_file(dir.file("renamed/docs/a.txt")), "hello");
  EXPECT_EQ(read_file(archive), forged);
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

}  // namespace
