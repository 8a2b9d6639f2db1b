// Signing refuses a source whose signed copy would pass the 524,288,000-byte
// limit by one byte, before writing it. The source is a sparse archive built
// by the tests' archive builder, so the case costs no real writes. (The layout
// check at the exact limit, fitting and one byte over, is tested directly in
// size_limit_refusals_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "nss_fixture.h"
#include "tav_format.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::run_tav;
using tavtest::TempDir;

namespace {

// Header and product block (128), index size (4), one entry named "big" (16).
constexpr uint64_t kCreationOverhead = 128 + 4 + 16;
// One 2048-bit signature adds 8 + 256 bytes.
constexpr uint64_t kOneSignature = 264;

TEST(SizeLimits, SigningOneByteOverTheLimitIsRefused) {
  const tavtest::NssDatabase& db = tavtest::signing_db();
  TempDir dir;
  tavtest::FixtureArchive archive;
  archive.product_info = {{"c", "1"}};
  archive.entries = {{"big", "", 0644}};
  archive.entries[0].hole = TAV_MAX_SIZE - kOneSignature + 1 - kCreationOverhead;
  archive.write_sparse(dir.file("over.tav"));
  ASSERT_EQ(std::filesystem::file_size(dir.file("over.tav")), TAV_MAX_SIZE - kOneSignature + 1);
  auto over = run_tav({"-d", db.dir, "-n", "signer0", "-s", dir.file("over.tav"),
                       dir.file("over-signed.tav")});
  EXPECT_EQ(over.status, 255);
  EXPECT_EQ(over.err, "ERROR: the signed archive would exceed 524288000 bytes: " +
                          dir.file("over-signed.tav") + "\n");
  EXPECT_FALSE(file_exists(dir.file("over-signed.tav")));
}

}  // namespace
