// Archive information and the product information block, on archives
// assembled from their fields.
#include <gtest/gtest.h>
#include <unistd.h>  // truncate

#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "tav_archive.h"
#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::raw_block;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

using tavtest::archive_with_blocks;

// Every field starts at a sentinel, -1 or 999, so a test can tell an output that get_tav_file_info
// left alone from one it wrote; the signed case below depends on this, because it expects
// additional_blocks_offset to still be 999.
struct Info {
  int result = 0;
  int has_signature_block = -1;
  uint32_t signature_count = 999;
  int has_additional_blocks = -1;
  uint32_t additional_blocks_offset = 999;
  uint32_t additional_block_count = 999;
};

// Passes a pointer for every output, so the call is asked for all six values at once; the result
// code comes back in the struct next to whatever the call filled in.
Info file_info(const std::string& path) {
  Info info;
  info.result = get_tav_file_info(path.c_str(), &info.has_signature_block, &info.signature_count,
                                  &info.has_additional_blocks, &info.additional_blocks_offset,
                                  &info.additional_block_count);
  return info;
}

// Result, channel name and version of read_product_info_block.
struct ReadBack {
  int result;
  std::string channel;
  std::string version;
};

// Channel and version are copied out only when the read returns 0, so on failure both stay empty;
// the parameterised cases rely on that when they expect "" for refused blocks.
ReadBack product_info(const std::string& path) {
  ProductInfoCopy info;
  ReadBack back{read_product_info_block(path.c_str(), &info), "", ""};
  if (back.result == 0) {
    back.channel = info.channel_name.get();
    back.version = info.product_version.get();
  }
  return back;
}

// An unsigned archive that has product information still reports a signature block, with a count
// of 0; its single additional block is the product information block.
TEST(FileInfo, CreatedArchive) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.product_info = {"beta", "1.0"};
  fixture.entries = {{"a", "hello"}};
  write_file(dir.file("x.tav"), fixture.bytes());
  Info info = file_info(dir.file("x.tav"));
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.has_signature_block, 1);
  EXPECT_EQ(info.signature_count, 0u);
  EXPECT_EQ(info.has_additional_blocks, 1);
  // With no signatures the additional blocks begin right after the fixed header fields, at offset
  // 24.
  EXPECT_EQ(info.additional_blocks_offset, 24u);
  EXPECT_EQ(info.additional_block_count, 1u);
  ReadBack back = product_info(dir.file("x.tav"));
  EXPECT_EQ(back.result, 0);
  EXPECT_EQ(back.channel, "beta");
  EXPECT_EQ(back.version, "1.0");
}

// With two signatures and no product information there are no additional blocks, so the product
// information read must fail; the old-format archive reports no signature block at all.
TEST(FileInfo, SignedWithoutAdditionalBlocksAndOldFormat) {
  TempDir dir;
  FixtureArchive signed_fixture;
  signed_fixture.signatures = {{2, std::string(256, 's')}, {2, std::string(300, 't')}};
  signed_fixture.entries = {{"a", "hello"}};
  write_file(dir.file("signed.tav"), signed_fixture.bytes());
  Info info = file_info(dir.file("signed.tav"));
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.has_signature_block, 1);
  EXPECT_EQ(info.signature_count, 2u);
  EXPECT_EQ(info.has_additional_blocks, 0);
  EXPECT_EQ(info.additional_blocks_offset, 999u);  // not written
  EXPECT_EQ(product_info(dir.file("signed.tav")).result, -1);

  FixtureArchive old_fixture;
  old_fixture.old_format = true;
  old_fixture.entries = {{"a", "hello"}};
  write_file(dir.file("old.tav"), old_fixture.bytes());
  // Only has_signature_block is requested here; the call accepts null for every other output and
  // still returns 0.
  int has_signature_block = -1;
  EXPECT_EQ(get_tav_file_info(dir.file("old.tav").c_str(), &has_signature_block, nullptr, nullptr,
                              nullptr, nullptr),
            0);
  EXPECT_EQ(has_signature_block, 0);
}

