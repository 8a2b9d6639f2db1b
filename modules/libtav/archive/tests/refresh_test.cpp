// Product information refresh (-i): only the block's 104 bytes change, and
// every refusal leaves the whole file as it was.
#include <sys/stat.h>  // mkdir

#include <gtest/gtest.h>

#include "scoped_mount.h"
#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::product_info_block;
using tavtest::put_be32;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// Runs the tool inside dir to refresh x.tav with the given channel (-H) and version (-V), and
// returns its status and output.
tavtest::ToolResult refresh(const TempDir& dir, const std::string& channel,
                            const std::string& version) {
  return run_tav({"-H", channel, "-V", version, "-i", "x.tav"},
                 tavtest::in_dir(dir.path().string()));
}

// Builds x.tav with the tool from two files, one of them 5000 bytes, and returns its bytes as they
// were before any refresh.
std::string created_archive(const TempDir& dir) {
  auto options = tavtest::in_dir(dir.path().string());
  write_file(dir.file("a.txt"), "hello");
  write_file(dir.file("b.txt"), std::string(5000, 'b'));
  EXPECT_EQ(run_tav({"-H", "beta", "-V", "1.0", "-c", "x.tav", "a.txt", "b.txt"}, options).status,
            0);
  return read_file(dir.file("x.tav"));
}

