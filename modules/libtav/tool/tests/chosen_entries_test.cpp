// -x and -t with names after the archive, and -x --to-stdout, through the real
// binary: which entries are listed and written, the refusal of a name that
// chooses nothing before anything is written, and the contents on standard
// output in index order.
#include <gtest/gtest.h>
#include <fcntl.h>     // open
#include <signal.h>    // signal, SIGPIPE
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // pipe, fork, dup2

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // reading the --json listing

#include "json_schema.h"
#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::read_file;
using tavtest::run_program;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

struct Stored {
  const char* name;    // as the index holds it
  const char* placed;  // where extraction writes it
  const char* content;
};

// Index order is this order. "./f//g" is stored unnormalised on purpose.
const std::vector<Stored> kStored = {
    {"a.txt", "a.txt", "one"},          {"docs/a.txt", "docs/a.txt", "two"},
    {"docs/sub/b.txt", "docs/sub/b.txt", "three"}, {"docsx", "docsx", "four"},
    {"./f//g", "f/g", "five"},          {"e", "e", ""},
};

std::string stored_archive() {
  FixtureArchive archive;
  archive.product_info = {{"beta", "1.0"}};
  for (const Stored& s : kStored) archive.entries.push_back({s.name, s.content, 0644});
  return archive.bytes();
}

// Every regular file below root, by its path below root, with its content.
std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path());
  return files;
}

// The names of -t's text listing, after its header line.
std::set<std::string> listed_names(const std::string& listing) {
  std::set<std::string> names;
  std::istringstream lines(listing);
  std::string line;
  std::getline(lines, line);  // SIZE MODE NAME
  while (std::getline(lines, line)) names.insert(line.substr(line.rfind('\t') + 1));
  return names;
}

struct SelectionCase {
  const char* label;
  std::vector<std::string> names;
  std::set<std::string> chosen;  // stored names; empty: the run fails
  std::string err;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.label; }

class SelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionTest, ListsAndExtractsOnlyTheChosenEntries) {
  const SelectionCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("a.tav"), stored_archive());
  std::filesystem::create_directory(dir.file("out"));
  const int status = c.chosen.empty() ? 255 : 0;

  std::vector<std::string> list{"-t", dir.file("a.tav")};
  list.insert(list.end(), c.names.begin(), c.names.end());
  ToolResult listed = run_tav(list);
  EXPECT_EQ(listed.status, status);
  EXPECT_EQ(listed.err, c.err);
  if (c.chosen.empty()) {
    EXPECT_EQ(listed.out, "");
  } else {
    EXPECT_EQ(listed.out.rfind("SIZE\tMODE\tNAME\n", 0), 0u) << listed.out;
    EXPECT_EQ(listed_names(listed.out), c.chosen);
  }

  std::vector<std::string> json{"--json"};
  json.insert(json.end(), list.begin(), list.end());
  ToolResult document = run_tav(json);
  EXPECT_EQ(document.status, status);
  EXPECT_EQ(document.err, c.err);
  if (c.chosen.empty()) {
    EXPECT_EQ(document.out, "");
  } else {
    std::string why;
    EXPECT_TRUE(tavtest::validate_json_against_schema(document.out, &why)) << why;
    std::set<std::string> names;
    const nlohmann::json parsed = nlohmann::json::parse(document.out);
    for (const auto& entry : parsed["entries"])
      names.insert(entry["name"].get<std::string>());
    EXPECT_EQ(names, c.chosen);
  }

  std::vector<std::string> extract{"-C", dir.file("out"), "-x", dir.file("a.tav")};
  extract.insert(extract.end(), c.names.begin(), c.names.end());
  ToolResult extracted = run_tav(extract);
  EXPECT_EQ(extracted.status, status);
  EXPECT_EQ(extracted.err, c.err);
  EXPECT_EQ(extracted.out, "");
  std::map<std::string, std::string> expected;
  for (const Stored& s : kStored)
    if (c.chosen.count(s.name) != 0) expected[s.placed] = s.content;
  EXPECT_EQ(files_below(dir.file("out")), expected);
  if (c.chosen.empty()) {
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SelectionTest,
    ::testing::Values(
        SelectionCase{"exact_name", {"docs/a.txt"}, {"docs/a.txt"}, ""},
        SelectionCase{"empty_entry", {"e"}, {"e"}, ""},
        SelectionCase{"folder", {"docs"}, {"docs/a.txt", "docs/sub/b.txt"}, ""},
        SelectionCase{"folder_with_slash", {"docs/"}, {"docs/a.txt", "docs/sub/b.txt"}, ""},
        SelectionCase{"deeper_folder", {"docs/sub"}, {"docs/sub/b.txt"}, ""},
        SelectionCase{"normalised_name", {"./docs//a.txt"}, {"docs/a.txt"}, ""},
        SelectionCase{"normalised_entry", {"f/g"}, {"./f//g"}, ""},
        SelectionCase{"normalised_entry_folder", {"./f/"}, {"./f//g"}, ""},
        SelectionCase{"several_names", {"a.txt", "docs/sub", "docsx"},
                      {"a.txt", "docs/sub/b.txt", "docsx"}, ""},
        SelectionCase{"overlapping_names", {"docs", "docs/a.txt"},
                      {"docs/a.txt", "docs/sub/b.txt"}, ""},
        SelectionCase{"dot_chooses_all", {"."},
                      {"a.txt", "docs/a.txt", "docs/sub/b.txt", "docsx", "./f//g", "e"}, ""},
        SelectionCase{"not_found", {"nope"}, {}, "ERROR: not found in archive: nope\n"},
        SelectionCase{"name_prefix_is_no_folder", {"doc"}, {}, "ERROR: not found in archive: doc\n"},
        SelectionCase{"below_a_file", {"a.txt/x"}, {}, "ERROR: not found in archive: a.txt/x\n"},
        SelectionCase{"each_missing_name_is_named", {"zz", "docs", "yy"}, {},
                      "ERROR: not found in archive: zz\nERROR: not found in archive: yy\n"}),
    tavtest::CaseLabel());

