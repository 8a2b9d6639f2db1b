// Archive creation (-c): byte-exact archives, an index across the 4096-byte
// steps of its buffer, and the failures that must leave no output behind.
#include <sys/stat.h>  // chmod, mkdir, mkfifo
#include <unistd.h>    // link, symlink, unlink

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_mount.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::get_be32;
using tavtest::get_be64;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

void write_with_mode(const std::string& path, const std::string& bytes, mode_t mode) {
  write_file(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A file named with its folder is stored under that relative name: header and
// product information block (128 bytes), its content at 128, the index at 133,
// 160 bytes in all.
TEST(Create, OneFileInADirectoryGivesThe160ByteArchive) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("docs").c_str(), 0755), 0);
  write_with_mode(dir.file("docs/a.txt"), "hello", 0644);
  auto result = run_tav({"-H", "beta", "-V", "1.0", "-c", "out.tav", "docs/a.txt"},
                        tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  FixtureArchive expected;
  expected.product_info = {{"beta", "1.0"}};
  expected.entries = {{"docs/a.txt", "hello", 0644}};
  std::string bytes = read_file(dir.file("out.tav"));
  EXPECT_EQ(bytes, expected.bytes());
  ASSERT_EQ(bytes.size(), 160u);
  EXPECT_EQ(get_be32(bytes, 4), 133u);    // index offset
  EXPECT_EQ(get_be64(bytes, 8), 160u);    // archive size
  EXPECT_EQ(get_be32(bytes, 133), 23u);   // index size
  EXPECT_EQ(get_be32(bytes, 137), 128u);  // content offset
}

TEST(Create, SingleFileAndEmptyArchivesAreExact) {
  TempDir dir;
  write_with_mode(dir.file("a.txt"), "hello", 0644);
  auto options = tavtest::in_dir(dir.path().string());

  ASSERT_EQ(run_tav({"-H", "ch", "-V", "2", "-c", "one.tav", "a.txt"}, options).status, 0);
  FixtureArchive one;
  one.product_info = {{"ch", "2"}};
  one.entries = {{"a.txt", "hello", 0644}};
  std::string one_bytes = read_file(dir.file("one.tav"));
  EXPECT_EQ(one_bytes, one.bytes());
  EXPECT_EQ(one_bytes.size(), 155u);
  EXPECT_EQ(get_be32(one_bytes, 4), 133u);

  ASSERT_EQ(run_tav({"-H", "ch", "-V", "2", "-c", "empty.tav"}, options).status, 0);
  FixtureArchive empty;
  empty.product_info = {{"ch", "2"}};
  std::string empty_bytes = read_file(dir.file("empty.tav"));
  EXPECT_EQ(empty_bytes, empty.bytes());
  EXPECT_EQ(empty_bytes.size(), 132u);
  EXPECT_EQ(get_be32(empty_bytes, 4), 128u);
  EXPECT_EQ(get_be32(empty_bytes, 128), 0u);  // index size
}

// Many files, a nested path, an empty file and odd modes, against the test
// suite's own writer of the format.
TEST(Create, MatchesAnIndependentWriter) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  FixtureArchive fixture;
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
                            {"sub/y.bin", std::string(10000, '\x6f'), 0755},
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

// Large inputs are moved by the kernel; where it refuses (the output on
// another file system, a tmpfs mounted in the scratch folder) by read and
// write. Small inputs between them go through the output stream. Both ways
// give the independent writer's bytes.
TEST(Create, LargeInputsOnTheSameAndOnAnotherFileSystem) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  tavtest::FixtureArchive fixture;
  fixture.product_info = {{"big", "3"}};
  std::vector<std::string> names{"large.bin", "small", "exactly64k", "later.bin"};
  write_with_mode(dir.file("large.bin"), tavtest::byte_pattern(300 * 1024 + 7, 5), 0640);
  write_with_mode(dir.file("later.bin"), tavtest::byte_pattern(200 * 1024 + 3, 7), 0644);
  write_with_mode(dir.file("small"), "tiny", 0644);
  write_with_mode(dir.file("exactly64k"), tavtest::byte_pattern(64 * 1024, 6), 0600);
  for (const std::string& name : names) {
    struct stat st;
    ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
    fixture.entries.push_back({name, read_file(dir.file(name)), st.st_mode & 0777u});
  }
  ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
  ScopedTmpfs mount(dir.file("other"), "size=8m");
  std::vector<std::string> outputs{"out.tav"};
  if (mount.ok()) outputs.push_back("other/out.tav");
  for (const std::string& output : outputs) {
    std::vector<std::string> args{"-H", "big", "-V", "3", "-c", output};
    args.insert(args.end(), names.begin(), names.end());
    auto result = run_tav(args, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_TRUE(read_file(dir.file(output)) == fixture.bytes()) << output;
  }
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here: only one file system tried";
}

