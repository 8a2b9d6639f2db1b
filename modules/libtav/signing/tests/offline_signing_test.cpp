// The offline-signing road end to end, on archives signed by tav itself with
// real NSS databases: stripping gives the unsigned archive back, an exported
// signature decodes to the bytes in the archive, and a signature computed by
// an independent signer (openssl, never seeing tav) over the archive's signed
// data can be imported and then verifies with its certificate only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nss_fixture.h"
#include "testsupport.h"

using tavtest::get_be32;
using tavtest::read_file;
using tavtest::run_program;
using tavtest::run_tav;
using tavtest::signed_data;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

std::string signature_bytes(const std::string& archive, uint32_t index) {
  size_t pos = 20;
  for (uint32_t i = 0;; ++i) {
    uint32_t length = get_be32(archive, pos + 4);
    if (i == index) return archive.substr(pos + 8, length);
    pos += 8 + length;
  }
}

class OfflineSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("a.txt"), "hello\n");
    write_file(dir.file("big.bin"), std::string(9000, 'z'));
    auto created = run_tav({"-C", dir.path().string(), "-H", "beta", "-V", "1.0", "-c",
                            "unsigned.tav", "a.txt", "big.bin"});
    ASSERT_EQ(created.status, 0) << created.err;
  }

  // Signs unsigned.tav with the given certificates into out.
  void sign(const std::vector<std::string>& names, const std::string& out) {
    auto result = run_tav(tavtest::with_certificates(db().dir, names, {"-s", dir.file("unsigned.tav"), out}));
    ASSERT_EQ(result.status, 0) << result.err;
  }

  tavtest::ToolResult verify(const std::vector<std::string>& names, const std::string& archive) {
    return run_tav(tavtest::with_certificates(db().dir, names, {"-v", archive}));
  }

  static const tavtest::NssDatabase& db() { return tavtest::signing_db(); }

  TempDir dir;
};

TEST_F(OfflineSigning, StripGivesBackTheUnsignedArchive) {
  std::string unsigned_bytes = read_file(dir.file("unsigned.tav"));
  for (std::vector<std::string> names :
       {std::vector<std::string>{"signer0"}, std::vector<std::string>{"signer0", "signer1"}}) {
    SCOPED_TRACE(names.size());
    sign(names, dir.file("signed.tav"));
    ASSERT_NE(read_file(dir.file("signed.tav")), unsigned_bytes);
    auto result = run_tav({"-r", dir.file("signed.tav"), dir.file("stripped.tav")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir.file("stripped.tav")), unsigned_bytes);
  }
}

TEST_F(OfflineSigning, ExportedSignaturesDecodeToTheArchivesBytesAndImportBackUnchanged) {
  sign({"signer0", "signer1"}, dir.file("signed.tav"));
  std::string archive = read_file(dir.file("signed.tav"));
  for (uint32_t index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    std::string n = "-n" + std::to_string(index);
    ASSERT_EQ(run_tav({n, "-X", dir.file("signed.tav"), dir.file("sig.b64")}).status, 0);
    // openssl's decoder wants lines of LF; drop NSS's CRs first.
    std::string text = read_file(dir.file("sig.b64"));
    std::erase(text, '\r');
    write_file(dir.file("sig.lf.b64"), text + "\n");
    auto decoded = run_program(
        {"openssl", "base64", "-d", "-in", dir.file("sig.lf.b64"), "-out", dir.file("sig.bin")});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(read_file(dir.file("sig.bin")), signature_bytes(archive, index));

    auto imported =
        run_tav({n, "-I", dir.file("signed.tav"), dir.file("sig.b64"), dir.file("again.tav")});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(read_file(dir.file("again.tav")), archive);
  }
}

// Sign with a placeholder certificate, have the signature made again by a
// signer that knows nothing of tav, import it, and verify.
TEST_F(OfflineSigning, ImportsASignatureMadeByAnIndependentSigner) {
  const tavtest::NssIdentity& placeholder = db().identity("signer0");
  const tavtest::NssIdentity& release = db().identity("signer1");
  ASSERT_EQ(placeholder.key_bits, release.key_bits);  // same signature length
  sign({placeholder.nickname}, dir.file("placeholder.tav"));
  std::string archive = read_file(dir.file("placeholder.tav"));

  // openssl signs with PKCS #1 v1.5 padding and SHA-384; check its signature
  // on its own before handing it to tav.
  std::string release_signature = tavtest::openssl_sign(release, signed_data(archive));
  ASSERT_TRUE(tavtest::openssl_verify(release, signed_data(archive), release_signature));
  write_file(dir.file("release.sig"), release_signature);
  auto encoded = run_program(
      {"openssl", "base64", "-in", dir.file("release.sig"), "-out", dir.file("release.b64")});
  ASSERT_EQ(encoded.status, 0) << encoded.err;

  auto imported = run_tav({"-n0", "-I", dir.file("placeholder.tav"), dir.file("release.b64"),
                           dir.file("release.tav")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  std::string released = read_file(dir.file("release.tav"));
  EXPECT_EQ(signature_bytes(released, 0), release_signature);
  EXPECT_EQ(signed_data(released), signed_data(archive));

  auto with_release = verify({release.nickname}, dir.file("release.tav"));
  EXPECT_EQ(with_release.status, 0) << with_release.err;
  auto with_placeholder = verify({placeholder.nickname}, dir.file("release.tav"));
  EXPECT_EQ(with_placeholder.status, 255);
  // The placeholder-signed archive itself verifies only with the placeholder.
  EXPECT_EQ(verify({placeholder.nickname}, dir.file("placeholder.tav")).status, 0);
  EXPECT_EQ(verify({release.nickname}, dir.file("placeholder.tav")).status, 255);
}

}  // namespace
