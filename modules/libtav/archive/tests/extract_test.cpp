// Extraction (-x): round trips of a real tree, the files and directories it
// makes, and hostile archives that must not write outside the folder.
#include <sys/stat.h>  // chmod, mkdir, stat, umask
#include <fcntl.h>     // AT_FDCWD, open
#include <unistd.h>    // symlink, chdir, truncate, pwrite

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "scoped_mount.h"
#include "tav_archive.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::FixtureEntry;
using tavtest::read_file;
using tavtest::run_program;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

mode_t mode_of(const std::string& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

tavtest::ToolResult extract(const TempDir& dir, const std::string& bytes) {
  write_file(dir.file("x.tav"), bytes);
  return run_tav({"-x", "x.tav"}, tavtest::in_dir(dir.path().string()));
}

// A copy of a real header tree with a mix of permission bits is created with
// tav -c, extracted elsewhere, and compared byte for byte and mode for mode.
TEST(Extract, RoundTripOfARealTree) {
  if (!std::filesystem::is_directory("/usr/include/linux")) GTEST_SKIP() << "no /usr/include/linux";
  TempDir dir;
  std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(run_program({"cp", "-r", "/usr/include/linux", src + "/linux"}).status, 0);
  ASSERT_EQ(run_program({"sh", "-c",
                         "cd '" + src + "' && find linux -type f -name 'a*' -exec chmod 0600 {} + "
                         "&& find linux -type f -name 'i*' -exec chmod 0755 {} + "
                         "&& find linux -type f -name 'n*' -exec chmod 0444 {} +"})
                .status,
            0);
  auto listing = run_program({"sh", "-c", "cd '" + src + "' && find linux -type f | sort"});
  ASSERT_EQ(listing.status, 0);
  std::vector<std::string> args{"-H", "c", "-V", "1", "-c", "../tree.tav"};
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) args.push_back(name);
  ASSERT_GT(args.size(), 100u);
  auto created = run_tav(args, tavtest::in_dir(src));
  ASSERT_EQ(created.status, 0) << created.err;

  std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  auto extracted = run_tav({"-C", out, "-x", dir.file("tree.tav")});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.out, "");
  EXPECT_EQ(extracted.err, "");
  auto diff = run_program({"diff", "-r", src, out});
  EXPECT_EQ(diff.status, 0) << diff.out;
  const std::string modes = "cd '%s' && find linux -type f -printf '%%m %%p\\n' | sort";
  char command[4096];
  snprintf(command, sizeof command, modes.c_str(), src.c_str());
  auto src_modes = run_program({"sh", "-c", command});
  snprintf(command, sizeof command, modes.c_str(), out.c_str());
  auto out_modes = run_program({"sh", "-c", command});
  EXPECT_EQ(out_modes.out, src_modes.out);
  EXPECT_NE(src_modes.out.find("600 "), std::string::npos);
}

TEST(Extract, FilesDirectoriesAndModes) {
  TempDir dir;
  mode_t mask = current_umask();
  ASSERT_EQ(mkdir(dir.file("d1").c_str(), 0700), 0);  // existing directory: no error
  write_file(dir.file("existing"), "a much longer old content");
  ASSERT_EQ(chmod(dir.file("existing").c_str(), 0600), 0);
  FixtureArchive fixture;
  fixture.product_info = {"c", "v"};
  fixture.entries = {{"d1/d2/f", "nested", 0640},
                     {"empty", "", 0644},
                     {"existing", "new", 0777},
                     {"back\\slash", "b", 0644},
                     {"special", "s", 07777},
                     {"./dot//twice", "t", 0644}};
  auto result = extract(dir, fixture.bytes());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir.file("d1/d2/f")), "nested");
  EXPECT_EQ(mode_of(dir.file("d1/d2/f")), 0640 & ~mask);
  EXPECT_EQ(mode_of(dir.file("d1/d2")), 0777 & ~mask);
  EXPECT_EQ(mode_of(dir.file("d1")), 0700u);
  EXPECT_EQ(read_file(dir.file("empty")), "");
  EXPECT_EQ(read_file(dir.file("existing")), "new");
  EXPECT_EQ(mode_of(dir.file("existing")), 0600u);  // an existing file keeps its mode
  EXPECT_EQ(read_file(dir.file("back\\slash")), "b");
  EXPECT_EQ(read_file(dir.file("dot/twice")), "t");
  // set-user-ID, set-group-ID and sticky bits are never given
  EXPECT_EQ(mode_of(dir.file("special")), 0777 & ~mask);
}

// More folders than the extraction keeps open at once, each visited twice in
// scattered order, and an entry whose folder is a file.
std::string folder_file(int folder, int round) {
  std::string name = "d";
  name += std::to_string(folder);
  name += "/sub/f";
  name += std::to_string(round);
  return name;
}

