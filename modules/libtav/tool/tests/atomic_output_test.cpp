// What every writer (-c, -s, -r, -X, -I) does to the file already at its
// output path: a failed, interrupted or killed run leaves it byte for byte,
// with its mode and no temporary beside it; only a successful run replaces it,
// keeping its permission bits, and through a symbolic link it replaces the
// file the link names. Outputs that are not regular files are written in place.
#include <fcntl.h>         // open
#include <signal.h>        // SIGUSR1 ...
#include <sys/stat.h>      // chmod, mkdir, lchown, stat
#include <unistd.h>        // symlink, geteuid

#include <cerrno>
#include <cstdio>   // renameat2, RENAME_EXCHANGE
#include <cstring>  // strerror

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "atomic_output.h"

namespace {

INSTANTIATE_TEST_SUITE_P(
    Writers, ExistingOutputTest,
    ::testing::Values(
        FailureCase{"create_missing_input",
                    {"-H", "c", "-V", "1", "-c", "{out}", "a.txt", "nope"},
                    std::nullopt,
                    "ERROR: file not found: nope"},
        FailureCase{"create_channel_too_long",
                    {"-H", std::string(64, 'c'), "-V", "1", "-c", "{out}", "a.txt"},
                    std::nullopt,
                    ""},
        FailureCase{"strip_missing_source",
                    {"-r", "nope.tav", "{out}"},
                    std::nullopt,
                    "ERROR: could not open source file: nope.tav"},
        FailureCase{"strip_same_file",
                    {"-r", "{out}", "{out}"},
                    std::nullopt,
                    "ERROR: source and target are the same file\n"},
        FailureCase{"strip_size_disagrees",
                    {"-r", "longer.tav", "{out}"},
                    std::nullopt,
                    "ERROR: Source TAV is not of the right size"},
        FailureCase{"export_index_out_of_range",
                    {"-n1", "-X", "signed.tav", "{out}"},
                    std::nullopt,
                    "ERROR: Signature index was out of range"},
        FailureCase{"export_missing_source",
                    {"-n0", "-X", "nope.tav", "{out}"},
                    std::nullopt,
                    "ERROR: could not open source file: nope.tav"},
        FailureCase{"export_same_file",
                    {"-n0", "-X", "{out}", "{out}"},
                    std::nullopt,
                    "ERROR: source and target are the same file\n"},
        FailureCase{"export_same_file_by_another_name",
                    {"-n0", "-X", "./out", "{out}"},
                    std::nullopt,
                    "ERROR: source and target are the same file\n"},
        FailureCase{"import_missing_source",
                    {"-n0", "-I", "nope.tav", "sig.b64", "{out}"},
                    std::nullopt,
                    "ERROR: could not open source file: nope.tav\n"},
        FailureCase{"import_same_file_as_source",
                    {"-n0", "-I", "{out}", "sig.b64", "{out}"},
                    std::nullopt,
                    "ERROR: source and target are the same file\n"},
        FailureCase{"import_same_file_as_signature",
                    {"-n0", "-I", "signed.tav", "{out}", "{out}"},
                    std::nullopt,
                    "ERROR: source and target are the same file\n"},
        FailureCase{"import_bad_base64",
                    {"-n0", "-I", "signed.tav", "bad.b64", "{out}"},
                    std::nullopt,
                    "ERROR: "},
        FailureCase{"import_length_differs",
                    {"-n0", "-I", "signed.tav", "short.b64", "{out}"},
                    std::nullopt,
                    "ERROR: Signature length must be the same"},
        FailureCase{"import_index_out_of_range",
                    {"-n1", "-I", "signed.tav", "sig.b64", "{out}"},
                    std::nullopt,
                    "ERROR: Signature index was out of range"},
        FailureCase{"import_missing_signature_file",
                    {"-n0", "-I", "signed.tav", "nope.b64", "{out}"},
                    std::nullopt,
                    "ERROR: could not open sig file: nope.b64"}),
    tavtest::CaseLabel());

INSTANTIATE_TEST_SUITE_P(Writers, WriterOutputTest,
                         ::testing::Values(kCreate, kStrip, kExport, kImport),
                         tavtest::CaseLabel());

// Writers that never seek back stream to a pipe through /dev/stdout.
TEST(WriterOutputTest, DevStdoutOnAPipeIsWrittenInPlace) {
  Scene scene;
  for (const WriterCase& c : {kExport, kImport}) {
    ASSERT_EQ(run_writer(c, scene, "fresh").status, 0) << c.label;
    ToolResult r = run_writer(c, scene, "/dev/stdout");
    EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
    EXPECT_EQ(r.out, read_file(scene.file("fresh"))) << c.label;
  }
}

// ---- Other signals ----

class OtherSignalTest : public ::testing::TestWithParam<int> {};

// Any signal whose default action ends the run removes the temporary.
TEST_P(OtherSignalTest, RemovesTheTemporary) {
  const int signo = GetParam();
  Scene scene;
  std::vector<std::string> before = names_in(scene.root());
  BackgroundRun run(expand(kStrip.args, "out"), scene.root(), PAUSE_BEFORE_COMMIT);
  ASSERT_EQ(run.wait_for_pause(), PAUSE_BEFORE_COMMIT);
  run.send(signo);
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signo) << *status;
  EXPECT_EQ(read_file(scene.file("out")), kOldBytes);
  EXPECT_EQ(names_in(scene.root()), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, OtherSignalTest,
                         ::testing::Values(SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                                           SIGXCPU, SIGPWR, SIGPIPE, SIGRTMIN),
                         signal_name);

// Past the file size limit a write fails and is reported; nothing is left.
TEST(FileSizeLimitTest, WriteBeyondTheLimitIsReported) {
  Scene scene;
  write_file(scene.file("big.bin"), tavtest::byte_pattern(1 << 20, 4));
  std::vector<std::string> before = names_in(scene.root());
  ToolResult r = tavtest::run_program(
      {"sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh", tavtest::tav_binary(), "-H", "c", "-V", "1",
       "-c", "out", "big.bin"},
      tavtest::in_dir(scene.root()));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scene.file("out")), kOldBytes);
  EXPECT_EQ(names_in(scene.root()), before);
}

