// The two SHA-384 backends: the same digest for the same bytes, however the
// bytes are split into pieces, and the one openssl computes; and which
// backend a run picks.
#include <nss.h>      // NSS_NoDB_Init, NSS_Shutdown
#include <pk11pub.h>  // PK11_IsFIPS

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signed_digest.h"
#include "testsupport.h"

namespace {

class Sha384Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess); }
  void TearDown() override { EXPECT_EQ(NSS_Shutdown(), SECSuccess); }
};

// The digest of data fed in pieces of piece bytes (all at once for 0).
std::string digest(Sha384Backend backend, const std::string& data, size_t piece) {
  Sha384 hash;
  EXPECT_EQ(hash.begin(backend), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t step = piece == 0 ? data.size() : piece;
  for (size_t done = 0; done < data.size(); done += step)
    EXPECT_EQ(hash.update(bytes + done, std::min(step, data.size() - done)), 0);
  EXPECT_EQ(hash.update(bytes, 0), 0);
  unsigned char out[SHA384_DIGEST_LENGTH];
  EXPECT_EQ(hash.finish(out), 0);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (char byte : bytes) {
    auto c = static_cast<unsigned char>(byte);
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

TEST_F(Sha384Test, BackendsAgreeWithEachOtherAndWithOpenssl) {
  if (!sha384_has_libcrypto()) GTEST_SKIP() << "this build hashes with NSS alone";
  // Lengths around the 128-byte block and its length field, and a long run.
  for (size_t length : std::vector<size_t>{0, 1, 111, 112, 127, 128, 129, 1000, 3145745}) {
    std::string data = tavtest::byte_pattern(length, 7);
    std::string expected = digest(Sha384Backend::Nss, data, 0);
    for (size_t piece : std::vector<size_t>{0, 1, 7, 128, 4096}) {
      if (piece == 1 && length > 4096) continue;
      EXPECT_EQ(digest(Sha384Backend::Libcrypto, data, piece), expected)
          << length << " bytes in pieces of " << piece;
      EXPECT_EQ(digest(Sha384Backend::Nss, data, piece), expected)
          << length << " bytes in pieces of " << piece;
    }
    tavtest::RunOptions options;
    options.input = data;
    tavtest::ToolResult r = tavtest::run_program({"openssl", "dgst", "-sha384", "-r"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 96), hex(expected)) << length << " bytes";
  }
}

TEST_F(Sha384Test, TheFastestIsLibcryptoOutsideFipsMode) {
  Sha384 hash;
  ASSERT_EQ(hash.begin(Sha384Backend::Fastest), 0);
  Sha384Backend expected =
      sha384_has_libcrypto() && !PK11_IsFIPS() ? Sha384Backend::Libcrypto : Sha384Backend::Nss;
  EXPECT_EQ(hash.backend(), expected);
}

}  // namespace
