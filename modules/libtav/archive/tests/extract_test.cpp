// Extraction (-x): round trips of a real tree, the files and directories it
// makes, and hostile archives that must not write outside the folder.
#include <fcntl.h>           // AT_FDCWD, open
#include <sys/socket.h>     // socket, bind
#include <sys/stat.h>       // chmod, mkdir, mkfifo, mknod, stat, umask
#include <sys/sysmacros.h>  // makedev
#include <sys/un.h>         // sockaddr_un
#include <unistd.h>         // chown, chdir, link, pwrite, symlink, truncate

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "archive_internal.h"
#include "diagnostics.h"
#include "messages_to_stderr.h"
#include "scoped_mount.h"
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

// A tree of 150 files in nested folders, of sizes from empty to several
// blocks and every byte value, made here so the test needs nothing of the host.
void make_tree(const std::string& root) {
  for (int i = 0; i < 150; ++i) {
    std::string folder = root + "/d" + std::to_string(i % 7);
    if (i % 3 == 0) folder += "/sub" + std::to_string(i % 4);
    std::filesystem::create_directories(folder);
    const char first = "ainx"[i % 4];
    std::string content;
    for (int k = 0; k < (i * 997) % 70000; ++k) content += static_cast<char>((k * 31 + i) & 0xff);
    write_file(folder + "/" + first + std::to_string(i) + ".h", content);
  }
}