// ---- Links and rights ----

// A link put at the output path while the run writes its temporary is
// replaced by the output, never followed.
TEST(PlantedLinkTest, LinkPutAtTheOutputAfterTheCheckIsNotFollowed) {
  Scene scene;
  write_file(scene.file("victim"), "not to be written\n");
  ASSERT_EQ(run_writer(kCreate, scene, "fresh").status, 0);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing output" : "new output");
    std::filesystem::remove(scene.file("out"));
    if (existing) write_with_mode(scene.file("out"), kOldBytes, kOldMode);
    BackgroundRun run(expand(kCreate.args, "out"), scene.root(), PAUSE_OUTPUT_OPENED);
    ASSERT_EQ(run.wait_for_pause(), PAUSE_OUTPUT_OPENED);
    std::filesystem::remove(scene.file("out"));
    ASSERT_EQ(symlink("victim", scene.file("out").c_str()), 0);
    run.resume();
    std::optional<int> status = run.wait_for_end(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(read_file(scene.file("victim")), "not to be written\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(scene.file("out"))));
    EXPECT_EQ(read_file(scene.file("out")), read_file(scene.file("fresh")));
  }
}

// A folder of a tree being packed swapped for a link to a folder outside it,
// after the tree was listed and before its files are opened: the run stops
// while it copies the first file, a large one (tree/0-large, whose path sorts
// first, or the operand large before the tree). The folder beyond the link
// holds files of the same names, which the run must never pack: it fails as
// it would have had the listing met the link.
struct TreeSwapCase {
  const char* label;
  std::vector<std::string> inputs;
  std::string folder;  // swapped for the link
  bool exchange;       // swapped in one step (else moved away, a link made)
  std::string err;
  bool dereference = false;  // folders are not followed with --dereference either
};

void PrintTo(const TreeSwapCase& c, std::ostream* os) { *os << c.label; }

class TreeSwapTest : public ::testing::TestWithParam<TreeSwapCase> {};

TEST_P(TreeSwapTest, LinkSwappedInWhileCopyingIsNotFollowed) {
  const TreeSwapCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir.file("tree/sub"));
  std::filesystem::create_directories(dir.file("tree/deep/er"));
  std::filesystem::create_directories(dir.file("outside/er"));
  // Copied by the kernel, so the run passes the copying point on it.
  write_file(dir.file("tree/0-large"), tavtest::byte_pattern(70000, 3));
  write_file(dir.file("large"), tavtest::byte_pattern(70000, 4));
  write_file(dir.file("outside/0-large"), "OUTSIDE\n");
  write_file(dir.file("tree/sub/secret"), "inside\n");
  write_file(dir.file("tree/deep/er/secret"), "inside\n");
  write_file(dir.file("outside/secret"), "OUTSIDE\n");
  write_file(dir.file("outside/er/secret"), "OUTSIDE\n");
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("link").c_str()), 0);

  std::vector<std::string> args{"-H", "c", "-V", "1", "-c", "out.tav"};
  if (c.dereference) args.insert(args.begin(), "--dereference");
  args.insert(args.end(), c.inputs.begin(), c.inputs.end());
  BackgroundRun run(args, dir.path().string(), PAUSE_COPYING, dir.file("err.txt"));
  ASSERT_EQ(run.wait_for_pause(), PAUSE_COPYING);
  std::string folder = dir.file(c.folder);
  if (c.exchange) {
    ASSERT_EQ(renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, dir.file("link").c_str(),
                        RENAME_EXCHANGE),
              0)
        << strerror(errno);
  } else {
    ASSERT_EQ(rename(folder.c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), folder.c_str()), 0);
  }
  run.resume();
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
  EXPECT_EQ(read_file(dir.file("err.txt")), c.err);
  EXPECT_FALSE(file_exists(dir.file("out.tav")));
  std::vector<std::string> expected{"err.txt", "large", "link", "outside", "tree"};
  if (!c.exchange) expected.insert(expected.begin() + 3, "moved");
  EXPECT_EQ(names_in(dir.path().string()), expected) << "a temporary output was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeSwapTest,
    ::testing::Values(
        TreeSwapCase{"exchanged_folder", {"tree"}, "tree/sub", true,
                     "ERROR: not a regular file: tree/sub\n"},
        TreeSwapCase{"renamed_folder", {"tree"}, "tree/sub", false,
                     "ERROR: not a regular file: tree/sub\n"},
        TreeSwapCase{"exchanged_folder_with_dereference", {"tree"}, "tree/sub", true,
                     "ERROR: not a regular file: tree/sub\n", true},
        TreeSwapCase{"exchanged_folder_above_with_dereference", {"tree"}, "tree/deep", true,
                     "ERROR: not a regular file: tree/deep\n", true},
        // A folder above the file's own: every folder on the way is checked.
        TreeSwapCase{"exchanged_folder_above", {"tree"}, "tree/deep", true,
                     "ERROR: not a regular file: tree/deep\n"},
        // The operand itself is opened through a link, as named, but it must
        // still be the folder that was listed.
        TreeSwapCase{"exchanged_operand", {"large", "tree"}, "tree", true,
                     "ERROR: the folder was replaced while the archive was made: tree\n"}),
    tavtest::CaseLabel());