// The fixture's signature count field is patched to 9 while the archive holds no signature data.
TEST(FileInfo, RequestsAndSignatureCountLimit) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.product_info = {"c", "v"};
  fixture.entries = {{"a", "hello"}};
  std::string path = dir.file("x.tav");
  write_file(path, tavtest::patch(fixture.bytes()).signature_count(9));

  int has_signature_block = -1;
  int has_additional_blocks = -1;
  uint32_t signature_count = 0;
  // A signature count request without has_signature_block fails, and so does a call that asks for
  // nothing.
  EXPECT_EQ(get_tav_file_info(path.c_str(), nullptr, &signature_count, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(get_tav_file_info(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // With the count patched to 9, a request for additional blocks returns -1.
  EXPECT_EQ(get_tav_file_info(path.c_str(), nullptr, nullptr, &has_additional_blocks, nullptr,
                              nullptr),
            -1);
  // The signature fields alone still succeed and return the stored count, 9, unchanged.
  EXPECT_EQ(get_tav_file_info(path.c_str(), &has_signature_block, &signature_count, nullptr,
                              nullptr, nullptr),
            0);
  EXPECT_EQ(has_signature_block, 1);
  EXPECT_EQ(signature_count, 9u);
}

TEST(FileInfo, TooShortOrEmptyIndexFails) {
  TempDir dir;
  FixtureArchive empty;
  empty.product_info = {"c", "v"};
  // An archive with product information but no index entries is refused by both calls.
  write_file(dir.file("empty.tav"), empty.bytes());
  EXPECT_EQ(file_info(dir.file("empty.tav")).result, -1);
  EXPECT_EQ(product_info(dir.file("empty.tav")).result, -1);

  // A file far shorter than a full header is refused.
  write_file(dir.file("short.tav"), "TAV1\0\0\0");
  EXPECT_EQ(file_info(dir.file("short.tav")).result, -1);

  // index offset within 8 bytes of the end: the first content offset is cut off
  FixtureArchive cut;
  cut.old_format = true;
  cut.entries = {tavtest::index_only_entry(0, 0, 0, "")};
  write_file(dir.file("cut.tav"), cut.bytes().substr(0, 15));
  EXPECT_EQ(file_info(dir.file("cut.tav")).result, -1);
}

// An open archive's layout is read once, by the first step that needs it;
// the steps after it share that reading, so a read that failed is reported
// once and marks the archive's reads failed.
TEST(FileInfo, OpenArchiveReadsItsLayoutOnce) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.product_info = {"beta", "1.0"};
  fixture.entries = {{"a", "hello"}};
  std::string path = dir.file("x.tav");
  write_file(path, fixture.bytes());
  TavArchivePtr archive;
  // The archive is opened while the file is still whole; truncating it afterwards means the layout
  // is first read when tav_archive_layout is called, not during tav_open.
  ASSERT_EQ(tav_open(path.c_str(), &archive), 0);
  ASSERT_EQ(truncate(path.c_str(), 10), 0);  // the header is cut short
  Diagnostics messages;
  int has_signature_block = -1;
  int info = 0;
  int unchanged = 0;
  const TavLayout* first = nullptr;
  const TavLayout* again = nullptr;
  {
    // Messages emitted inside this block are collected into messages, and the scope ends before
    // the expectations run.
    DiagnosticsScope collecting(messages);
    first = &tav_archive_layout(archive.get());
    again = &tav_archive_layout(archive.get());
    info = get_tav_file_info(archive.get(), &has_signature_block, nullptr, nullptr, nullptr,
                             nullptr);
    unchanged = tav_check_unchanged(archive.get());
  }
  // The same address from both calls shows that the second call reuses the cached layout instead
  // of reading the file again.
  EXPECT_EQ(first, again);
  EXPECT_TRUE(first->read_failed);
  EXPECT_EQ(info, -1);
  EXPECT_EQ(unchanged, -1);
  // Four steps touched the broken archive, yet only one error is recorded, because the later steps
  // see read_failed and add no message of their own.
  EXPECT_EQ(messages.messages,
            (std::vector<std::string>{"ERROR: TAV file was cut short while it was read"}));
}

TEST(FileInfo, MissingFilePrintsBothMessages) {
  // Checked through the tool, where standard error can be captured: -i asks
  // get_tav_file_info first.
  TempDir dir;
  auto result = tavtest::run_tav({"-H", "c", "-V", "1", "-i", "nope.tav"},
                                 tavtest::in_dir(dir.path().string()));
  // 255 is the failure status the tool reports here; stderr shows each layer's message in turn,
  // from tav_open up to the tool.
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "ERROR: could not open file in tav_open()\n"
            "nope.tav: No such file or directory\n"
            "ERROR: could not read file in get_tav_file_info()\n"
            "ERROR: Could not obtain TAV information.\n");
}

// count is the number of additional blocks written into the header, and blocks holds their raw
// bytes; result, channel and version are what read_product_info_block is expected to give back.
struct BlockCase {
  const char* label;
  uint32_t count;
  std::vector<std::string> blocks;
  int result;
  std::string channel;
  std::string version;
};

// gtest prints only the label when it names a case or reports a failure, not the block bytes.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.label; }

class ProductInfoBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ProductInfoBlock, ReadsOrRefuses) {
  const BlockCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("x.tav"), archive_with_blocks(c.count, c.blocks));
  ReadBack back = product_info(dir.file("x.tav"));
  EXPECT_EQ(back.result, c.result);
  EXPECT_EQ(back.channel, c.channel);
  EXPECT_EQ(back.version, c.version);
}