// Each case must fail with the message and leave whatever was at the output
// path as it was: here an older file, which must keep its bytes.
struct FailureCase {
  const char* label;
  // after -c out.tav; "{shorter}", here and in err, stands for a link to a
  // kernel file that reads shorter than its size
  std::vector<std::string> args;
  std::string channel;
  std::string version;
  std::string err;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class CreateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CreateFailure, PrintsMessageAndKeepsThePreviousOutput) {
  const FailureCase& c = GetParam();
  std::string shorter = tavtest::kernel_file_shorter_than_its_size();
  TempDir dir;
  // "{dir}" stands for the scratch folder's absolute path.
  auto expand = [&dir](std::string text) {
    if (size_t at = text.find("{dir}"); at != std::string::npos)
      text.replace(at, 5, dir.path().string());
    size_t at = text.find("{shorter}");
    return at == std::string::npos ? text : text.replace(at, 9, "shorter");
  };
  if (shorter.empty() && c.err.find("{shorter}") != std::string::npos)
    GTEST_SKIP() << tavtest::kNoShorterKernelFile;
  // Operands are opened as named, links included; their names are stored
  // relative, as every name must be.
  if (!shorter.empty()) {
    ASSERT_EQ(symlink(shorter.c_str(), dir.file("shorter").c_str()), 0);
  }
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero").c_str()), 0);
  write_file(dir.file("a.txt"), "hello");
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  std::vector<std::string> args{"-H", c.channel, "-V", c.version, "-c", "out.tav"};
  for (const std::string& arg : c.args) args.push_back(expand(arg));
  // Every input is looked up before any content is copied, with or without a
  // previous output.
  for (bool previous : {true, false}) {
    SCOPED_TRACE(previous ? "previous output" : "no previous output");
    if (previous) write_file(dir.file("out.tav"), "an older file of that name");
    // A FIFO nobody writes to would block a read forever.
    auto result = tavtest::run_tav_within(30, args, tavtest::in_dir(dir.path().string()));
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expand(c.err));
    if (previous) {
      EXPECT_EQ(read_file(dir.file("out.tav")), "an older file of that name");
      ASSERT_EQ(unlink(dir.file("out.tav").c_str()), 0);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.tav")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Create, CreateFailure,
    ::testing::Values(
        FailureCase{"missing_input", {"a.txt", "nope"}, "c", "1", "ERROR: file not found: nope\n"},
        // A folder is walked, in bytewise order of the names in it.
        FailureCase{"fifo_in_a_folder", {"a.txt", "."}, "c", "1",
                    "ERROR: not a regular file: fifo\n"},
        FailureCase{"fifo_input", {"a.txt", "fifo"}, "c", "1", "ERROR: not a regular file: fifo\n"},
        FailureCase{"device_input", {"a.txt", "zero"}, "c", "1",
                    "ERROR: not a regular file: zero\n"},
        // The content ends before the recorded length, as with a file that
        // shrinks between its size being taken and its copy.
        FailureCase{"input_shorter_than_its_size", {"{shorter}"}, "c", "1",
                    "ERROR: could not read file in tav_concat_file(): {shorter}\n"},
        // Names that extraction refuses are refused before anything is
        // written, whether the file exists or not.
        FailureCase{"absolute_name", {"a.txt", "/abs/path"}, "c", "1",
                    "ERROR: cannot store the name /abs/path: an entry name may not be absolute "
                    "or contain '..'; use -C to set the folder names start from\n"},
        FailureCase{"absolute_name_of_a_file_that_exists", {"{dir}/a.txt"}, "c", "1",
                    "ERROR: cannot store the name {dir}/a.txt: an entry name may not be "
                    "absolute or contain '..'; use -C to set the folder names start from\n"},
        FailureCase{"parent_name", {"a.txt", "../x"}, "c", "1",
                    "ERROR: cannot store the name ../x: an entry name may not be absolute or "
                    "contain '..'; use -C to set the folder names start from\n"},
        FailureCase{"parent_inside_a_name", {"folder/../a.txt"}, "c", "1",
                    "ERROR: cannot store the name folder/../a.txt: an entry name may not be "
                    "absolute or contain '..'; use -C to set the folder names start from\n"},
        FailureCase{"parent_folder", {"folder/.."}, "c", "1",
                    "ERROR: cannot store the name folder/..: an entry name may not be absolute "
                    "or contain '..'; use -C to set the folder names start from\n"},
        FailureCase{"channel_too_long", {"a.txt"}, std::string(64, 'c'), "1",
                    "ERROR: TAV channel ID is longer than 63 bytes\n"},
        FailureCase{"version_too_long", {"a.txt"}, "c", std::string(32, 'v'),
                    "ERROR: Version is longer than 31 bytes\n"}),
    tavtest::CaseLabel());

TEST(Create, UnwritableOutputLeavesExistingPathAlone) {
  TempDir dir;
  write_file(dir.file("a.txt"), "hello");
  ASSERT_EQ(mkdir(dir.file("out.tav").c_str(), 0755), 0);
  auto result = run_tav({"-H", "c", "-V", "1", "-c", "out.tav", "a.txt"},
                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: could not create target file: out.tav: Is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("out.tav")));
}