// With --dereference, a link below a folder that led to a file when the tree
// was walked and leads to a folder when its turn to be copied comes fails the
// run as it would have at the walk: the folder is never packed.
TEST(TreeSwapTest, LinkRetargetedToAFolderWhileCopyingIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("tree"));
  std::filesystem::create_directories(dir.file("outside"));
  write_file(dir.file("tree/0-large"), tavtest::byte_pattern(70000, 3));
  write_file(dir.file("file.txt"), "the file\n");
  write_file(dir.file("outside/secret"), "OUTSIDE\n");
  ASSERT_EQ(symlink("../file.txt", dir.file("tree/link").c_str()), 0);
  ASSERT_EQ(symlink("../outside", dir.file("folder-link").c_str()), 0);
  BackgroundRun run({"--dereference", "-H", "c", "-V", "1", "-c", "out.tav", "tree"},
                    dir.path().string(), PAUSE_COPYING, dir.file("err.txt"));
  ASSERT_EQ(run.wait_for_pause(), PAUSE_COPYING);
  ASSERT_EQ(rename(dir.file("folder-link").c_str(), dir.file("tree/link").c_str()), 0);
  run.resume();
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
  EXPECT_EQ(read_file(dir.file("err.txt")),
            "ERROR: symbolic link leads to a folder (folders are never followed): tree/link\n");
  EXPECT_EQ(names_in(dir.path().string()),
            (std::vector<std::string>{"err.txt", "file.txt", "outside", "tree"}))
      << "a temporary output was left behind";
}

