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
#include <sstream>

#include "archive_internal.h"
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

}  // namespace