TEST(Refresh, RewritesOnlyTheBlock) {
  TempDir dir;
  std::string before = created_archive(dir);
  auto result = refresh(dir, "release-channel", "153.0.1");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  std::string expected = before;
  // In a created archive the product information block sits at offset 24 and is 104 bytes long;
  // every other byte must stay as it was.
  expected.replace(24, 104, product_info_block("release-channel", "153.0.1"));
  EXPECT_EQ(read_file(dir.file("x.tav")), expected);

  // The tool's -T report must show the new strings, so the rewritten block is read back as well as
  // compared byte for byte.
  auto report = run_tav({"-T", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_NE(report.out.find("    - TAV channel name: release-channel\n"
                            "    - Product version: 153.0.1\n"),
            std::string::npos)
      << report.out;

  // The longest strings fill the block with no filler.
  std::string channel(63, 'c');
  std::string version(31, 'v');
  ASSERT_EQ(refresh(dir, channel, version).status, 0);
  // expected already holds the first refresh, so this checks that the second refresh again changes
  // only those 104 bytes.
  expected.replace(24, 104, product_info_block(channel, version));
  EXPECT_EQ(read_file(dir.file("x.tav")), expected);
}

TEST(Refresh, SameStringsLeaveTheFileUnchanged) {
  TempDir dir;
  std::string before = created_archive(dir);
  ASSERT_EQ(refresh(dir, "beta", "1.0").status, 0);
  // Refreshing with the strings the archive already holds leaves the file byte-for-byte identical.
  EXPECT_EQ(read_file(dir.file("x.tav")), before);
}

using tavtest::archive_with_blocks;

// A 12-byte block with ID 7: an 8-byte header followed by 4 payload bytes.
std::string other_block() { return tavtest::raw_block(12, 7, "xyzw"); }

TEST(Refresh, PassesOverAnotherBlock) {
  TempDir dir;
  std::string before = archive_with_blocks(2, {other_block(), product_info_block("old", "0")});
  write_file(dir.file("x.tav"), before);
  auto result = refresh(dir, "new", "2");
  EXPECT_EQ(result.status, 0) << result.err;
  std::string expected = before;
  // The product block follows the 12-byte block, so it sits at 24 + 12 = 36; the refresh must step
  // past the block with ID 7 to find it.
  expected.replace(24 + 12, 104, product_info_block("new", "2"));
  EXPECT_EQ(read_file(dir.file("x.tav")), expected);
}

// Holds product information as well as a signature, so only the signature can be the reason for
// the refusal.
std::string signed_archive() {
  FixtureArchive fixture;
  fixture.signatures = {{2, std::string(256, 's')}};
  fixture.product_info = {"beta", "1.0"};
  fixture.entries = {{"a", "hello"}};
  return fixture.bytes();
}

std::string old_format_archive() {
  FixtureArchive fixture;
  fixture.old_format = true;
  // Content that the header walk takes for a signature count of 0, one
  // additional block, and a block of size 104 and ID 1 at offset 24.
  std::string content = "archsize";
  // put_be32 appends each value as four big-endian bytes.
  put_be32(content, 0);
  put_be32(content, 1);
  // The fake block declares size 104 and ID 1, so a block walk would find something that looks
  // like a valid product block; the refusal can only come from the format check.
  content += tavtest::raw_block(104, 1, std::string(200, 'o'));
  fixture.entries = {{"a", content}};
  return fixture.bytes();
}

// Overwrites the first four bytes, the size field, with size, while the block's actual bytes stay
// 104 long.
std::string product_block_of_size(uint32_t size) {
  return tavtest::patch(product_info_block("beta", "1.0")).be32(0, size);
}

struct RefusalCase {
  const char* label;
  std::string archive;
  std::string channel;
  std::string version;
  std::string err;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class RefreshRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused refresh must exit with 255, print nothing to stdout, write exactly the expected
// stderr, and leave every byte of the file unchanged.
TEST_P(RefreshRefusal, LeavesTheFileUnchanged) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("x.tav"), c.archive);
  auto result = refresh(dir, c.channel, c.version);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(read_file(dir.file("x.tav")), c.archive);
}

const std::string kNoBlock = "ERROR: Could not refresh because block does not exist\n";

// block_header_cut_short walks from 24 + 0x7FFFFFF0 = 2147483656, the offset in its message.
// block_shorter_than_its_header claims 0xFFFFFFFF blocks but stops at the first block's size of 0.
// A 64-character channel or a 32-character version does not fit the block.
INSTANTIATE_TEST_SUITE_P(
    Refresh, RefreshRefusal,
    ::testing::Values(
        RefusalCase{"signed", signed_archive(), "c", "v", "ERROR: Cannot refresh a signed TAV\n"},
        RefusalCase{"no_block_with_id_1", archive_with_blocks(1, {other_block()}), "c", "v",
                    kNoBlock},
        RefusalCase{"zero_blocks", archive_with_blocks(0, {std::string(4, '\0')}), "c", "v",
                    kNoBlock},
        RefusalCase{"no_additional_blocks",
                    [] {
                      // Has neither signatures nor product information, so there are no additional
                      // blocks at all.
                      FixtureArchive f;
                      f.entries = {{"a", "hello"}};
                      return f.bytes();
                    }(),
                    "c", "v", kNoBlock},
        RefusalCase{"old_format", old_format_archive(), "c", "v",
                    "ERROR: Cannot refresh an old-format TAV: it has no product information\n"},
        RefusalCase{"block_shorter_than_104", archive_with_blocks(1, {product_block_of_size(96)}),
                    "c", "v",
                    "ERROR: Product Information Block is 96 bytes long, not 104; refusing to "
                    "rewrite it\n"},
        RefusalCase{"block_longer_than_104", archive_with_blocks(1, {product_block_of_size(112)}),
                    "c", "v",
                    "ERROR: Product Information Block is 112 bytes long, not 104; refusing to "
                    "rewrite it\n"},
        RefusalCase{"block_shorter_than_its_header",
                    archive_with_blocks(0xFFFFFFFF, {tavtest::raw_block(0, 2, ""),
                                                     product_info_block("b", "1")}),
                    "c", "v", "ERROR: Additional block is 0 bytes long, shorter than its header\n"},
        // The first block's size carries the walk past the end of the file, where
        // the second block's header would be.
        RefusalCase{"block_header_cut_short",
                    archive_with_blocks(2, {tavtest::raw_block(0x7FFFFFF0, 2, "")}), "c", "v",
                    "ERROR: Additional block at offset 2147483656 is cut short: the file ends "
                    "before its size and ID\n"},
        RefusalCase{"channel_too_long", archive_with_blocks(1, {product_info_block("b", "1")}),
                    std::string(64, 'c'), "v", "Could not concat Product Information Block\n"},
        RefusalCase{"version_too_long", archive_with_blocks(1, {product_info_block("b", "1")}), "c",
                    std::string(32, 'v'), "Could not concat Product Information Block\n"},
        RefusalCase{"empty_index", [] {
                      // Holds a product block but no index entries, so the earlier information
                      // read fails first.
                      FixtureArchive f;
                      f.product_info = {"b", "1"};
                      return f.bytes();
                    }(),
                    "c", "v", "ERROR: Could not obtain TAV information.\n"}),
    tavtest::CaseLabel());

TEST(Refresh, ReadOnlyFileSystem) {
  TempDir dir;
  std::string archive = archive_with_blocks(1, {product_info_block("b", "1")});
  std::string mount_point = dir.file("ro");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  // A tmpfs is mounted so that it can be made read-only; where mounting is not permitted the test
  // is skipped instead of failing.
  ScopedTmpfs mount(mount_point, "size=1m");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  write_file(mount_point + "/x.tav", archive);
  // The archive is written while the mount is still writable and only then remounted read-only, so
  // opening the target for writing is the step that fails.
  ASSERT_TRUE(mount.remount_read_only());
  auto result = run_tav({"-H", "c", "-V", "v", "-i", "ro/x.tav"},
                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: could not open target file: ro/x.tav\n");
  EXPECT_EQ(read_file(mount_point + "/x.tav"), archive);
}

}  // namespace
