// The 524,288,000-byte creation limit end to end: an archive of exactly the
// limit is written, whole, from a sparse input. The output costs a real
// 500 MiB write, so this is a program of its own, labelled slow. Every
// refusal at the limit is met before anything large is written and runs with
// the other tests (size_limit_refusals_test.cpp, and the signing refusal in
// size_limit_signing_test.cpp); the loading limit is covered by the listing
// tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tav_format.h"
#include "testsupport.h"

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

// Header and product block (128), index size (4), one entry named "big" (16).
constexpr uint64_t kCreationOverhead = 128 + 4 + 16;

TEST(SizeLimits, CreationWritesExactlyTheLimit) {
  TempDir dir;
  tavtest::write_file(dir.file("big"), "");
  std::filesystem::resize_file(dir.file("big"), TAV_MAX_SIZE - kCreationOverhead);
  auto result = run_tav({"-H", "c", "-V", "1", "-c", "out.tav", "big"},
                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir.file("out.tav")), TAV_MAX_SIZE);
  std::string head = head_of(dir.file("out.tav"), 16);
  ASSERT_EQ(head.size(), 16u);
  EXPECT_EQ(get_be32(head, 4), TAV_MAX_SIZE - 4 - 16);  // the index offset
  EXPECT_EQ(get_be64(head, 8), TAV_MAX_SIZE);
}

}  // namespace