// A full disk is a row of the full-disk writers' table
// (tool/tests/faults_test.cpp).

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

// The index is built in a buffer that grows in 4096-byte steps. Entries that
// end one byte before, exactly at and one byte after the first 4096 bytes of
// the index, each followed by more entries that take it across later
// boundaries, must all be written whole and in order.
TEST(Create, IndexAcrossBufferBoundariesIsExact) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  write_with_mode(dir.file("f"), "x", 0644);
  write_with_mode(dir.file("g"), "x", 0644);
  // A file d<folder>/f under a name of any length: slashes before "f", which
  // extraction drops, so that no two names land on one path.
  auto name_of_length = [&dir](size_t length, int folder) {
    std::string name(1, 'd');
    name += std::to_string(folder);
    std::filesystem::create_directories(dir.file(name));
    write_with_mode(dir.file(name + "/f"), "x", 0644);
    name.resize(length, '/');
    name.back() = 'f';
    return name;
  };
  const size_t short_entry = 13 + 1;  // offset, length, flags, "f", NUL
  for (size_t index_bytes : {4095u, 4096u, 4097u}) {
    SCOPED_TRACE(index_bytes);
    std::vector<std::string> names{"f", name_of_length(index_bytes - short_entry - 13, 0), "g"};
    for (int i = 0; i < 5; ++i)
      names.push_back(name_of_length(3000 + 7 * static_cast<size_t>(i), i + 1));
    std::vector<std::string> args{"-H", "c", "-V", "1", "-c", "out.tav"};
    FixtureArchive expected;
    expected.product_info = {{"c", "1"}};
    for (const std::string& name : names) {
      args.push_back(name);
      expected.entries.push_back({name, "x", 0644});
    }
    auto result = run_tav(args, options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::string bytes = read_file(dir.file("out.tav"));
    EXPECT_EQ(bytes, expected.bytes());
    // The first two entries take exactly index_bytes: the long name ends
    // there and the third entry, "g", begins.
    size_t index_offset = get_be32(bytes, 4);
    ASSERT_GE(bytes.size(), index_offset + 4 + index_bytes + 14);
    EXPECT_EQ(bytes.substr(index_offset + 4 + index_bytes - 2, 2), std::string("f\0", 2));
    EXPECT_EQ(bytes.substr(index_offset + 4 + index_bytes + 12, 2), std::string("g\0", 2));
  }
}

}  // namespace