// A name that chooses nothing leaves what is at the destination as it was.
TEST(SelectionRefusalTest, WritesNothingWhenANameIsMissing) {
  TempDir dir;
  write_file(dir.file("a.tav"), stored_archive());
  std::filesystem::create_directories(dir.file("out/docs"));
  write_file(dir.file("out/docs/a.txt"), "precious");
  ToolResult r = run_tav({"-C", dir.file("out"), "-x", dir.file("a.tav"), "docs", "missing"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: not found in archive: missing\n");
  EXPECT_EQ(files_below(dir.file("out")),
            (std::map<std::string, std::string>{{"docs/a.txt", "precious"}}));
}

// Thirty entries whose listing order (by the hash of the name) is not the
// order they are stored in.
FixtureArchive numbered_archive() {
  FixtureArchive archive;
  archive.product_info = {{"beta", "1.0"}};
  for (int i = 0; i < 30; ++i) {
    std::string name = "n" + std::to_string(i);
    archive.entries.push_back({name, "<" + name + ">", 0644});
  }
  return archive;
}

TEST(ToStdoutTest, WritesTheContentsInIndexOrderAndNoFile) {
  TempDir dir;
  FixtureArchive archive = numbered_archive();
  write_file(dir.file("a.tav"), archive.bytes());
  std::filesystem::create_directory(dir.file("out"));
  std::string all;
  for (const auto& entry : archive.entries) all += entry.content;
  // The listing visits the entries in another order: the output below shows
  // the index order, not the enumeration's.
  ToolResult listed = run_tav({"-t", dir.file("a.tav")});
  std::string listed_contents;
  std::istringstream lines(listed.out);
  std::string line;
  std::getline(lines, line);  // SIZE MODE NAME
  while (std::getline(lines, line)) listed_contents += "<" + line.substr(line.rfind('\t') + 1) + ">";
  ASSERT_NE(listed_contents, all);

  ToolResult out = run_tav({"-C", dir.file("out"), "--to-stdout", "-x", dir.file("a.tav")});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, all);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));

  ToolResult chosen =
      run_tav({"-C", dir.file("out"), "-x", dir.file("a.tav"), "n7", "n12", "n3", "--to-stdout"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.out, "<n3><n7><n12>");
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));

  ToolResult missing = run_tav({"--to-stdout", "-x", dir.file("a.tav"), "n3", "n99"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ERROR: not found in archive: n99\n");
}

TEST(ToStdoutTest, AFailedWriteFails) {
  TempDir dir;
  write_file(dir.file("a.tav"), stored_archive());
  ToolResult r = run_program(
      {"sh", "-c", std::string("exec \"") + tavtest::tav_binary() + "\" --to-stdout -x \"" +
                       dir.file("a.tav") + "\" > /dev/full"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: could not write to standard output: No space left on device\n");
}

// Standard output a pipe whose reader has gone, before tav starts: with
// SIGPIPE ignored the write fails with EPIPE, which must end the run with a
// message; with SIGPIPE at its default the run ends by the signal, quietly.
ToolResult run_into_closed_pipe(const std::vector<std::string>& args, bool ignore_sigpipe,
                                const std::string& err_path) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  close(fds[0]);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(fds[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    tavtest::exec_tav(args);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ToolResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = read_file(err_path);
  return result;
}

TEST(ToStdoutTest, AReaderGoneFailsOrEndsByTheSignal) {
  TempDir dir;
  write_file(dir.file("a.tav"), stored_archive());
  const std::vector<std::string> args{"--to-stdout", "-x", dir.file("a.tav")};
  ToolResult ignored = run_into_closed_pipe(args, true, dir.file("err1"));
  EXPECT_EQ(ignored.status, 255);
  EXPECT_EQ(ignored.err, "ERROR: could not write to standard output: Broken pipe\n");
  ToolResult by_signal = run_into_closed_pipe(args, false, dir.file("err2"));
  EXPECT_EQ(by_signal.status, 128 + SIGPIPE);
  EXPECT_EQ(by_signal.err, "");
}

// Two entries that claim the same content bytes: nothing is written, and -x
// ends with 1 as at any content collision.
TEST(ToStdoutTest, AContentCollisionWritesNothing) {
  TempDir dir;
  FixtureArchive archive;
  archive.old_format = true;
  archive.content_start = 256;  // the index after zeros: contents may lie in [20, 256)
  archive.entries = {tavtest::index_only_entry(100, 10, 0644, "a"),
                     tavtest::index_only_entry(100, 10, 0644, "b")};
  write_file(dir.file("a.tav"), archive.bytes());
  ToolResult r = run_tav({"--to-stdout", "-x", dir.file("a.tav")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: file content collision in tav_enum_items()\n");
}

TEST(ToStdoutTest, IsRefusedWhereItCannotApply) {
  TempDir dir;
  write_file(dir.file("a.tav"), stored_archive());
  ToolResult list = run_tav({"--to-stdout", "-t", dir.file("a.tav")});
  EXPECT_EQ(list.status, 255);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "ERROR: --to-stdout needs -x\n");
  ToolResult verbose = run_tav({"--verbose", "--to-stdout", "-x", dir.file("a.tav")});
  EXPECT_EQ(verbose.status, 255);
  EXPECT_EQ(verbose.out, "");
  EXPECT_EQ(verbose.err,
            "ERROR: --verbose cannot be given with --to-stdout: its report would be mixed into "
            "the contents\n");
}

}  // namespace
