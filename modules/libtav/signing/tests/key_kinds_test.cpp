// Which keys sign and verify: only keys whose public key algorithm is
// rsaEncryption, of 2041 bits and more (a modulus of at least 256 bytes).
// A key restricted to RSA-PSS and an EC key are refused at signing and at
// verification with a message that names their algorithm.
#include <gtest/gtest.h>

#include "nss_fixture.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::read_file;
using tavtest::run_program;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

void run_checked(const std::vector<std::string>& argv) {
  ToolResult r = run_program(argv);
  // Fails with the tool's name and its standard error, so a missing tool or bad option is plain in
  // the log.
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

// One database with a 2041-bit RSA key (made by openssl, imported with
// pk12util), a key restricted to RSA-PSS and an EC key (made by certutil).
class KeyKindsTest : public ::testing::Test {
 protected:
  // Built once for the whole suite and shared through the static members. The database has an
  // empty password; certutil makes the RSA-PSS and EC self-signed certificates. openssl makes the
  // 2041-bit key and certificate, which pk12util imports from a PKCS#12 file with an empty
  // password.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    db_ = dir_->file("db");
    std::filesystem::create_directories(db_);
    run_checked({"certutil", "-N", "--empty-password", "-d", db_});
    // certutil -z takes this file as its noise for key generation, so no keyboard input is needed.
    write_file(dir_->file("noise"), tavtest::byte_pattern(2048, 7));
    run_checked({"certutil", "-S", "-x", "-n", "pss", "-s", "CN=pss", "-k", "rsa", "--pss", "-g",
                 "2048", "-t", "CT,C,C", "-z", dir_->file("noise"), "-d", db_});
    run_checked({"certutil", "-S", "-x", "-n", "ec", "-s", "CN=ec", "-k", "ec", "-q", "nistp256",
                 "-t", "CT,C,C", "-z", dir_->file("noise"), "-d", db_});
    run_checked({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2041",
                 "-out", dir_->file("k2041.key.pem")});
    run_checked({"openssl", "req", "-new", "-x509", "-key", dir_->file("k2041.key.pem"), "-subj",
                 "/CN=k2041", "-days", "3650", "-out", dir_->file("k2041.cert.pem")});
    // The public key is kept as PEM for the openssl check in KeyOf2041BitsSignsAndVerifies.
    run_checked({"openssl", "pkey", "-in", dir_->file("k2041.key.pem"), "-pubout", "-out",
                 dir_->file("k2041.pub.pem")});
    run_checked({"openssl", "pkcs12", "-export", "-inkey", dir_->file("k2041.key.pem"), "-in",
                 dir_->file("k2041.cert.pem"), "-name", "k2041", "-passout", "pass:", "-out",
                 dir_->file("k2041.p12")});
    run_checked({"pk12util", "-i", dir_->file("k2041.p12"), "-d", db_, "-W", ""});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string archive() {
    FixtureArchive a;
    a.product_info = {{"beta", "1.0"}};
    a.entries = {{"a", "hello", 0644}};
    return a.bytes();
  }

  static TempDir* dir_;
  static std::string db_;
};

TempDir* KeyKindsTest::dir_ = nullptr;
std::string KeyKindsTest::db_;

// Each bad key comes second after a good one, and the run still fails naming that key's nickname
// and algorithm. The previous output is left as it was.
TEST_F(KeyKindsTest, NonRsaKeysAreRefusedAtSigningWithTheirAlgorithm) {
  struct Case {
    const char* nickname;
    const char* algorithm;
  };
  for (const Case& c : {Case{"pss", "PKCS #1 RSA-PSS Signature"},
                        Case{"ec", "X9.62 elliptic curve public key"}}) {
    TempDir dir;
    write_file(dir.file("a.tav"), archive());
    write_file(dir.file("s.tav"), "previous");
    ToolResult r = run_tav({"-d", db_, "-n", "k2041", "-n", c.nickname, "-s", dir.file("a.tav"),
                            dir.file("s.tav")});
    EXPECT_EQ(r.status, 255) << c.nickname;
    EXPECT_EQ(r.err, std::string("ERROR: The key of ") + c.nickname +
                         " is not an RSA key (rsaEncryption) but " + c.algorithm +
                         "; only RSA keys can sign\nERROR: NSSSignBegin failed\n");
    EXPECT_EQ(read_file(dir.file("s.tav")), "previous");
  }
}

// The archive has two slots signed by k2041. The reported certificate index follows -n order: the
// RSA-PSS certificate is index 1, the EC one index 0.
TEST_F(KeyKindsTest, NonRsaCertificatesAreRefusedAtVerification) {
  TempDir dir;
  write_file(dir.file("a.tav"), archive());
  ToolResult s =
      run_tav({"-d", db_, "-n", "k2041", "-n", "k2041", "-s", dir.file("a.tav"), dir.file("s.tav")});
  ASSERT_EQ(s.status, 0) << s.err;
  ToolResult pss = run_tav({"-d", db_, "-n", "k2041", "-n", "pss", "-v", dir.file("s.tav")});
  EXPECT_EQ(pss.status, 255);
  EXPECT_EQ(pss.err,
            "ERROR: Certificate 1 does not hold an RSA key (rsaEncryption) but PKCS #1 RSA-PSS "
            "Signature; only RSA signatures are checked\n");
  ToolResult ec = run_tav({"-d", db_, "-n", "ec", "-n", "k2041", "-v", dir.file("s.tav")});
  EXPECT_EQ(ec.status, 255);
  EXPECT_EQ(ec.err,
            "ERROR: Certificate 0 does not hold an RSA key (rsaEncryption) but X9.62 elliptic "
            "curve public key; only RSA signatures are checked\n");
}

// ceil(2041 / 8) = 256 bytes: the shortest key that signs and verifies.
TEST_F(KeyKindsTest, KeyOf2041BitsSignsAndVerifies) {
  TempDir dir;
  write_file(dir.file("a.tav"), archive());
  ToolResult s = run_tav({"-d", db_, "-n", "k2041", "-s", dir.file("a.tav"), dir.file("s.tav")});
  ASSERT_EQ(s.status, 0) << s.err;
  ToolResult v = run_tav({"-d", db_, "-n", "k2041", "-v", dir.file("s.tav")});
  EXPECT_EQ(v.status, 0) << v.err;
  std::string signed_archive = read_file(dir.file("s.tav"));
  tavtest::NssIdentity id;
  id.public_key_pem = dir_->file("k2041.pub.pem");
  // Offset 28 is 20 + 8, where signature_bytes in the offline-signing test finds the first
  // signature. 256 bytes is the length of a 2041-bit signature.
  EXPECT_TRUE(tavtest::openssl_verify(id, tavtest::signed_data(signed_archive),
                                      signed_archive.substr(28, 256)));
}

}  // namespace
