// Entry names, channel names and versions are bytes from the archive, paths
// are bytes from the command line. On a terminal their control bytes (and
// bytes that are not UTF-8, C1 controls and direction overrides) are shown as
// octal escapes, so an archive cannot rewrite the screen (hide entries of a
// listing, or paint a report it does not hold); through a pipe they stay
// exactly as stored.
#include <poll.h>      // poll
#include <pty.h>       // forkpty
#include <signal.h>    // kill
#include <sys/stat.h>  // chmod, mkdir
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // chdir, read

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

// Runs tav in cwd with its standard output and standard error both on one
// pseudo-terminal and returns what the terminal received (line ends as the
// terminal sends them, "\r\n"). A run that hangs is killed after 30 seconds.
ToolResult run_on_terminal(const std::vector<std::string>& args, const std::string& cwd) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    tavtest::exec_tav(args);
  }
  ToolResult result;
  for (;;) {
    struct pollfd fd = {master, POLLIN, 0};
    int ready = poll(&fd, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    result.out.append(buf, static_cast<size_t>(got));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(master);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Clears the screen, moves to the top and writes there; then a backslash, DEL
// and a byte above 0x7f (a UTF-8 "é"), which are not control bytes.
const std::string kHostile = std::string("evil\x1b[2J\x1b[1;1Hgone\t\\x\x7f") + "\xc3\xa9";
const std::string kHostileOnTerminal = "evil\\033[2J\\033[1;1Hgone\\011\\\\x\\177\xc3\xa9";

TEST(EntryNames, ListingEscapesControlBytesOnlyOnATerminal) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.entries = {{kHostile, "12345"}, {"plain", "ab"}};
  write_file(dir.file("x.tav"), fixture.bytes());

  ToolResult terminal = run_on_terminal({"-t", "x.tav"}, dir.path().string());
  EXPECT_EQ(terminal.status, 0);
  EXPECT_NE(terminal.out.find("\r\n5\t0644\t" + kHostileOnTerminal + "\r\n"), std::string::npos)
      << terminal.out;
  EXPECT_NE(terminal.out.find("\r\n2\t0644\tplain\r\n"), std::string::npos) << terminal.out;
  EXPECT_EQ(terminal.out.find('\x1b'), std::string::npos);

  ToolResult piped = run_tav({"-t", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(piped.status, 0);
  EXPECT_NE(piped.out.find("\n5\t0644\t" + kHostile + "\n"), std::string::npos);
  EXPECT_EQ(piped.out.size(), std::string("SIZE\tMODE\tNAME\n5\t0644\t\n2\t0644\tplain\n").size() +
                                  kHostile.size());
}

// Messages that name an entry: the refusal of an unsafe name, and a file that
// cannot be created (its name followed by the system's error).
struct MessageCase {
  const char* label;
  std::string name;
  std::string piped_err;
  std::string terminal_err;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class EntryNameMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(EntryNameMessages, AreEscapedOnlyOnATerminal) {
  const MessageCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("file"), "a file where a folder is needed");
  FixtureArchive fixture;
  fixture.entries = {{c.name, "x"}};
  write_file(dir.file("x.tav"), fixture.bytes());

  ToolResult piped = run_tav({"-x", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(piped.status, 255);
  EXPECT_EQ(piped.err, c.piped_err);
  ToolResult terminal = run_on_terminal({"-x", "x.tav"}, dir.path().string());
  EXPECT_EQ(terminal.status, 255);
  EXPECT_EQ(terminal.out, c.terminal_err);
}

INSTANTIATE_TEST_SUITE_P(
    EntryNames, EntryNameMessages,
    ::testing::Values(
        MessageCase{"unsafe_name", "../\x1b]0;title\x07",
                    "ERROR: unsafe entry name in tav_test_callback(): ../\x1b]0;title\x07\n",
                    "ERROR: unsafe entry name in tav_test_callback(): ../\\033]0;title\\007\r\n"},
        MessageCase{"uncreatable_file", "file/\x1b[2K",
                    "ERROR: could not create file in tav_test_callback()\n"
                    "file/\x1b[2K: Not a directory\n",
                    "ERROR: could not create file in tav_test_callback()\r\n"
                    "file/\\033[2K: Not a directory\r\n"}),
    tavtest::CaseLabel());

// A channel name that would erase its own line and write a signature line in
// its place, and a version that would reverse the text after it.
TEST(EntryNames, DetailedInfoEscapesChannelAndVersionOnATerminal) {
  const std::string channel = "x\x1b[1A\x1b[2K\rSignature block found with 2 signatures";
  const std::string version = "1.0\xe2\x80\xae";
  TempDir dir;
  FixtureArchive fixture;
  fixture.product_info = {channel, version};
  fixture.entries = {{"a", "x"}};
  write_file(dir.file("x.tav"), fixture.bytes());

  ToolResult terminal = run_on_terminal({"-T", "x.tav"}, dir.path().string());
  EXPECT_EQ(terminal.status, 0);
  EXPECT_EQ(terminal.out,
            "Signature block found with 0 signatures\r\n"
            "1 additional block found:\r\n"
            "  - Product Information Block:\r\n"
            "    - TAV channel name: x\\033[1A\\033[2K\\015Signature block found with 2 "
            "signatures\r\n"
            "    - Product version: 1.0\\342\\200\\256\r\n"
            "\r\n"
            "SIZE\tMODE\tNAME\r\n"
            "1\t0644\ta\r\n");

  ToolResult piped = run_tav({"-T", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(piped.status, 0);
  EXPECT_NE(piped.out.find("    - TAV channel name: " + channel + "\n    - Product version: " +
                           version + "\n"),
            std::string::npos);
}

// A file a run finds in its folder: its name, content and permission bits.
struct PlacedFile {
  std::string name;
  std::string content;
  mode_t mode;
};

// Paths from the command line in messages on standard error.
struct PathMessageCase {
  const char* label;
  std::vector<std::string> args;
  std::string piped_err;
  std::string terminal_err;
  std::vector<PlacedFile> files = {};
};

void PrintTo(const PathMessageCase& c, std::ostream* os) { *os << c.label; }

class PathMessages : public ::testing::TestWithParam<PathMessageCase> {};

// An archive in the created layout: no signature slots.
std::string unprepared_archive() {
  FixtureArchive fixture;
  fixture.product_info = {{"c", "1"}};
  fixture.entries = {{"a", "x"}};
  return fixture.bytes();
}

// An archive whose one entry, named name, lies in the header.
std::string archive_with_entry_outside(const std::string& name) {
  FixtureArchive fixture;
  fixture.product_info = {{"c", "1"}};
  fixture.entries = {tavtest::index_only_entry(0, 4, 0644, name)};
  return fixture.bytes();
}

// Entries in two folders and one whose name, named name, climbs out.
std::string archive_with_unsafe_name(const std::string& name) {
  FixtureArchive fixture;
  fixture.product_info = {{"c", "1"}};
  fixture.entries = {{"a/1", "one"}, {"b/2", "two"}, {name, "x"}};
  return fixture.bytes();
}

const std::string kDigestText = std::string(96, 'a') + "\n";

TEST_P(PathMessages, AreEscapedOnlyOnATerminal) {
  const PathMessageCase& c = GetParam();
  TempDir dir;
  for (const PlacedFile& file : c.files) {
    write_file(dir.file(file.name), file.content);
    ASSERT_EQ(chmod(dir.file(file.name).c_str(), file.mode), 0);
  }
  ToolResult piped = run_tav(c.args, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(piped.status, 255);
  EXPECT_EQ(piped.err, c.piped_err);
  ToolResult terminal = run_on_terminal(c.args, dir.path().string());
  EXPECT_EQ(terminal.status, 255);
  EXPECT_EQ(terminal.out, c.terminal_err);
}

INSTANTIATE_TEST_SUITE_P(
    EntryNames, PathMessages,
    ::testing::Values(
        PathMessageCase{"missing_archive", {"-t", "no\x1b[2Jsuch\x9b.tav"},
                        "ERROR: could not open file in tav_open()\n"
                        "no\x1b[2Jsuch\x9b.tav: No such file or directory\n",
                        "ERROR: could not open file in tav_open()\r\n"
                        "no\\033[2Jsuch\\233.tav: No such file or directory\r\n"},
        PathMessageCase{"missing_source", {"-r", "\xe2\x80\xaeold.tav", "out.tav"},
                        "ERROR: could not open source file: \xe2\x80\xaeold.tav\n",
                        "ERROR: could not open source file: \\342\\200\\256old.tav\r\n"},
        // Names from the command line and from the archive in the reading's messages.
        PathMessageCase{"name_not_in_archive", {"-x", "a.tav", "mi\x1b[2Jssing"},
                        "ERROR: not found in archive: mi\x1b[2Jssing\n",
                        "ERROR: not found in archive: mi\\033[2Jssing\r\n",
                        {{"a.tav", unprepared_archive(), 0644}}},
        PathMessageCase{"entry_outside_content_area", {"-t", "a.tav"},
                        "ERROR: entry o\x1b[2Jut\x9b lies outside the content area\n"
                        "ERROR: not a TAV archive, or its index is damaged: a.tav\n",
                        "ERROR: entry o\\033[2Jut\\233 lies outside the content area\r\n"
                        "ERROR: not a TAV archive, or its index is damaged: a.tav\r\n",
                        {{"a.tav", archive_with_entry_outside("o\x1b[2Jut\x9b"), 0644}}},
        PathMessageCase{"not_a_regular_file", {"-x", "/dev/null"},
                        "ERROR: not a regular file: /dev/null\n",
                        "ERROR: not a regular file: /dev/null\r\n"},
        // -x through the C library, its entries written by two threads.
        PathMessageCase{"unsafe_name_extracted_by_workers",
                        {"--jobs", "2", "-x", "a.tav"},
                        "ERROR: unsafe entry name in tav_test_callback(): ../o\x1b[2Jut\n",
                        "ERROR: unsafe entry name in tav_test_callback(): ../o\\033[2Jut\r\n",
                        {{"a.tav", archive_with_unsafe_name("../o\x1b[2Jut"), 0644}}},
        // The long options' messages: --digest, --prepare, --sign-digest and
        // --password-file (before any key database is opened).
        PathMessageCase{"digest_missing_archive", {"--digest", "no\x1b[2Jsuch.tav"},
                        "ERROR: could not open source file: no\x1b[2Jsuch.tav: No such file or "
                        "directory\n",
                        "ERROR: could not open source file: no\\033[2Jsuch.tav: No such file or "
                        "directory\r\n"},
        PathMessageCase{"digest_without_slots", {"--digest", "un\x9bprepared.tav"},
                        "ERROR: un\x9bprepared.tav has no signature slots: run --prepare first\n",
                        "ERROR: un\\233prepared.tav has no signature slots: run --prepare "
                        "first\r\n",
                        {{"un\x9bprepared.tav", unprepared_archive(), 0644}}},
        PathMessageCase{"prepare_bad_sizes", {"--prepare", "2048,\x1b[2K", "a.tav", "b.tav"},
                        "ERROR: --prepare: not a key size: 2048,\x1b[2K (sizes are 2048 to 16384 "
                        "bits, in steps of 8, separated by commas)\n",
                        "ERROR: --prepare: not a key size: 2048,\\033[2K (sizes are 2048 to "
                        "16384 bits, in steps of 8, separated by commas)\r\n"},
        PathMessageCase{"prepare_missing_source",
                        {"--prepare", "2048", "\xe2\x80\xaeold.tav", "out.tav"},
                        "ERROR: could not open source file: \xe2\x80\xaeold.tav\n",
                        "ERROR: could not open source file: \\342\\200\\256old.tav\r\n"},
        PathMessageCase{"sign_digest_missing_digest",
                        {"-d", "db", "-n", "c", "--sign-digest", "di\x1b[1Agest", "sig.b64"},
                        "ERROR: could not open digest file: di\x1b[1Agest: No such file or "
                        "directory\n",
                        "ERROR: could not open digest file: di\\033[1Agest: No such file or "
                        "directory\r\n"},
        PathMessageCase{"sign_digest_not_a_digest",
                        {"-d", "db", "-n", "c", "--sign-digest", "di\x07gest", "sig.b64"},
                        "ERROR: di\x07gest does not hold a SHA-384 digest: 96 hex digits are "
                        "expected, with only white space around them\n",
                        "ERROR: di\\007gest does not hold a SHA-384 digest: 96 hex digits are "
                        "expected, with only white space around them\r\n",
                        {{"di\x07gest", "not hex\n", 0644}}},
        PathMessageCase{"password_file_missing_for_sign",
                        {"--password-file", "p\x1b[2Jw", "-d", "db", "-n", "c", "-s", "a.tav",
                         "b.tav"},
                        "ERROR: could not open password file: p\x1b[2Jw: No such file or "
                        "directory\n",
                        "ERROR: could not open password file: p\\033[2Jw: No such file or "
                        "directory\r\n"},
        PathMessageCase{"password_file_open_to_others_for_sign_digest",
                        {"--password-file", "p\x1b[2Jw", "-d", "db", "-n", "c", "--sign-digest",
                         "digest", "sig.b64"},
                        "ERROR: password file p\x1b[2Jw is open to others (mode 644): it must be "
                        "readable by its owner only (chmod 600)\n",
                        "ERROR: password file p\\033[2Jw is open to others (mode 644): it must "
                        "be readable by its owner only (chmod 600)\r\n",
                        {{"digest", kDigestText, 0644}, {"p\x1b[2Jw", "secret\n", 0644}}},
        // Operations that run through the C library: the messages its call
        // collected, passed on in order.
        PathMessageCase{"import_missing_source",
                        {"-n0", "-I", "\xe2\x80\xaeold.tav", "sig.b64", "out.tav"},
                        "ERROR: could not open source file: \xe2\x80\xaeold.tav\n",
                        "ERROR: could not open source file: \\342\\200\\256old.tav\r\n"},
        PathMessageCase{"export_missing_source",
                        {"-n0", "-X", "\xe2\x80\xaeold.tav", "sig.b64"},
                        "ERROR: could not open source file: \xe2\x80\xaeold.tav\n",
                        "ERROR: could not open source file: \\342\\200\\256old.tav\r\n"},
        PathMessageCase{"sign_missing_database",
                        {"-d", "d\x1b[2Jb", "-n", "c", "-s", "a.tav", "b.tav"},
                        "ERROR: Could not initialize NSS\n"
                        "ERROR: Could not init config dir: d\x1b[2Jb\n",
                        "ERROR: Could not initialize NSS\r\n"
                        "ERROR: Could not init config dir: d\\033[2Jb\r\n"},
        PathMessageCase{"sign_digest_missing_database",
                        {"-d", "d\x1b[2Jb", "-n", "c", "--sign-digest", "digest", "sig.b64"},
                        "ERROR: Could not initialize NSS\n"
                        "ERROR: Could not init config dir: d\x1b[2Jb\n",
                        "ERROR: Could not initialize NSS\r\n"
                        "ERROR: Could not init config dir: d\\033[2Jb\r\n",
                        {{"digest", kDigestText, 0644}}}),
    tavtest::CaseLabel());

// A note of creation comes before the error that follows it, both through a
// pipe and escaped on a terminal: the archive inside the folder packed is
// left out, then two names that land on one path fail the run.
TEST(EntryNames, CreationNoteComesBeforeTheErrorAfterIt) {
  TempDir dir;
  const std::string folder = "t\x1b[2Jree";
  ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
  write_file(dir.file(folder + "/f"), "x");
  write_file(dir.file(folder + "/out.tav"), "old");
  const std::vector<std::string> args{"-H", "c", "-V", "1", "-c", folder + "/out.tav", folder,
                                      folder + "/f"};
  ToolResult piped = run_tav(args, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(piped.status, 255);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err,
            "tav: leaving out t\x1b[2Jree/out.tav: it is the archive being written\n"
            "ERROR: two names would be extracted to the same path: 't\x1b[2Jree/f' and "
            "'t\x1b[2Jree/f'\n");
  ToolResult terminal = run_on_terminal(args, dir.path().string());
  EXPECT_EQ(terminal.status, 255);
  EXPECT_EQ(terminal.out,
            "tav: leaving out t\\033[2Jree/out.tav: it is the archive being written\r\n"
            "ERROR: two names would be extracted to the same path: 't\\033[2Jree/f' and "
            "'t\\033[2Jree/f'\r\n");
  EXPECT_EQ(tavtest::read_file(dir.file(folder + "/out.tav")), "old");
}

}  // namespace
