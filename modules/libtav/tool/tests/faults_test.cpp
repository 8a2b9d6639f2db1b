// Every writer against file systems that fail under it: a tmpfs filled to a
// chosen number of free bytes (creation, stripping, signature export and
// import, extraction, the refresh), sources whose size changes between the
// moment it is taken and the copy, and the descriptors of failing operations.
// The mounts need root; elsewhere those tests skip and say why.
#include <gtest/gtest.h>
#include <sys/stat.h>      // mkfifo
#include <sys/statvfs.h>   // statvfs
#include <unistd.h>        // geteuid

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_internal.h"
#include "full_disk_writers.h"
#include "tav_signing.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::FixtureEntry;
using tavtest::FixtureSignature;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// Entry names in enumeration order, from the listing.
std::vector<std::string> listed_names(const std::string& archive) {
  auto listing = run_tav({"-t", archive});
  std::vector<std::string> names;
  size_t pos = listing.out.find('\n');
  while (pos != std::string::npos && pos + 1 < listing.out.size()) {
    size_t end = listing.out.find('\n', pos + 1);
    std::string line = listing.out.substr(pos + 1, end - pos - 1);
    names.push_back(line.substr(line.rfind('\t') + 1));
    pos = end;
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FullDiskWriterTest,
    ::testing::Values(
        WriterCase{"create_nothing_fits", 0,
                   {"-C", "{in}", "-H", "c", "-V", "1", "-c", "{out}", "big"},
                   "ERROR: could not write target file: {out}: No space left on device\n"},
        WriterCase{"create_larger_than_the_output_buffer", 65536,
                   {"-C", "{in}", "-H", "c", "-V", "1", "-c", "{out}", "huge"},
                   "ERROR: could not write target file: {out}: No space left on device\n"},
        WriterCase{"create_midway", 16384,
                   {"-C", "{in}", "-H", "c", "-V", "1", "-c", "{out}", "big", "in.tav"},
                   "ERROR: could not write target file: {out}: No space left on device\n"},
        WriterCase{"strip_nothing_fits", 0, {"-r", "{in}/in.tav", "{out}"},
                   "ERROR: Could not write content block\n"},
        WriterCase{"strip_midway", 16384, {"-r", "{in}/in.tav", "{out}"},
                   "ERROR: Could not write content block\n"},
        WriterCase{"export_nothing_fits", 0, {"-n0", "-X", "{in}/in.tav", "{out}"},
                   "ERROR: could not write target file: {out}: No space left on device\n"},
        WriterCase{"import_nothing_fits", 0, {"-n0", "-I", "{in}/in.tav", "{in}/sig.b64", "{out}"},
                   "ERROR: Could not write content block\n"},
        WriterCase{"import_midway", 16384,
                   {"-n0", "-I", "{in}/in.tav", "{in}/sig.b64", "{out}"},
                   "ERROR: Could not write content block\n"}),
    tavtest::CaseLabel());

// Extraction stops at the entry that does not fit: the entries before it are
// whole, the failing one is cut short, the rest are not written.
TEST(Faults, ExtractionStopsAtTheEntryThatDoesNotFit) {
  TempDir dir;
  SmallDisk disk(dir);
  REQUIRE_SMALL_DISK(disk);
  FixtureArchive fixture;
  // Each entry's content pattern is seeded with the digit of its name.
  auto content_of = [](const std::string& name) {
    return tavtest::byte_pattern(20000, static_cast<unsigned char>(name[1]));
  };
  for (const char* name : {"e1", "e2", "e3", "e4"}) fixture.entries.push_back({name, content_of(name)});
  write_file(dir.file("x.tav"), fixture.bytes());
  std::vector<std::string> order = listed_names(dir.file("x.tav"));
  ASSERT_EQ(order.size(), 4u);
  ASSERT_TRUE(disk.fill_leaving(45056));  // two whole entries (5 pages each) and one page

  auto result = run_tav({"-C", disk.file(""), "-x", dir.file("x.tav")});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: could not write file in tav_test_callback()\n" + order[2] +
                            ": No space left on device\n");
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(read_file(disk.file(order[i])), content_of(order[i])) << order[i];
  ASSERT_TRUE(file_exists(disk.file(order[2])));
  std::string cut = read_file(disk.file(order[2]));
  EXPECT_LT(cut.size(), 20000u);
  EXPECT_EQ(cut, content_of(order[2]).substr(0, cut.size()));
  EXPECT_FALSE(file_exists(disk.file(order[3])));
}