TEST(Extract, ManyFolders) {
  TempDir dir;
  FixtureArchive fixture;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 300; ++i)
      fixture.entries.push_back({folder_file(i, round), std::to_string(i * 10 + round)});
  auto result = extract(dir, fixture.bytes());
  EXPECT_EQ(result.status, 0) << result.err;
  for (int i = 0; i < 300; ++i)
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(read_file(dir.file(folder_file(i, round))), std::to_string(i * 10 + round));

  FixtureArchive under_a_file;
  under_a_file.entries = {{"d7/sub/f0/x", "x"}};
  result = extract(dir, under_a_file.bytes());
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "ERROR: could not create file in tav_test_callback()\n"
            "d7/sub/f0/x: Not a directory\n");
}

TEST(Extract, MakeParentDirsCreatesAndRestores) {
  TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  char path[] = "a/b//c.txt";
  make_parent_dirs(path);
  char no_slash[] = "plain";
  make_parent_dirs(no_slash);
  std::filesystem::current_path(previous);
  EXPECT_STREQ(path, "a/b//c.txt");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b")));
  EXPECT_FALSE(file_exists(dir.file("a/b/c.txt")));
  EXPECT_FALSE(file_exists(dir.file("plain")));
}

TEST(Extract, EmptyIndexWritesNothing) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.product_info = {"c", "v"};
  auto result = extract(dir, fixture.bytes());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Extract, SameNameTwiceKeepsTheLaterContent) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.entries = {{"a", "first"}, {"a", "second"}};
  EXPECT_EQ(extract(dir, fixture.bytes()).status, 0);
  EXPECT_EQ(read_file(dir.file("a")), "second");
}

// Hostile names are refused before anything is made for them. Entries that
// come before in enumeration order stay on disk; later ones are not written.
struct UnsafeCase {
  const char* label;
  std::string name;
};

void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.label; }

class UnsafeName : public ::testing::TestWithParam<UnsafeCase> {};

std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(UnsafeName, IsRefusedAndNothingLeavesTheFolder) {
  const UnsafeCase& c = GetParam();
  TempDir outside;
  TempDir dir;
  std::string work = dir.file("work");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  std::string name = c.name;
  size_t at = name.find("OUTSIDE");
  if (at != std::string::npos) name.replace(at, 7, outside.path().string());
  FixtureArchive fixture;
  // the empty name may not be the last entry of an index
  fixture.entries = {{name, "evil"}, {"b", "early"}};
  write_file(dir.file("x.tav"), fixture.bytes());
  auto result = run_tav({"-C", work, "-x", "../x.tav"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: unsafe entry name in tav_test_callback(): " + name + "\n");
  EXPECT_TRUE(folder_entries(outside.path().string()).empty());
  EXPECT_EQ(folder_entries(dir.path().string()), (std::vector<std::string>{"work", "x.tav"}));
  bool b_comes_first = name_bucket("b") < name_bucket(name.c_str());
  EXPECT_EQ(folder_entries(work),
            b_comes_first ? std::vector<std::string>{"b"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Extract, UnsafeName,
                         ::testing::Values(UnsafeCase{"empty", ""},
                                           UnsafeCase{"absolute", "OUTSIDE/evil"},
                                           UnsafeCase{"parent", "../evil"},
                                           UnsafeCase{"parent_inside", "d/../../evil"},
                                           UnsafeCase{"parent_last", "d/.."},
                                           UnsafeCase{"parent_alone", ".."}),
                         tavtest::CaseLabel());

// A symbolic link planted in the folder, at the final component or on the
// way, cannot redirect a write outside it.
TEST(Extract, PlantedLinksAreNotFollowed) {
  TempDir outside;
  write_file(outside.file("target"), "precious");
  TempDir dir;
  ASSERT_EQ(symlink(outside.file("target").c_str(), dir.file("x").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), dir.file("d").c_str()), 0);

  FixtureArchive final_link;
  final_link.entries = {{"x", "overwritten"}};
  auto result = extract(dir, final_link.bytes());
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "ERROR: could not create file in tav_test_callback()\n"
            "x: Too many levels of symbolic links\n");

  FixtureArchive middle_link;
  middle_link.entries = {{"d/new", "planted"}, {"d/target", "overwritten"}};
  result = extract(dir, middle_link.bytes());
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.err.find("ERROR: could not create file in tav_test_callback()\nd/"),
            std::string::npos)
      << result.err;

  EXPECT_EQ(read_file(outside.file("target")), "precious");
  EXPECT_FALSE(file_exists(outside.file("new")));
}

std::string with_entry_field(std::string bytes, size_t entry_pos, size_t field, uint32_t value) {
  std::string v;
  tavtest::put_be32(v, value);
  bytes.replace(entry_pos + 4 * field, 4, v);
  return bytes;
}

TEST(Extract, ContentPastTheEndFails) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.entries = {{"a", "hello"}};
  std::string bytes = fixture.bytes();
  size_t entry = tavtest::get_be32(bytes, 4) + 4;

  // length 100: the file gets the archive's bytes from the content to its end
  std::string truncated = with_entry_field(bytes, entry, 1, 100);
  auto result = extract(dir, truncated);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: entry runs past the end of the archive in tav_test_callback(): a\n");
  EXPECT_EQ(read_file(dir.file("a")), truncated.substr(tavtest::get_be32(bytes, entry)));

  // content beginning beyond the end: an empty file, a failure
  write_file(dir.file("a"), "old");
  result = extract(dir, with_entry_field(bytes, entry, 0, 5000));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir.file("a")), "");
}