// A tree with a mix of permission bits is created with tav -c, extracted
// elsewhere, and compared byte for byte and mode for mode.
TEST(Extract, RoundTripOfATree) {
  TempDir dir;
  std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  make_tree(src + "/linux");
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
  // Four threads, each owning whole folders, make the same tree.
  std::string out4 = dir.file("out4");
  ASSERT_EQ(mkdir(out4.c_str(), 0755), 0);
  auto extracted4 = run_tav({"-C", out4, "--jobs", "4", "-x", dir.file("tree.tav")});
  EXPECT_EQ(extracted4.status, 0) << extracted4.err;
  EXPECT_EQ(extracted4.err, "");
  auto diff4 = run_program({"diff", "-r", src, out4});
  EXPECT_EQ(diff4.status, 0) << diff4.out;
  const std::string modes = "cd '%s' && find linux -type f -printf '%%m %%p\\n' | sort";
  char command[4096];
  snprintf(command, sizeof command, modes.c_str(), src.c_str());
  auto src_modes = run_program({"sh", "-c", command});
  snprintf(command, sizeof command, modes.c_str(), out.c_str());
  auto out_modes = run_program({"sh", "-c", command});
  EXPECT_EQ(out_modes.out, src_modes.out);
  snprintf(command, sizeof command, modes.c_str(), out4.c_str());
  EXPECT_EQ(run_program({"sh", "-c", command}).out, src_modes.out);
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
  EXPECT_EQ(mode_of(dir.file("existing")), 0777 & ~mask);  // the entry's mode, not the old file's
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

// The folders kept open must leave room for the rest: the same 300 folders
// under a low descriptor limit, and under one that leaves only a handful free
// beside the standard streams.
TEST(Extract, ManyFoldersUnderALowDescriptorLimit) {
  TempDir dir;
  FixtureArchive fixture;
  for (int i = 0; i < 300; ++i) fixture.entries.push_back({folder_file(i, 0), std::to_string(i)});
  write_file(dir.file("x.tav"), fixture.bytes());
  for (int limit : {64, 8}) {
    std::string out = dir.file("out" + std::to_string(limit));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // The limit is set in the child shell, which then becomes tav.
    auto result = run_program({"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                               tavtest::tav_binary(), "-C", out, "-x", dir.file("x.tav")});
    EXPECT_EQ(result.status, 0) << "limit " << limit;
    EXPECT_EQ(result.err, "") << "limit " << limit;
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(read_file(out + "/" + folder_file(i, 0)), std::to_string(i)) << "limit " << limit;
  }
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
                                           UnsafeCase{"parent_alone", ".."},
                                           // one byte longer than any path the system takes
                                           UnsafeCase{"longer_than_a_path", [] {
                                             std::string name;
                                             for (int i = 0; i < 2048; ++i) name += "a/";
                                             return name;
                                           }()}),
                         tavtest::CaseLabel());

// The longest name the system can take as a path is extracted like any other.
TEST(Extract, NameOfTheLongestPathIsExtracted) {
  TempDir dir;
  std::string component(254, 'd');
  std::string name;
  for (int i = 0; i < 16; ++i) name += component + "/";
  name += std::string(4095 - name.size(), 'f');
  ASSERT_EQ(name.size(), 4095u);
  FixtureArchive fixture;
  fixture.entries = {{name, "deep"}};
  auto result = extract(dir, fixture.bytes());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Relative to the folder the name is short enough to open.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string content = read_file(name);
  std::filesystem::current_path(previous);
  EXPECT_EQ(content, "deep");
  // The absolute paths below are too long for a recursive removal by path.
  ASSERT_EQ(run_program({"rm", "-rf", dir.file(component)}).status, 0);
}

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

// Whatever is at an entry's path is replaced by a new file of the entry and
// never opened: it cannot block the extraction, carry the content to a file
// elsewhere, keep another owner or choose the new file's mode: the new file
// gets the entry's mode less the umask, as a plain create gives it.
struct PlantedCase {
  const char* label;
  // Plants something at path; outside is a file beyond the folder. Returns
  // an empty string, or why this cannot be planted here (the test skips).
  std::function<std::string(const std::string& path, const std::string& outside)> plant;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.label; }

class PlantedAtTheEntryPath : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedAtTheEntryPath, IsReplacedNeverWrittenThrough) {
  const PlantedCase& c = GetParam();
  TempDir outside;
  write_file(outside.file("target"), "precious");
  ASSERT_EQ(chmod(outside.file("target").c_str(), 0604), 0);
  TempDir dir;
  std::string why = c.plant(dir.file("x"), outside.file("target"));
  if (!why.empty()) GTEST_SKIP() << why;
  FixtureArchive fixture;
  fixture.entries = {{"x", "new content", 0600}};
  write_file(dir.file("x.tav"), fixture.bytes());

  auto result = tavtest::run_tav_within(30, {"-x", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  struct stat status;
  ASSERT_EQ(lstat(dir.file("x").c_str(), &status), 0);
  ASSERT_TRUE(S_ISREG(status.st_mode));  // reading a FIFO left there would block
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(status.st_uid, geteuid());
  EXPECT_EQ(status.st_mode & 07777, 0600 & ~current_umask());
  EXPECT_EQ(read_file(dir.file("x")), "new content");
  EXPECT_EQ(read_file(outside.file("target")), "precious");
  EXPECT_EQ(mode_of(outside.file("target")), 0604u);
}

std::string needs_root(int result) {
  if (result == 0) return "";
  return geteuid() == 0 ? std::string("planting failed: ") + strerror(errno) : "needs root";
}

INSTANTIATE_TEST_SUITE_P(
    Extract, PlantedAtTheEntryPath,
    ::testing::Values(
        PlantedCase{"hard_link_to_a_file_outside",
                    [](const std::string& path, const std::string& outside) {
                      return link(outside.c_str(), path.c_str()) == 0 ? "" : strerror(errno);
                    }},
        PlantedCase{"another_users_file",
                    [](const std::string& path, const std::string&) {
                      // Pre-created open to everyone, as a secret's name in a shared folder.
                      write_file(path, "theirs, and longer than the new content");
                      chmod(path.c_str(), 0666);
                      return needs_root(chown(path.c_str(), 12345, 12345));
                    }},
        PlantedCase{"fifo",
                    [](const std::string& path, const std::string&) {
                      return mkfifo(path.c_str(), 0600) == 0 ? "" : strerror(errno);
                    }},
        PlantedCase{"socket",
                    [](const std::string& path, const std::string&) -> std::string {
                      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                      sockaddr_un address{};
                      address.sun_family = AF_UNIX;
                      if (fd < 0 || path.size() >= sizeof address.sun_path) return "no socket";
                      strcpy(address.sun_path, path.c_str());
                      int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                      close(fd);
                      return bound == 0 ? "" : strerror(errno);
                    }},
        PlantedCase{"character_device",
                    [](const std::string& path, const std::string&) {
                      return needs_root(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)));
                    }},
        PlantedCase{"own_file_open_to_everyone",
                    [](const std::string& path, const std::string&) {
                      write_file(path, "old");
                      return chmod(path.c_str(), 0666) == 0 ? "" : strerror(errno);
                    }}),
    tavtest::CaseLabel());

// A new release extracted over an old one: every file takes the mode its new
// entry gives, whatever the old file had, and the umask limits it as it limits
// a plain create.
TEST(Extract, OverAnOldReleaseTakesTheNewModes) {
  TempDir dir;
  FixtureArchive old_release;
  old_release.entries = {{"bin/app", "old app", 0644}, {"etc/conf", "old conf", 0755}};
  ASSERT_EQ(extract(dir, old_release.bytes()).status, 0);
  ASSERT_EQ(mode_of(dir.file("bin/app")), 0644 & ~current_umask());

  FixtureArchive new_release;
  new_release.entries = {{"bin/app", "new app", 0755}, {"etc/conf", "new conf", 0640}};
  mode_t saved_mask = umask(027);
  auto result = extract(dir, new_release.bytes());
  umask(saved_mask);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir.file("bin/app")), "new app");
  EXPECT_EQ(mode_of(dir.file("bin/app")), 0750u);
  EXPECT_EQ(read_file(dir.file("etc/conf")), "new conf");
  EXPECT_EQ(mode_of(dir.file("etc/conf")), 0640u);
}