// An archive whose product information block starts 8 bytes before a page
// boundary, with the page after it a hole: on a full tmpfs the first 8 bytes
// of the new block can be written and the rest cannot. The refresh must say
// that it failed; the bytes outside the block stay as they were.
TEST(Faults, RefreshThatFailsMidwaySaysSo) {
  TempDir dir;
  SmallDisk disk(dir);
  REQUIRE_SMALL_DISK(disk);
  constexpr uint32_t kBlockStart = 8192 - 8;
  FixtureArchive archive;
  archive.blocks = {tavtest::raw_block(kBlockStart - 24, 7, std::string(kBlockStart - 32, '\0')),
                    tavtest::raw_block(104, 1, std::string(96, '\0'))};
  archive.content_start = 12288;  // past a page of zeros after the product block
  archive.entries = {{"a", "hello", 0644}};
  std::string path = disk.file("x.tav");
  archive.write_sparse(path);  // pages of zeros are holes
  std::string before = read_file(path);
  ASSERT_EQ(before, archive.bytes());
  ASSERT_TRUE(disk.fill_leaving(0));

  auto result = run_tav({"-H", "new-channel", "-V", "2.0", "-i", path});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "Could not concat Product Information Block\n");
  std::string after = read_file(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, kBlockStart), before.substr(0, kBlockStart));
  EXPECT_EQ(after.substr(kBlockStart + 104), before.substr(kBlockStart + 104));
}

// Creation records each input's size before copying it. An input that turns
// out shorter than its recorded size fails the creation (the index would be
// wrong); one that holds more than its recorded size is stored with the
// recorded size only. Kernel files are such inputs: a sysfs attribute reports
// a whole page and holds a few bytes, a procfs file reports 0 and holds more.
// Names are stored relative: the runs start from the root folder.
TEST(Faults, CreationFromAnInputThatShrinksFails) {
  std::string input = tavtest::kernel_file_shorter_than_its_size();
  if (input.empty()) GTEST_SKIP() << tavtest::kNoShorterKernelFile;
  input = std::filesystem::path(input).relative_path().string();
  TempDir dir;
  auto result = run_tav({"-C", "/", "-H", "c", "-V", "1", "-c", dir.file("out.tav"), input});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: could not read file in tav_concat_file(): " + input + "\n");
  EXPECT_FALSE(file_exists(dir.file("out.tav")));
}