// A file below a folder that grows past the limit after the walk summed the
// sizes is refused when it is reached while copying; the temporary output is
// discarded and the previous output kept. It grows as a hole, so nothing
// large is written.
TEST(TreeGrowthTest, FileGrownPastTheLimitWhileCopyingDiscardsTheTemporary) {
  Scene scene;
  std::filesystem::create_directories(scene.file("tree"));
  // Copied by the kernel, so the run passes the copying point on it.
  write_file(scene.file("tree/0-large"), tavtest::byte_pattern(70000, 5));
  write_file(scene.file("tree/grows"), "small");
  std::vector<std::string> before = names_in(scene.root());
  BackgroundRun run({"-H", "c", "-V", "1", "-c", "out", "tree"}, scene.root(), PAUSE_COPYING,
                    scene.file("err.txt"));
  ASSERT_EQ(run.wait_for_pause(), PAUSE_COPYING);
  std::filesystem::resize_file(scene.file("tree/grows"), 524288000);  // the limit
  run.resume();
  std::optional<int> status = run.wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
  EXPECT_EQ(read_file(scene.file("err.txt")),
            "ERROR: the archive would exceed 524288000 bytes with file: tree/grows\n");
  EXPECT_EQ(read_file(scene.file("out")), kOldBytes);
  before.push_back("err.txt");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(names_in(scene.root()), before) << "a temporary output was left behind";
}

// In a sticky, world-writable folder the kernel refuses to follow another
// user's link (fs.protected_symlinks); so does the writer.
TEST(PlantedLinkTest, ProtectedLinkInASharedFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  if (read_file("/proc/sys/fs/protected_symlinks") != "1\n")
    GTEST_SKIP() << "fs.protected_symlinks is off on this system";
  Scene scene;
  ASSERT_EQ(chmod(scene.root().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(scene.file("shared").c_str(), 01777), 0);
  ASSERT_EQ(chmod(scene.file("shared").c_str(), 01777), 0);
  write_file(scene.file("victim"), "not to be written\n");
  ASSERT_EQ(symlink(scene.file("victim").c_str(), scene.file("shared/out").c_str()), 0);
  ASSERT_EQ(lchown(scene.file("shared/out").c_str(), 65534, 65534), 0);
  ToolResult r = run_writer(kCreate, scene, "shared/out");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: could not create target file: shared/out: Permission denied\n");
  EXPECT_EQ(read_file(scene.file("victim")), "not to be written\n");
}

// As an ordinary user, a read-only output is refused as a plain write would
// refuse it; as root, another user's file keeps its owner and group.
TEST(OutputRightsTest, ReadOnlyOutputRefusedAndOwnerKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run tav as another user";
  Scene scene;
  ASSERT_EQ(chmod(scene.root().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(scene.file("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(scene.file("shared").c_str(), 0777), 0);
  ASSERT_EQ(chown(scene.file("shared").c_str(), 65534, 65534), 0);
  for (const WriterCase& c : {kCreate, kStrip, kExport}) {
    SCOPED_TRACE(c.label);
    write_with_mode(scene.file("shared/out"), kOldBytes, 0444);
    ASSERT_EQ(chown(scene.file("shared/out").c_str(), 65534, 65534), 0);
    std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  tavtest::tav_binary()};
    for (const std::string& a : expand(c.args, "shared/out")) argv.push_back(a);
    ToolResult r = tavtest::run_program(argv, tavtest::in_dir(scene.root()));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: could not create target file: shared/out: Permission denied\n");
    EXPECT_EQ(read_file(scene.file("shared/out")), kOldBytes);
    EXPECT_EQ(names_in(scene.file("shared")), std::vector<std::string>{"out"});

    ASSERT_EQ(chmod(scene.file("shared/out").c_str(), 0640), 0);
    ToolResult as_root = run_writer(c, scene, "shared/out");
    EXPECT_EQ(as_root.status, 0) << as_root.err;
    struct stat st;
    ASSERT_EQ(stat(scene.file("shared/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(scene.file("shared/out")), kOldBytes);
  }
}

// A failed run through a link to nothing leaves nothing where it points.
TEST(DanglingLinkTest, FailedRunLeavesNothingAtTheLinksTarget) {
  Scene scene;
  ASSERT_EQ(symlink("later", scene.file("dangling").c_str()), 0);
  ToolResult r = run_tav({"-n1", "-X", "signed.tav", "dangling"}, tavtest::in_dir(scene.root()));
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(file_exists(scene.file("later")));
  EXPECT_EQ(std::filesystem::read_symlink(scene.file("dangling")), "later");
}

}  // namespace