// A FIFO where a folder of the name should be is not opened either.
TEST(Extract, FifoOnThePathFailsWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("p").c_str(), 0600), 0);
  FixtureArchive fixture;
  fixture.entries = {{"p/x", "x"}};
  write_file(dir.file("x.tav"), fixture.bytes());
  auto result = tavtest::run_tav_within(30, {"-x", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "ERROR: could not create file in tav_test_callback()\n"
            "p/x: Not a directory\n");
}

// A content that runs past the index (or the end of the archive) lies outside
// the content area: the archive is refused before any file is written, and a
// file that was there keeps its bytes.
TEST(Extract, ContentPastTheIndexIsRefused) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.entries = {{"a", "hello"}};
  std::string bytes = fixture.bytes();
  using Field = tavtest::FieldPatcher::EntryField;
  const std::string refusal =
      "ERROR: entry a lies outside the content area\n"
      "ERROR: not a TAV archive, or its index is damaged: x.tav\n";

  auto result = extract(dir, tavtest::patch(bytes).first_entry(Field::length, 100));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, refusal);
  EXPECT_FALSE(tavtest::file_exists(dir.file("a")));

  write_file(dir.file("a"), "old");
  result = extract(dir, tavtest::patch(bytes).first_entry(Field::offset, 5000));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, refusal);
  EXPECT_EQ(read_file(dir.file("a")), "old");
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
  EXPECT_EQ(result.err,
            "ERROR: could not write file in tav_test_callback()\n"
            "big: No space left on device\n");
}