TEST(Extract, UncreatableFileStopsTheExtraction) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);  // a directory where "a" goes
  FixtureArchive fixture;
  fixture.entries = {{"a", "x"}, {"b", "y"}, {"abc", "z"}};  // visited b, abc, a
  auto result = extract(dir, fixture.bytes());
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "ERROR: could not create file in tav_test_callback()\n"
            "a: Is a directory\n");
  EXPECT_EQ(read_file(dir.file("b")), "y");
  EXPECT_EQ(read_file(dir.file("abc")), "z");
}

TEST(Extract, FullDiskFails) {
  TempDir dir;
  std::string mount_point = dir.file("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  ScopedTmpfs mount(mount_point, "size=64k");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  FixtureArchive fixture;
  fixture.entries = {{"big", std::string(512 * 1024, 'b')}};
  write_file(dir.file("x.tav"), fixture.bytes());
  auto result = run_tav({"-C", mount_point, "-x", "../x.tav"});
  EXPECT_EQ(result.status, 255);
}

// ---- An archive that changes while it is extracted ----

// Extracts each entry in the working directory as tav_unpack does, after the
// change has been made to the archive file at the first entry's turn.
struct ChangeMidRun {
  std::function<void()> change;
  bool done = false;
};

int change_then_extract(TavArchive* archive, const TavEntry* entry, void* user) {
  auto* run = static_cast<ChangeMidRun*>(user);
  if (!run->done) {
    run->done = true;
    run->change();
  }
  return tav_test_callback(archive, entry, nullptr);
}

// Works in dir for the life of the object, then returns.
class InDir {
 public:
  explicit InDir(const TempDir& dir) : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
  }
  ~InDir() {
    EXPECT_EQ(fchdir(previous_), 0);
    close(previous_);
  }

 private:
  int previous_;
};

TEST(Extract, ArchiveCutShortMidRunFails) {
  TempDir dir;
  FixtureArchive fixture;
  // b's content comes first in the file, and b is extracted first.
  fixture.entries = {{"b", tavtest::byte_pattern(100, 2)}, {"a", tavtest::byte_pattern(300000, 1)}};
  std::string bytes = fixture.bytes();
  std::string path = dir.file("x.tav");
  write_file(path, bytes);
  TavArchive* archive = nullptr;
  ASSERT_EQ(tav_open(path.c_str(), &archive), 0);
  ChangeMidRun run{[&] { ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0); }};
  testing::internal::CaptureStderr();
  int result;
  {
    InDir in(dir);
    result = tav_enum_items(archive, change_then_extract, &run);
  }
  int unchanged = tav_check_unchanged(archive);
  std::string err = testing::internal::GetCapturedStderr();
  tav_dispose(archive);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(unchanged, -1);
  EXPECT_EQ(err, "ERROR: TAV file was cut short while it was read\n");
  EXPECT_EQ(read_file(dir.file("b")), tavtest::byte_pattern(100, 2));
  EXPECT_LT(read_file(dir.file("a")).size(), 300000u);
}

// Bytes rewritten in place leave the length as it was: the modification time
// tells. The archive is dated in the past first, so that the rewrite moves it
// whatever the clock's granularity.
TEST(Extract, ArchiveRewrittenMidRunFails) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.entries = {{"b", tavtest::byte_pattern(100, 2)}, {"a", tavtest::byte_pattern(3000, 1)}};
  std::string path = dir.file("x.tav");
  write_file(path, fixture.bytes());
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
  TavArchive* archive = nullptr;
  ASSERT_EQ(tav_open(path.c_str(), &archive), 0);
  ChangeMidRun run{[&] {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "zz", 2, 200), 2);
    close(fd);
  }};
  testing::internal::CaptureStderr();
  int result;
  {
    InDir in(dir);
    result = tav_enum_items(archive, change_then_extract, &run);
  }
  int unchanged = tav_check_unchanged(archive);
  std::string err = testing::internal::GetCapturedStderr();
  tav_dispose(archive);
  EXPECT_EQ(result, 0);  // each entry alone was read whole
  EXPECT_EQ(unchanged, -1);
  EXPECT_EQ(err, "ERROR: TAV file changed while it was read\n");
}

}  // namespace
