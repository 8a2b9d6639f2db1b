// A signing key on a PKCS #11 token: a SoftHSM2 token stands in for the smart
// card or HSM. The token is registered in the database with modutil, a 2048-bit
// key is made on it with certutil -h, and tav signs with -n token:nickname, the
// PIN read like a key password (from a pipe or typed on a terminal). The
// signed archive is verified the way a verifying host does it, with the
// certificate exported from the token into a plain database, and checked by
// openssl with the same certificate's public key.
#include <stdlib.h>  // setenv

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "nss_fixture.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::get_be32;
using tavtest::read_file;
using tavtest::run_program;
using tavtest::run_tav;
using tavtest::run_tav_on_terminal;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

const std::string kTokenLabel = "tav-release";
const std::string kPin = "7294-pin";
const std::string kNickname = "release";
const std::string kTokenName = kTokenLabel + ":" + kNickname;
const std::string kPrompt = "Please enter your password:";

std::string softhsm_module() {
  for (const char* path : {"/usr/lib/softhsm/libsofthsm2.so",
                           "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (file_exists(path)) return path;
  return "";
}

// Runs a set-up command; returns its error text, empty on success.
std::string set_up_step(const std::vector<std::string>& argv, std::string* out = nullptr) {
  ToolResult r = run_program(argv);
  if (out != nullptr) *out = r.out;
  if (r.status == 0) return "";
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  return line + "failed with status " + std::to_string(r.status) + ": " + r.out + r.err;
}

// One token per test process, with the key and certificate made on it, and a
// plain database holding only the exported certificate.
struct Token {
  TempDir dir;
  std::string token_db;   // the signing host's database, with the token's module
  std::string verify_db;  // the verifying host's database: the certificate only
  tavtest::NssIdentity identity;  // the exported certificate and public key, for openssl
  std::string skip_reason;
  std::string failure;
};

Token* make_token() {
  auto token = std::make_unique<Token>();
  std::string module = softhsm_module();
  if (module.empty() || run_program({"softhsm2-util", "--version"}).status != 0) {
    token->skip_reason = "SoftHSM2 is not installed (package softhsm2)";
    return token.release();
  }
  const TempDir& dir = token->dir;
  std::filesystem::create_directories(dir.file("tokens"));
  write_file(dir.file("softhsm2.conf"), "directories.tokendir = " + dir.file("tokens") +
                                            "\nobjectstore.backend = file\nlog.level = ERROR\n");
  // tav, certutil and modutil all reach the token through this configuration.
  setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
  token->token_db = dir.file("token-db");
  token->verify_db = dir.file("verify-db");
  std::filesystem::create_directories(token->token_db);
  std::filesystem::create_directories(token->verify_db);
  std::string pin_file = dir.file("pin.txt");
  write_file(pin_file, kPin + "\n");
  std::string noise(2048, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(noise.data(), 2048);
  write_file(dir.file("noise"), noise);
  tavtest::NssIdentity& id = token->identity;
  id.nickname = kNickname;
  id.key_bits = 2048;
  id.cert_pem = dir.file("release.cert.pem");
  id.public_key_pem = dir.file("release.pub.pem");
  std::string cert_text;
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"softhsm2-util", "--init-token", "--free", "--label", kTokenLabel, "--pin", kPin,
            "--so-pin", "so-" + kPin},
           {"certutil", "-N", "--empty-password", "-d", token->token_db},
           {"modutil", "-force", "-add", "token", "-libfile", module, "-dbdir", token->token_db},
           {"certutil", "-S", "-x", "-n", kNickname, "-s", "CN=" + kNickname, "-k", "rsa", "-g",
            "2048", "-t", "CT,C,C", "-z", dir.file("noise"), "-d", token->token_db, "-h",
            kTokenLabel, "-f", pin_file}}) {
    token->failure = set_up_step(step);
    if (!token->failure.empty()) return token.release();
  }
  token->failure = set_up_step({"certutil", "-L", "-d", token->token_db, "-h", kTokenLabel, "-f",
                                pin_file, "-n", kTokenName, "-a"},
                               &cert_text);
  if (!token->failure.empty()) return token.release();
  write_file(id.cert_pem, cert_text);
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"openssl", "x509", "-in", id.cert_pem, "-pubkey", "-noout", "-out", id.public_key_pem},
           {"certutil", "-N", "--empty-password", "-d", token->verify_db},
           {"certutil", "-A", "-d", token->verify_db, "-n", kNickname, "-t", ",,", "-a", "-i",
            id.cert_pem}}) {
    token->failure = set_up_step(step);
    if (!token->failure.empty()) break;
  }
  return token.release();
}

class TokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token_ = make_token(); }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
  }
  void SetUp() override {
    if (!token_->skip_reason.empty()) GTEST_SKIP() << token_->skip_reason;
    ASSERT_EQ(token_->failure, "");
    FixtureArchive archive;
    archive.product_info = {{"release", "2.0"}};
    archive.entries = {{"bin/app", "binary bytes", 0755}, {"README", "read me\n", 0644}};
    write_file(dir_.file("app.tav"), archive.bytes());
  }

  std::vector<std::string> sign_args() const {
    return {"-d", token_->token_db, "-n", kTokenName, "-s", dir_.file("app.tav"),
            dir_.file("signed.tav")};
  }

  // The signed archive verifies with the exported certificate alone, and its
  // one signature is a 2048-bit RSA/SHA-384 signature that openssl accepts.
  void expect_verifiable_signature() const {
    ToolResult v = run_tav({"-d", token_->verify_db, "-n", kNickname, "-v",
                            dir_.file("signed.tav")});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err, "");
    std::string archive = read_file(dir_.file("signed.tav"));
    ASSERT_GE(archive.size(), 28u);
    ASSERT_EQ(get_be32(archive, 16), 1u);  // signature count
    EXPECT_EQ(get_be32(archive, 20), 2u);  // RSA PKCS #1 v1.5 with SHA-384
    ASSERT_EQ(get_be32(archive, 24), 256u);
    std::string signature = archive.substr(28, 256);
    EXPECT_TRUE(tavtest::openssl_verify(token_->identity, tavtest::signed_data(archive),
                                        signature));
  }

  static Token* token_;
  TempDir dir_;
};

Token* TokenTest::token_ = nullptr;

TEST_F(TokenTest, SignsWithPinFromPipe) {
  tavtest::RunOptions options;
  options.input = kPin + "\n";
  ToolResult r = run_tav(sign_args(), options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expect_verifiable_signature();
}

TEST_F(TokenTest, SignsWithPinTypedOnTerminal) {
  // A wrong PIN is refused by the token and the PIN is asked for again.
  ToolResult r = run_tav_on_terminal(sign_args(), {"0000\r", kPin + "\r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Nothing typed is echoed.
  EXPECT_EQ(r.out, kPrompt + "\r\n\r\n" + kPrompt + "\r\n\r\n");
  expect_verifiable_signature();
}

TEST_F(TokenTest, WrongPinLeavesNoArchive) {
  tavtest::RunOptions options;
  options.input = "0000\n";
  ToolResult r = run_tav(sign_args(), options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "QUIET_FGETS failed\nERROR: Could not find cert from nickname\n"
            "ERROR: NSSSignBegin failed\n");
  EXPECT_FALSE(file_exists(dir_.file("signed.tav")));
}

// A database whose own key is password-protected, with the token registered
// too: two tokens ask, and each prompt names the one it asks for.
TEST_F(TokenTest, WithTwoProtectedTokensEachPromptNamesItsToken) {
  std::string db = dir_.file("two-db");
  std::filesystem::create_directories(db);
  write_file(dir_.file("inner-pw.txt"), "inner-pw\n");
  write_file(dir_.file("noise"), tavtest::byte_pattern(2048, 3));
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"certutil", "-N", "-d", db, "-f", dir_.file("inner-pw.txt")},
           {"modutil", "-force", "-add", "token", "-libfile", softhsm_module(), "-dbdir", db},
           {"certutil", "-S", "-x", "-n", "inner", "-s", "CN=inner", "-k", "rsa", "-g", "2048",
            "-t", "CT,C,C", "-z", dir_.file("noise"), "-d", db, "-f", dir_.file("inner-pw.txt")}})
    ASSERT_EQ(set_up_step(step), "");
  ToolResult r = run_tav_on_terminal({"-d", db, "-n", "inner", "-n", kTokenName, "-s",
                                      dir_.file("app.tav"), dir_.file("signed.tav")},
                                     {"inner-pw\r", kPin + "\r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Enter Password or Pin for \"NSS Certificate DB\":\r\n" + kPrompt +
                       "\r\n\r\nEnter Password or Pin for \"" + kTokenLabel + "\":\r\n" +
                       kPrompt + "\r\n\r\n");
  EXPECT_TRUE(file_exists(dir_.file("signed.tav")));
}

// The token's key signs a digest alone; the signature, imported into the
// prepared archive, makes exactly what -s makes with the token.
TEST_F(TokenTest, SignsADigestLikeSigningTheArchive) {
  tavtest::RunOptions pin;
  pin.input = kPin + "\n";
  ToolResult s = run_tav(sign_args(), pin);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_EQ(run_tav({"--prepare", "2048", dir_.file("app.tav"), dir_.file("prepared.tav")}).status,
            0);
  ToolResult d = run_tav({"--digest", dir_.file("prepared.tav")});
  ASSERT_EQ(d.status, 0) << d.err;
  write_file(dir_.file("digest.txt"), d.out);
  ToolResult g = run_tav({"-d", token_->token_db, "-n", kTokenName, "--sign-digest",
                          dir_.file("digest.txt"), dir_.file("sig.b64")},
                         pin);
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out + g.err, "");
  ToolResult i = run_tav({"-n0", "-I", dir_.file("prepared.tav"), dir_.file("sig.b64"),
                          dir_.file("imported.tav")});
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_TRUE(read_file(dir_.file("imported.tav")) == read_file(dir_.file("signed.tav")));
}

}  // namespace
