// The 524,288,000-byte creation limit where it is met before anything large is
// written: an input that would take the contents past the limit is refused by
// name before its copy, and no output is left. Inputs are sparse files. (The
// writes up to the exact limit are in size_limits_test.cpp, labelled slow.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tav_format.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::run_tav;
using tavtest::TempDir;

namespace {

void make_sparse(const std::string& path, uint64_t size) {
  tavtest::write_file(path, "");
  std::filesystem::resize_file(path, size);
}

// Refused at the input that would take it over, before its copy: only the
// first, small input is copied.
TEST(SizeLimitRefusals, CreationRefusesTheInputThatWouldPassTheLimit) {
  TempDir dir;
  make_sparse(dir.file("big"), 1000);
  make_sparse(dir.file("big1"), TAV_MAX_SIZE - 1000);
  auto result = run_tav({"-H", "c", "-V", "1", "-c", "out.tav", "big", "big1"},
                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: the archive would exceed 524288000 bytes with file: big1\n");
  EXPECT_FALSE(file_exists(dir.file("out.tav")));
}

}  // namespace
