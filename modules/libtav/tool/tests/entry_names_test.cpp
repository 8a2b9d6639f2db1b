// Entry names are bytes from the archive. On a terminal their control bytes
// are shown as octal escapes, so a name cannot rewrite the screen (and hide
// entries of a listing); through a pipe they stay exactly as stored.
#include <poll.h>      // poll
#include <pty.h>       // forkpty
#include <signal.h>    // kill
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

}  // namespace
