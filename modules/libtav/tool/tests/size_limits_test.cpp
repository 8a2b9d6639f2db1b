// The 524,288,000-byte limit of creation and signing, at its exact boundary:
// an output of exactly the limit is written, one byte more fails with a
// message and leaves no output. Inputs are sparse files, so only the outputs
// cost real writes: these are the cases that must write 500 MiB (a program of
// their own, labelled slow). The refusals made before anything large is
// written run with the other tests (size_limit_refusals_test.cpp and
// size_limit_signing_test.cpp); the loading limit is covered by the listing
// tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "nss_fixture.h"
#include "tav_format.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::get_be32;
using tavtest::get_be64;
using tavtest::run_tav;
using tavtest::TempDir;

namespace {

std::string head_of(const std::string& path, size_t n) {
  std::string bytes(n, '\0');
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  bytes.resize(fread(bytes.data(), 1, n, f));
  fclose(f);
  return bytes;
}

uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

void make_sparse(const std::string& path, uint64_t size) {
  tavtest::write_file(path, "");
  std::filesystem::resize_file(path, size);
}

// Header and product block (128), index size (4), one entry named "big" (16).
constexpr uint64_t kCreationOverhead = 128 + 4 + 16;

struct CreationCase {
  const char* label;
  std::vector<uint64_t> input_sizes;  // inputs big, big1, big2, ...
  uint64_t archive_size;              // 0: refused
  std::string err;
};

void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.label; }

class CreationLimitTest : public ::testing::TestWithParam<CreationCase> {};

TEST_P(CreationLimitTest, WritesUpToTheLimitAndNotOneByteMore) {
  const CreationCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {"-H", "c", "-V", "1", "-c", "out.tav"};
  for (size_t i = 0; i < c.input_sizes.size(); ++i) {
    std::string name = i == 0 ? "big" : "big" + std::to_string(i);
    make_sparse(dir.file(name), c.input_sizes[i]);
    args.push_back(name);
  }
  auto result = run_tav(args, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.err, c.err);
  if (c.archive_size == 0) {
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(file_exists(dir.file("out.tav")));
    return;
  }
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(size_of(dir.file("out.tav")), c.archive_size);
  std::string head = head_of(dir.file("out.tav"), 16);
  ASSERT_EQ(head.size(), 16u);
  EXPECT_EQ(get_be32(head, 4), c.archive_size - 4 - 16);
  EXPECT_EQ(get_be64(head, 8), c.archive_size);
}

INSTANTIATE_TEST_SUITE_P(
    SizeLimits, CreationLimitTest,
    ::testing::Values(
        CreationCase{"exactly_the_limit", {TAV_MAX_SIZE - kCreationOverhead}, TAV_MAX_SIZE, ""},
        // The contents end below the limit; only the index takes it over.
        CreationCase{"index_takes_it_one_byte_over", {TAV_MAX_SIZE - kCreationOverhead + 1}, 0,
                     "ERROR: the archive would exceed 524288000 bytes: out.tav\n"}),
    tavtest::CaseLabel());

// A created-layout archive of total bytes whose one entry's content is a hole.
void make_sparse_archive(const std::string& path, uint64_t total) {
  tavtest::FixtureArchive archive;
  archive.product_info = {{"c", "1"}};
  archive.entries = {{"big", "", 0644}};
  archive.entries[0].hole = total - kCreationOverhead;
  archive.write_sparse(path);
  ASSERT_EQ(size_of(path), total);
}

// One 2048-bit signature adds 8 + 256 bytes.
constexpr uint64_t kOneSignature = 264;

TEST(SizeLimits, SigningUpToTheLimit) {
  const tavtest::NssDatabase& db = tavtest::signing_db();
  TempDir dir;
  make_sparse_archive(dir.file("fits.tav"), TAV_MAX_SIZE - kOneSignature);
  auto fits = run_tav({"-d", db.dir, "-n", "signer0", "-s", dir.file("fits.tav"),
                       dir.file("fits-signed.tav")});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.err, "");
  ASSERT_TRUE(file_exists(dir.file("fits-signed.tav")));
  EXPECT_EQ(size_of(dir.file("fits-signed.tav")), TAV_MAX_SIZE);
}

}  // namespace
