// Archive creation (-c): byte-exact archives, the index buffer's growth, and
// the failures that must leave no output behind.
#include <sys/stat.h>  // chmod, mkdir, mkfifo
#include <unistd.h>    // link

#include <gtest/gtest.h>

#include <cstdlib>

#include "scoped_mount.h"
#include "tav_archive.h"
#include "tav_resources.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::put_be32;
using tavtest::put_be64;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

void write_with_mode(const std::string& path, const std::string& bytes, mode_t mode) {
  write_file(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The header and product information block that every created archive starts
// with, for index offset and archive size.
std::string created_head(uint32_t index_offset, uint64_t archive_size, const std::string& channel,
                         const std::string& version) {
  std::string head = "TAV1";
  put_be32(head, index_offset);
  put_be64(head, archive_size);
  put_be32(head, 0);  // signature count
  put_be32(head, 1);  // additional-block count
  put_be32(head, 104);
  put_be32(head, 1);
  head += channel + '\0' + version + '\0';
  head.resize(128, '\0');
  return head;
}

void put_entry(std::string& out, uint32_t offset, uint32_t length, uint32_t flags,
               const std::string& name) {
  put_be32(out, offset);
  put_be32(out, length);
  put_be32(out, flags);
  out += name;
  out.push_back('\0');
}

TEST(Create, OneFileInADirectoryIsTheDocumentedArchive) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("docs").c_str(), 0755), 0);
  write_with_mode(dir.file("docs/a.txt"), "hello", 0644);
  auto result = run_tav({"-H", "beta", "-V", "1.0", "-c", "out.tav", "docs/a.txt"},
                        tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  std::string expected = created_head(133, 160, "beta", "1.0");
  expected += "hello";
  put_be32(expected, 23);
  put_entry(expected, 128, 5, 0644, "docs/a.txt");
  ASSERT_EQ(expected.size(), 160u);
  EXPECT_EQ(read_file(dir.file("out.tav")), expected);
}

TEST(Create, SingleFileAndEmptyArchivesAreExact) {
  TempDir dir;
  write_with_mode(dir.file("a.txt"), "hello", 0644);
  auto options = tavtest::in_dir(dir.path().string());

  ASSERT_EQ(run_tav({"-H", "ch", "-V", "2", "-c", "one.tav", "a.txt"}, options).status, 0);
  std::string one = created_head(133, 155, "ch", "2");
  one += "hello";
  put_be32(one, 18);
  put_entry(one, 128, 5, 0644, "a.txt");
  EXPECT_EQ(read_file(dir.file("one.tav")), one);

  ASSERT_EQ(run_tav({"-H", "ch", "-V", "2", "-c", "empty.tav"}, options).status, 0);
  std::string empty = created_head(128, 132, "ch", "2");
  put_be32(empty, 0);
  EXPECT_EQ(read_file(dir.file("empty.tav")), empty);
}

// Many files, a repeated path, a nested path, an empty file and odd modes,
// against the test suite's own writer of the format.
TEST(Create, MatchesAnIndependentWriter) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  tavtest::FixtureArchive fixture;
  fixture.product_info = {std::string(63, 'c'), std::string(31, 'v')};
  std::vector<std::string> args{"-H", std::string(63, 'c'), "-V", std::string(31, 'v'), "-c",
                                "out.tav"};
  struct Input {
    std::string name;
    std::string content;
    mode_t mode;
  };
  std::vector<Input> inputs{{"sub/x.bin", std::string(10000, '\x7f'), 0755},
                            {"empty", "", 0600},
                            {"sub/x.bin", std::string(10000, '\x7f'), 0755},
                            {"back\\slash", "z", 0444},
                            {"setuid", "s", 04755}};
  for (const Input& in : inputs) {
    write_with_mode(dir.file(in.name), in.content, in.mode);
    args.push_back(in.name);
    fixture.entries.push_back({in.name, in.content, static_cast<uint32_t>(in.mode & 0777)});
  }
  auto result = run_tav(args, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("out.tav")), fixture.bytes());
}