// An existing file that is not an archive fails with its name; the listing of
// the same file stays a header line and success.
TEST(Extract, FileThatIsNotAnArchiveIsNamed) {
  TempDir dir;
  write_file(dir.file("notes.txt"), "just some text, no archive\n");
  auto result = run_tav({"-x", "notes.txt"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: not a TAV archive, or its index is damaged: notes.txt\n");
  // The listing fails the same way, before printing anything.
  auto listing = run_tav({"-t", "notes.txt"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(listing.status, 255);
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(listing.err, result.err);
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

int extract_and_record_name(TavArchive* archive, const TavEntry* entry, void* user) {
  int result = tav_test_callback(archive, entry, nullptr);
  static_cast<std::vector<std::string>*>(user)->push_back(entry->name);
  return result;
}

// The per-entry step on its own (no folder cache): it makes the folders of a
// name, an empty component staying in the same folder, and leaves the name
// as it was.
TEST(Extract, EntryStepMakesFoldersAndKeepsTheName) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.entries = {{"a/b//c.txt", "c"}, {"plain", "p"}};
  write_file(dir.file("x.tav"), fixture.bytes());
  TavArchivePtr archive;
  ASSERT_EQ(tav_open(dir.file("x.tav").c_str(), &archive), 0);
  std::vector<std::string> names;
  {
    InDir in(dir);
    ASSERT_EQ(tav_enum_items(archive.get(), extract_and_record_name, &names), 0);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b//c.txt", "plain"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b")));
  EXPECT_EQ(read_file(dir.file("a/b/c.txt")), "c");
  EXPECT_EQ(read_file(dir.file("plain")), "p");
}

// The archive changed on disk once it is open, before its first entry is
// extracted: cut short half way (b's content comes first in the file and b is
// extracted first, so b is whole and a is not), or rewritten in place at the
// same length (the modification time tells; the archive is dated in the past
// first, so that the rewrite moves it whatever the clock's granularity).
struct MidRunCase {
  const char* label;
  bool cut_short;  // else rewritten
  int result;
  std::string err;
};

void PrintTo(const MidRunCase& c, std::ostream* os) { *os << c.label; }

class ArchiveChangedMidRun : public ::testing::TestWithParam<MidRunCase> {};

TEST_P(ArchiveChangedMidRun, Fails) {
  const MidRunCase& c = GetParam();
  TempDir dir;
  FixtureArchive fixture;
  const size_t a_size = c.cut_short ? 300000 : 3000;
  fixture.entries = {{"b", tavtest::byte_pattern(100, 2)}, {"a", tavtest::byte_pattern(a_size, 1)}};
  std::string bytes = fixture.bytes();
  std::string path = dir.file("x.tav");
  write_file(path, bytes);
  if (!c.cut_short) {
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
  }
  TavArchivePtr archive;
  ASSERT_EQ(tav_open(path.c_str(), &archive), 0);
  ChangeMidRun run{[&] {
    if (c.cut_short) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
      return;
    }
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "zz", 2, 200), 2);
    close(fd);
  }};
  testing::internal::CaptureStderr();
  int result;
  int unchanged;
  {
    tavtest::MessagesToStderr printed;
    {
      InDir in(dir);
      result = tav_enum_items(archive.get(), change_then_extract, &run);
    }
    unchanged = tav_check_unchanged(archive.get());
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(unchanged, -1);
  EXPECT_EQ(err, c.err);
  if (c.cut_short) {
    EXPECT_EQ(read_file(dir.file("b")), tavtest::byte_pattern(100, 2));
    EXPECT_LT(read_file(dir.file("a")).size(), a_size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Extract, ArchiveChangedMidRun,
    ::testing::Values(
        MidRunCase{"cut_short", true, -1, "ERROR: TAV file was cut short while it was read\n"},
        // Each entry alone was read whole.
        MidRunCase{"rewritten", false, 0, "ERROR: TAV file changed while it was read\n"}),
    tavtest::CaseLabel());

// ---- Extraction by several threads (--jobs) ----

// Twelve folders, some files two folders deeper, every fourth file empty, two
// modes, thirty folders of one file, a file at the top and one of several
// megabytes.
FixtureArchive many_folders_fixture() {
  FixtureArchive fixture;
  for (int i = 0; i < 240; ++i) {
    std::string name = "d" + std::to_string(i % 12) + (i % 5 == 0 ? "/deep/er/f" : "/f");
    name += std::to_string(i);
    std::string content =
        i % 4 == 0 ? "" : tavtest::byte_pattern(static_cast<size_t>(i * 37 % 700), static_cast<unsigned>(i));
    fixture.entries.push_back({name, content, i % 2 == 0 ? 0600u : 0755u});
  }
  for (int i = 0; i < 30; ++i) fixture.entries.push_back({"s" + std::to_string(i) + "/only", "o"});
  fixture.entries.push_back({"top", "t"});
  fixture.entries.push_back({"d3/big", tavtest::byte_pattern(3 << 20, 7)});
  return fixture;
}

// Every file and folder below root with its type, mode and size, sorted.
std::string tree_listing(const std::string& root) {
  auto listing = run_program({"sh", "-c", "cd '" + root + "' && find . -printf '%y %m %s %p\\n' | sort"});
  EXPECT_EQ(listing.status, 0);
  return listing.out;
}

// The entry names of the fixture in enumeration order, the order in which one
// thread extracts them: bucket by bucket, index order within a bucket.
std::vector<std::string> enumeration_order(const FixtureArchive& fixture) {
  std::vector<std::string> names;
  for (const FixtureEntry& entry : fixture.entries) names.push_back(entry.name);
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return name_bucket(a.data(), a.size()) < name_bucket(b.data(), b.size());
  });
  return names;
}

TEST(ExtractJobs, OneAndFourThreadsMakeTheSameTree) {
  TempDir dir;
  write_file(dir.file("x.tav"), many_folders_fixture().bytes());
  std::vector<std::vector<std::string>> runs = {
      {"--jobs", "1", "-x", "x.tav"},
      {"--jobs", "4", "-x", "x.tav"},
      {"-x", "x.tav"},
      {"--jobs=4", "-x", "x.tav", "d1", "d5/deep", "top"},
      {"--jobs", "1", "-x", "x.tav", "d1", "d5/deep", "top"}};
  std::vector<std::string> listings;
  for (size_t r = 0; r < runs.size(); ++r) {
    std::string out = dir.file("out" + std::to_string(r));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    std::vector<std::string> args = {"-C", out};
    for (const std::string& arg : runs[r]) args.push_back(arg == "x.tav" ? dir.file("x.tav") : arg);
    auto result = run_tav(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    listings.push_back(tree_listing(out));
  }
  EXPECT_NE(listings[0].find("f 600 0 ./d0/deep/er/f0\n"), std::string::npos) << listings[0];
  EXPECT_NE(listings[0].find("f 644 3145728 ./d3/big\n"), std::string::npos);
  EXPECT_EQ(listings[1], listings[0]);
  EXPECT_EQ(listings[2], listings[0]);
  EXPECT_EQ(listings[3], listings[4]);
  EXPECT_EQ(listings[3].find("./d2"), std::string::npos);
  EXPECT_NE(listings[3].find("./d5/deep/er/f5\n"), std::string::npos);
  for (const char* other : {"out1", "out2"}) {
    auto diff = run_program({"diff", "-r", dir.file("out0"), dir.file(other)});
    EXPECT_EQ(diff.status, 0) << other << diff.out;
  }
  auto diff = run_program({"diff", "-r", dir.file("out3"), dir.file("out4")});
  EXPECT_EQ(diff.status, 0) << diff.out;
}

// A failure in the middle of the enumeration, met by --jobs 1 and by
// --jobs 4 in fresh folders: both give the message of the first failing entry
// in enumeration order and the same status, and every entry before it is
// complete.
struct JobsFailureCase {
  const char* label;
  // Changes the fixture; given the enumeration order, prepares an output
  // folder and returns the place of the entry that fails first.
  void (*change)(FixtureArchive* fixture);
  size_t (*prepare)(const std::vector<std::string>& order, const std::string& out);
  int status;
  const char* message;  // then the failing entry's name and its reason, if any
  const char* reason;
};

void PrintTo(const JobsFailureCase& c, std::ostream* os) { *os << c.label; }

class ExtractJobsFailureTest : public ::testing::TestWithParam<JobsFailureCase> {};

std::string folder_of(const std::string& name) { return name.substr(0, name.find('/')); }

// Puts a file where the folder of a one-file folder must go, the one whose
// entry comes first at or after place; returns the place of that entry.
size_t block_folder_at(const std::vector<std::string>& order, size_t place, const std::string& out) {
  while (order[place].find("/only") == std::string::npos) ++place;
  write_file(out + "/" + folder_of(order[place]), "in the way");
  return place;
}

size_t place_of(const std::vector<std::string>& order, const std::string& name) {
  return static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin());
}

void no_change(FixtureArchive*) {}

TEST_P(ExtractJobsFailureTest, ReportsWhatOneThreadReports) {
  const JobsFailureCase& c = GetParam();
  TempDir dir;
  FixtureArchive fixture = many_folders_fixture();
  c.change(&fixture);
  write_file(dir.file("x.tav"), fixture.bytes());
  std::vector<std::string> order = enumeration_order(fixture);
  // The contents expected; an entry whose index fields point elsewhere only
  // has to exist.
  std::map<std::string, std::optional<std::string>> content;
  for (const FixtureEntry& entry : fixture.entries)
    content[entry.name] = entry.offset ? std::nullopt : std::optional<std::string>(entry.content);

  std::vector<std::string> errs;
  for (const char* jobs : {"1", "4"}) {
    std::string out = dir.file(std::string("out") + jobs);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    size_t failing = c.prepare(order, out);
    ASSERT_GT(failing, 10u);
    ASSERT_LT(failing, order.size() - 10);
    auto result = run_tav({"-C", out, "--jobs", jobs, "-x", dir.file("x.tav")});
    EXPECT_EQ(result.status, c.status) << "--jobs " << jobs;
    std::string expected = std::string(c.message) + "\n";
    if (c.reason != nullptr) expected += order[failing] + ": " + c.reason + "\n";
    EXPECT_EQ(result.err, expected) << "--jobs " << jobs;
    for (size_t k = 0; k < failing; ++k) {
      ASSERT_TRUE(file_exists(out + "/" + order[k])) << "--jobs " << jobs << ": " << order[k];
      if (content[order[k]]) {
        EXPECT_EQ(read_file(out + "/" + order[k]), *content[order[k]]) << order[k];
      }
    }
    errs.push_back(result.err);
  }
  EXPECT_EQ(errs[0], errs[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ExtractJobsFailureTest,
    ::testing::Values(
        JobsFailureCase{"file_where_a_folder_goes", no_change,
                        [](const std::vector<std::string>& order, const std::string& out) {
                          return block_folder_at(order, order.size() / 2, out);
                        },
                        255, "ERROR: could not create file in tav_test_callback()",
                        "Not a directory"},
        // The later folder's entries may fail first on their thread; the
        // earlier one is still the one reported.
        JobsFailureCase{"two_folders_in_the_way", no_change,
                        [](const std::vector<std::string>& order, const std::string& out) {
                          size_t late = block_folder_at(order, order.size() * 2 / 3, out);
                          return std::min(late, block_folder_at(order, order.size() / 3, out));
                        },
                        255, "ERROR: could not create file in tav_test_callback()",
                        "Not a directory"},
        JobsFailureCase{"unsafe_name",
                        [](FixtureArchive* fixture) {
                          fixture->entries.push_back({"d4/../../escape", "x"});
                        },
                        [](const std::vector<std::string>& order, const std::string&) {
                          return place_of(order, "d4/../../escape");
                        },
                        255,
                        "ERROR: unsafe entry name in tav_test_callback(): d4/../../escape",
                        nullptr},
        // The enumeration finds the collision before any entry is written;
        // it is reported once the entries before it are. The contents start
        // at 8192 with those of d1/f1 (d0/deep/er/f0 is empty).
        JobsFailureCase{"content_collision",
                        [](FixtureArchive* fixture) {
                          fixture->content_start = 8192;
                          fixture->entries.push_back({"d7/again", "", 0644, 8192, 37});
                        },
                        [](const std::vector<std::string>& order, const std::string&) {
                          return std::max(place_of(order, "d7/again"), place_of(order, "d1/f1"));
                        },
                        1, "ERROR: file content collision in tav_enum_items()", nullptr}),
    tavtest::CaseLabel());

TEST(ExtractJobs, RefusesACountOutsideOneToSixtyFour) {
  TempDir dir;
  write_file(dir.file("x.tav"), many_folders_fixture().bytes());
  for (const char* value : {"0", "65", "", "x", "4x", "-1", "99999999999999999999"}) {
    auto result = run_tav({"--jobs", value, "-x", "x.tav"}, tavtest::in_dir(dir.path().string()));
    EXPECT_EQ(result.status, 255) << value;
    EXPECT_EQ(result.err, std::string("ERROR: --jobs takes a number from 1 to 64: ") + value + "\n");
    EXPECT_EQ(result.out.rfind("usage:", 0), 0u) << value;
  }
  auto listing = run_tav({"--jobs", "2", "-t", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(listing.status, 255);
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(listing.err, "ERROR: --jobs needs -x\n");
  EXPECT_FALSE(file_exists(dir.file("top")));
  auto most = run_tav({"--jobs", "64", "-x", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(most.status, 0) << most.err;
  EXPECT_EQ(read_file(dir.file("top")), "t");
}

// Standard output takes the contents in index order, whatever --jobs says.
TEST(ExtractJobs, StandardOutputKeepsIndexOrder) {
  TempDir dir;
  FixtureArchive fixture = many_folders_fixture();
  write_file(dir.file("x.tav"), fixture.bytes());
  std::string expected;
  for (const FixtureEntry& entry : fixture.entries) expected += entry.content;
  auto result = run_tav({"--jobs", "4", "--to-stdout", "-x", "x.tav"},
                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out == expected) << "standard output differs from the contents in index order";
}

// An archive cut short after its index was read: whichever thread meets the
// end first, the run fails with the one message a single thread gives.
TEST(ExtractJobs, AnArchiveCutShortFailsAsForOneThread) {
  std::vector<std::string> errs;
  for (unsigned jobs : {1u, 4u}) {
    TempDir dir;
    FixtureArchive fixture = many_folders_fixture();
    std::string bytes = fixture.bytes();
    std::string path = dir.file("x.tav");
    write_file(path, bytes);
    TavArchivePtr archive;
    ASSERT_EQ(tav_open(path.c_str(), &archive), 0);
    ASSERT_EQ(tav_parse_index(archive.get()), 0);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() / 4)), 0);
    // The message comes through the receiver, or on standard error while the
    // archive's reader still prints its own.
    Diagnostics messages;
    testing::internal::CaptureStderr();
    int result;
    {
      DiagnosticsScope scope(messages);
      InDir in(dir);
      result = tav_unpack_archive(archive.get(), path.c_str(), nullptr, jobs);
    }
    std::string err = testing::internal::GetCapturedStderr();
    for (const std::string& message : messages.messages) err += message + "\n";
    EXPECT_EQ(result, -1) << jobs;
    EXPECT_EQ(err, "ERROR: TAV file was cut short while it was read\n") << jobs;
    EXPECT_EQ(tav_check_unchanged(archive.get()), -1);
    errs.push_back(err);
  }
  EXPECT_EQ(errs[0], errs[1]);
}

}  // namespace