// The payload is 63 + 1 + 31 + 1 = 96 bytes, which with the 8-byte size-and-ID header makes
// exactly the 104-byte block; it fills a 64-byte channel field and a 32-byte version field, each
// with its terminator.
std::string longest_payload() {
  return std::string(63, 'c') + '\0' + std::string(31, 'v') + '\0';
}

// A size of 8 is header only and reads as two empty strings, 7 is shorter than the header, and 105
// is larger than the 104 allowed. A 64-character channel or a 32-character version leaves no
// terminator and is refused. An unterminated string that ends at the payload's end, as in 8 + 6 =
// 14, is accepted. Only the first block is checked for ID 1, so a product block in second place is
// not found.
INSTANTIATE_TEST_SUITE_P(
    FileInfo, ProductInfoBlock,
    ::testing::Values(
        BlockCase{"size_8_is_empty", 1, {raw_block(8, 1, "")}, 0, "", ""},
        BlockCase{"size_7_fails", 1, {raw_block(7, 1, "")}, -1, "", ""},
        BlockCase{"size_105_fails", 1, {raw_block(105, 1, std::string(97, '\0'))}, -1, "", ""},
        BlockCase{"longest_strings", 1, {raw_block(104, 1, longest_payload())}, 0,
                  std::string(63, 'c'), std::string(31, 'v')},
        BlockCase{"channel_64_fails", 1,
                  {raw_block(104, 1, std::string(64, 'c') + '\0' + std::string(31, '\0'))}, -1, "",
                  ""},
        BlockCase{"version_32_fails", 1,
                  {raw_block(104, 1, std::string(10, 'c') + '\0' + std::string(32, 'v') +
                                         std::string(53, '\0'))},
                  -1, "", ""},
        BlockCase{"unterminated_strings_end_with_payload", 1, {raw_block(14, 1, std::string("ab\0cde", 6))}, 0,
                  "ab", "cde"},
        BlockCase{"no_room_for_version", 1, {raw_block(11, 1, "abc")}, 0, "abc", ""},
        BlockCase{"first_block_not_id_1", 2,
                  {raw_block(12, 2, "xxxx"), tavtest::product_info_block("c", "v")}, -1, "", ""},
        BlockCase{"zero_blocks", 0, {std::string(4, '\0')}, -1, "", ""}),
    tavtest::CaseLabel());

}  // namespace