// Each case must fail with the message and leave no output file, even where
// one existed before the command.
struct FailureCase {
  const char* label;
  std::vector<std::string> args;  // after -c out.tav
  std::string channel;
  std::string version;
  std::string err;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class CreateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CreateFailure, PrintsMessageAndLeavesNoOutput) {
  const FailureCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("a.txt"), "hello");
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  write_file(dir.file("out.tav"), "an older file of that name");
  std::vector<std::string> args{"-H", c.channel, "-V", c.version, "-c", "out.tav"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // A FIFO nobody writes to would block a read forever.
  auto result = tavtest::run_tav_within(30, args, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
  EXPECT_FALSE(file_exists(dir.file("out.tav")));
}

INSTANTIATE_TEST_SUITE_P(
    Create, CreateFailure,
    ::testing::Values(
        FailureCase{"missing_input", {"a.txt", "nope"}, "c", "1", "ERROR: file not found: nope\n"},
        FailureCase{"directory_input", {"a.txt", "folder"}, "c", "1",
                    "ERROR: not a regular file: folder\n"},
        FailureCase{"fifo_input", {"a.txt", "fifo"}, "c", "1", "ERROR: not a regular file: fifo\n"},
        FailureCase{"device_input", {"a.txt", "/dev/zero"}, "c", "1",
                    "ERROR: not a regular file: /dev/zero\n"},
        // sysfs reports 4096 bytes for a file that reads much shorter: the
        // content ends before the recorded length, as with a file that shrinks.
        FailureCase{"input_shorter_than_its_size",
                    {"/sys/kernel/mm/transparent_hugepage/enabled"}, "c", "1",
                    "ERROR: could not read file in tav_concat_file(): "
                    "/sys/kernel/mm/transparent_hugepage/enabled\n"},
        FailureCase{"channel_too_long", {"a.txt"}, std::string(64, 'c'), "1",
                    "ERROR: TAV channel ID is longer than 63 bytes\n"},
        FailureCase{"version_too_long", {"a.txt"}, "c", std::string(32, 'v'),
                    "ERROR: Version is longer than 31 bytes\n"}));

TEST(Create, UnwritableOutputLeavesExistingPathAlone) {
  TempDir dir;
  write_file(dir.file("a.txt"), "hello");
  ASSERT_EQ(mkdir(dir.file("out.tav").c_str(), 0755), 0);
  auto result = run_tav({"-H", "c", "-V", "1", "-c", "out.tav", "a.txt"},
                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: could not create target file: out.tav\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("out.tav")));
}

TEST(Create, FullDiskLeavesNoOutput) {
  TempDir dir;
  std::string mount_point = dir.file("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  ScopedTmpfs mount(mount_point, "size=64k");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  // Larger than the output's stream buffer: the failure shows in a write,
  // not only at the close.
  write_file(dir.file("big"), std::string(2 * 1024 * 1024, 'b'));
  auto result = run_tav({"-H", "c", "-V", "1", "-c", "small/out.tav", "big"},
                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "ERROR: could not write target file in tav_build()\n"
            "small/out.tav: No space left on device\n");
  EXPECT_FALSE(file_exists(mount_point + "/out.tav"));
}

// The output named again among the inputs, by the same or another name, is
// refused before the output is touched.
TEST(Create, OutputThatIsAlsoAnInputIsRefused) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  write_file(dir.file("a.txt"), "hello");
  write_file(dir.file("out.tav"), "the previous archive");
  ASSERT_EQ(link(dir.file("out.tav").c_str(), dir.file("alias").c_str()), 0);
  for (const char* input : {"out.tav", "./alias"}) {
    auto result = run_tav({"-H", "c", "-V", "1", "-c", "out.tav", "a.txt", input}, options);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, std::string("ERROR: the target file is also an input: ") + input + "\n");
    EXPECT_EQ(read_file(dir.file("out.tav")), "the previous archive");
  }
}

// The index buffer grows to the next multiple of 4096 strictly above the bytes
// needed, only when an entry does not fit.
TEST(Create, IndexBufferGrowsInWholeBlocks) {
  TempDir dir;
  std::string short_name = dir.file("f");
  write_file(short_name, "");
  // The same file under a name padded with slashes so that its entry is
  // exactly what the short entry leaves of the first block.
  size_t short_entry = 13 + short_name.size();
  size_t long_length = 4096 - short_entry - 13;
  std::string base = dir.path().string();
  std::string long_name = base + std::string(long_length - base.size() - 1, '/') + "f";
  ASSERT_EQ(long_name.size(), long_length);

  FilePtr out(tmpfile());
  ASSERT_TRUE(out);
  TavIndexBuilder builder{nullptr, 0, 0, 128};
  ASSERT_EQ(tav_concat_file(out.get(), &builder, short_name.c_str()), 0);
  EXPECT_EQ(builder.allocated, 4096u);
  ASSERT_EQ(tav_concat_file(out.get(), &builder, long_name.c_str()), 0);
  EXPECT_EQ(builder.used, 4096u);
  EXPECT_EQ(builder.allocated, 4096u);  // fits exactly: no growth
  ASSERT_EQ(tav_concat_file(out.get(), &builder, short_name.c_str()), 0);
  EXPECT_EQ(builder.allocated, 8192u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(tav_concat_file(out.get(), &builder, long_name.c_str()), 0);
    EXPECT_EQ(builder.allocated % 4096, 0u);
    EXPECT_GE(builder.allocated, builder.used);
    EXPECT_LE(builder.allocated - builder.used, 4096u);
  }
  free(builder.data);
}

}  // namespace
