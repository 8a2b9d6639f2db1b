// Writers on a tmpfs filled to a chosen number of free bytes: the small disk,
// the table's row type and its test. The rows are instantiated by
// faults_test.cpp and, for the writers that need the shared certificate
// database, by full_disk_signing_test.cpp; each includes this file once in
// its own test program.
#pragma once

#include <gtest/gtest.h>
#include <sys/statvfs.h>  // statvfs
#include <unistd.h>       // geteuid

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nss_fixture.h"
#include "scoped_mount.h"
#include "testsupport.h"

namespace {

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::FixtureSignature;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

// A 64 KiB tmpfs at dir/small. Filling it leaves exactly the free bytes asked
// for (a multiple of the 4096-byte page).
class SmallDisk {
 public:
  explicit SmallDisk(const TempDir& dir) : path_(dir.file("small")) {
    std::filesystem::create_directory(path_);
    if (geteuid() != 0) {
      reason_ = "mounting a tmpfs needs root";
      return;
    }
    mount_.emplace(path_, "size=64k");
    if (!mount_->ok()) reason_ = "mounting a tmpfs is not allowed here";
  }
  bool ok() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes a filler file so that only free_bytes stay available.
  bool fill_leaving(uint64_t free_bytes) {
    struct statvfs fs;
    if (statvfs(path_.c_str(), &fs) != 0) return false;
    uint64_t available = uint64_t{fs.f_bavail} * fs.f_frsize;
    if (available < free_bytes) return false;
    write_file(file(".filler"), std::string(available - free_bytes, 'f'));
    return statvfs(path_.c_str(), &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize == free_bytes;
  }

 private:
  std::string path_;
  std::string reason_;
  std::optional<ScopedTmpfs> mount_;
};

#define REQUIRE_SMALL_DISK(disk) \
  if (!(disk).ok()) GTEST_SKIP() << (disk).reason()

FixtureArchive signed_fixture(size_t content_size) {
  FixtureArchive fixture;
  fixture.product_info = {{"beta", "1.0"}};
  fixture.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 1)}};
  fixture.entries = {{"a", tavtest::byte_pattern(content_size, 2)}, {"b", tavtest::byte_pattern(100, 3)}};
  return fixture;
}

struct WriterCase {
  const char* label;
  uint64_t free_bytes;  // left on the tmpfs that receives the output
  // Arguments; "{in}" is the input folder, "{out}" the output's path, "{db}"
  // the shared signing database.
  std::vector<std::string> args;
  std::string err;  // "{out}" replaced too
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.label; }

std::string expand(std::string text, const std::string& in, const std::string& out) {
  // Only the signing cases ask for the database.
  std::string db = text.find("{db}") == std::string::npos ? "" : tavtest::signing_db().dir;
  for (auto [key, value] : {std::pair{std::string("{in}"), in}, {std::string("{out}"), out},
                            {std::string("{db}"), db}}) {
    for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), value);
  }
  return text;
}

class FullDiskWriterTest : public ::testing::TestWithParam<WriterCase> {};

// A writer whose output cannot be written whole fails with -1 and its message,
// removes what it wrote, and leaves its inputs alone.
TEST_P(FullDiskWriterTest, FailsAndLeavesNoOutput) {
  const WriterCase& c = GetParam();
  TempDir dir;
  SmallDisk disk(dir);
  REQUIRE_SMALL_DISK(disk);
  std::string archive = signed_fixture(40000).bytes();
  write_file(dir.file("in.tav"), archive);
  FixtureArchive unsigned_archive = signed_fixture(40000);
  unsigned_archive.signatures.clear();
  write_file(dir.file("unsigned.tav"), unsigned_archive.bytes());
  write_file(dir.file("big"), tavtest::byte_pattern(40000, 4));
  // Larger than an output stream's buffer: the failure shows in a write, not
  // only at the close.
  write_file(dir.file("huge"), std::string(2 * 1024 * 1024, 'h'));
  write_file(dir.file("sig.b64"),
             read_file(std::string(tavtest::source_dir()) + "/fuzz/corpus/base64_fuzz/signature"));
  std::string out = disk.file("out");
  ASSERT_TRUE(disk.fill_leaving(c.free_bytes));

  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(expand(arg, dir.path().string(), out));
  auto result = run_tav(args);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, expand(c.err, dir.path().string(), out));
  EXPECT_FALSE(file_exists(out));
  std::vector<std::string> left;  // neither output nor temporary
  for (const auto& entry : std::filesystem::directory_iterator(disk.file("")))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".filler"});
  EXPECT_EQ(read_file(dir.file("in.tav")), archive);
}

}  // namespace