TEST(Faults, CreationFromAnInputThatGrowsKeepsTheRecordedSize) {
  TempDir dir;
  write_file(dir.file("after"), "tail");
  std::string after = std::filesystem::path(dir.file("after")).relative_path().string();
  auto result = run_tav({"-C", "/", "-H", "c", "-V", "1", "-c", dir.file("out.tav"),
                         "proc/self/status", after});
  ASSERT_EQ(result.status, 0) << result.err;
  auto listing = run_tav({"-t", dir.file("out.tav")});
  EXPECT_NE(listing.out.find("\n0\t0444\tproc/self/status\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("\n4\t0644\t" + after + "\n"), std::string::npos);
  // Nothing of the first input was stored, so the second's content is where
  // the contents begin, and the archive is exactly as long as its header says.
  std::string bytes = read_file(dir.file("out.tav"));
  EXPECT_EQ(bytes.substr(128, 4), "tail");
  EXPECT_EQ(tavtest::get_be64(bytes, 8), bytes.size());
}

}  // namespace

namespace {

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Runs every operation along its failure paths many times inside this process:
// each must release every descriptor it opened, whatever failed. (The sanitizer
// build checks the memory of the same paths for leaks.)
TEST(Faults, FailingOperationsLeaveNoDescriptorOpen) {
  TempDir dir;
  std::string missing = dir.file("missing/x.tav");
  write_file(dir.file("short"), "TAV1");
  FixtureArchive unsafe;
  unsafe.entries = {{"../escape", "x"}};
  write_file(dir.file("unsafe.tav"), unsafe.bytes());
  write_file(dir.file("signed.tav"), signed_fixture(100).bytes());
  std::string truncated = signed_fixture(5000).bytes();
  truncated.resize(truncated.size() - 10);
  write_file(dir.file("truncated.tav"), truncated);
  write_file(dir.file("bad.b64"), "@@@@");
  std::filesystem::create_directory(dir.file("adir"));
  // A folder is walked for its files; one holding a FIFO fails while walked.
  std::string fifo_folder = dir.file("fifo_folder");
  std::filesystem::create_directory(fifo_folder);
  ASSERT_EQ(mkfifo((fifo_folder + "/fifo").c_str(), 0644), 0);
  std::string out = dir.file("out");
  std::string b64 = dir.file("out.b64");
  std::vector<std::string> sources = {missing, dir.file("adir"), dir.file("short"),
                                      dir.file("truncated.tav"), dir.file("unsafe.tav")};
  char product_channel[] = "c";
  char product_version[] = "1";
  ProductInfo info{product_channel, product_version};
  char nickname[] = "nobody";
  char* nicknames[] = {nickname};

  // Extraction writes below the working directory: keep it in the scratch folder.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  testing::internal::CaptureStderr();
  int before = open_descriptors();
  for (int round = 0; round < 20; ++round) {
    for (const std::string& source : sources) {
      const char* path = source.c_str();
      TavArchivePtr archive;
      if (tav_open(path, &archive) == 0) {
        tav_enum_items(archive.get(), [](TavArchive*, const TavEntry*, void*) { return 0; }, nullptr);
      }
      // Some of these succeed on some of the sources (stripping an unsigned
      // archive, reading the product information of a truncated one); what
      // matters here is that none keeps a descriptor.
      tav_unpack(path);
      get_tav_file_info(path, nullptr, nullptr, nullptr, nullptr, nullptr);
      ProductInfoCopy read;
      read_product_info_block(path, &read);
      renew_product_info_block(path, &info);
      tav_strip_signatures(path, out.c_str());
      tav_export_signature(path, 3, b64.c_str());
      tav_insert_signature(path, 0, dir.file("bad.b64").c_str(), out.c_str());
      EXPECT_NE(tav_sign_into(dir.file("adir").c_str(), nicknames, 1, nullptr, nullptr, path,
                              out.c_str()),
                0);
      char* inputs[] = {const_cast<char*>(path)};
      EXPECT_NE(tav_build(missing.c_str(), 1, inputs, &info), 0);
      // A missing input, or a FIFO in a folder, fails after the output was created.
      if (source == missing) {
        EXPECT_NE(tav_build(out.c_str(), 1, inputs, &info), 0);
      }
      if (source == dir.file("adir")) {
        char* folders[] = {const_cast<char*>(fifo_folder.c_str())};
        EXPECT_NE(tav_build(out.c_str(), 1, folders, &info), 0);
      }
    }
    EXPECT_NE(renew_product_info_block(dir.file("signed.tav").c_str(), &info), 0);
    EXPECT_NE(tav_export_signature(dir.file("signed.tav").c_str(), 0, missing.c_str()), 0);
    EXPECT_NE(tav_insert_signature(dir.file("signed.tav").c_str(), 0, dir.file("bad.b64").c_str(),
                                   out.c_str()), 0);
  }
  int after = open_descriptors();
  testing::internal::GetCapturedStderr();
  std::filesystem::current_path(previous);
  EXPECT_EQ(after, before);
}

}  // namespace
