// What every writer (-c, -s, -r, -X, -I) does to the file already at its
// output path: the shared scene, the writers' arguments, the two tables'
// tests (a failed run keeps the old file; a successful one replaces it) and
// the signal names of the interrupt tests, which run tav in the background
// (background_run.h). The rows are
// instantiated by atomic_output_test.cpp and, for the writers that sign with
// the shared certificate database, by atomic_output_signing_test.cpp; each
// includes this file once in its own test program.
#pragma once

#include <fcntl.h>         // open
#include <poll.h>          // poll
#include <signal.h>        // kill, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL
#include <string.h>        // sigabbrev_np
#include <sys/resource.h>  // setrlimit: no core file from SIGQUIT
#include <sys/socket.h>    // socketpair: the pause point's channel
#include <sys/stat.h>      // lstat, chmod, mkdir, umask
#include <sys/syscall.h>   // SYS_read
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork, execv, symlink, readlink

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "background_run.h"
#include "nss_fixture.h"
#include "pause_point.h"
#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::FixtureSignature;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;
using tavtest::file_exists;

namespace {

const std::string kOldBytes = "yesterday's signed archive\n";
constexpr mode_t kOldMode = 0604;  // unlike anything a plain create makes

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write_with_mode(const std::string& path, const std::string& bytes, mode_t mode) {
  write_file(path, bytes);
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed: " + path);
}

std::string unsigned_archive() {
  FixtureArchive a;
  a.product_info = {{"beta", "1.0"}};
  a.entries = {{"docs/a.txt", "hello", 0644}, {"b.bin", tavtest::byte_pattern(3000, 7), 0755}};
  return a.bytes();
}

std::string signed_archive() {
  FixtureArchive a;
  a.product_info = {{"beta", "1.0"}};
  a.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 1)}};
  a.entries = {{"docs/a.txt", "hello", 0644}};
  return a.bytes();
}

// A folder with every writer's inputs and an older file at "out".
class Scene {
 public:
  Scene() {
    write_file(file("a.txt"), "hello");
    write_file(file("plain.tav"), unsigned_archive());
    write_file(file("signed.tav"), signed_archive());
    write_file(file("longer.tav"), signed_archive() + "tail");  // size field disagrees
    write_file(file("short.b64"), "AAAAAAAAAAAAAAAAAAAAAA==\n");  // 16 bytes
    write_file(file("bad.b64"), "this is not base64 at all!\n");
    ToolResult exported = run_tav({"-n0", "-X", file("signed.tav"), file("sig.b64")});
    if (exported.status != 0) throw std::runtime_error("export failed: " + exported.err);
    write_with_mode(file("out"), kOldBytes, kOldMode);
  }
  std::string root() const { return dir_.path().string(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

// Arguments of a run, with "{out}" for the output path and "{db}" / "{locked}"
// for the shared certificate databases (without and with a password).
std::vector<std::string> expand(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> result;
  for (const std::string& a : args) {
    if (a == "{out}")
      result.push_back(out);
    else if (a == "{db}")
      result.push_back(tavtest::signing_db().dir);
    else if (a == "{locked}")
      result.push_back(tavtest::protected_db().dir);
    else
      result.push_back(a);
  }
  return result;
}

const std::string kPasswordLine = std::string(tavtest::kProtectedPassword) + "\n";

// ---- Failures ----

struct FailureCase {
  const char* label;
  std::vector<std::string> args;
  std::optional<std::string> input;  // standard input
  std::string err_part;              // a part of the reason the run prints
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class ExistingOutputTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExistingOutputTest, SurvivesAFailedRun) {
  const FailureCase& c = GetParam();
  Scene scene;
  std::vector<std::string> before = names_in(scene.root());
  tavtest::RunOptions options = tavtest::in_dir(scene.root());
  options.input = c.input;
  ToolResult r = run_tav(expand(c.args, "out"), options);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scene.file("out")), kOldBytes);
  EXPECT_EQ(mode_of(scene.file("out")), kOldMode);
  EXPECT_EQ(names_in(scene.root()), before);  // no temporary left behind
}

// ---- Success ----

struct WriterCase {
  const char* label;
  std::vector<std::string> args;
  std::optional<std::string> input;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.label; }

const WriterCase kCreate{"create", {"-H", "c", "-V", "1", "-c", "{out}", "a.txt"}, std::nullopt};
const WriterCase kSign{"sign", {"-d", "{db}", "-n", "signer0", "-s", "plain.tav", "{out}"},
                       std::nullopt};
const WriterCase kSignWithPassword{
    "sign_with_password", {"-d", "{locked}", "-n", "locked", "-s", "plain.tav", "{out}"},
    kPasswordLine};
const WriterCase kStrip{"strip", {"-r", "signed.tav", "{out}"}, std::nullopt};
const WriterCase kExport{"export", {"-n0", "-X", "signed.tav", "{out}"}, std::nullopt};
const WriterCase kImport{"import", {"-n0", "-I", "signed.tav", "sig.b64", "{out}"}, std::nullopt};

ToolResult run_writer(const WriterCase& c, const Scene& scene, const std::string& out) {
  tavtest::RunOptions options = tavtest::in_dir(scene.root());
  options.input = c.input;
  return run_tav(expand(c.args, out), options);
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

class WriterOutputTest : public ::testing::TestWithParam<WriterCase> {};

// A new output, an existing one, one behind a symbolic link and one behind a
// link to nothing yet all end up with the same bytes; the modes are a plain
// create's for new files and the old file's for replaced ones.
TEST_P(WriterOutputTest, ReplacesOnlyOnSuccessKeepingModeAndLinks) {
  const WriterCase& c = GetParam();
  Scene scene;
  ScopedUmask mask(027);
  ToolResult fresh = run_writer(c, scene, "fresh");
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  std::string expected = read_file(scene.file("fresh"));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(mode_of(scene.file("fresh")), 0640u);

  ASSERT_EQ(mkdir(scene.file("real").c_str(), 0755), 0);
  write_with_mode(scene.file("real/target"), kOldBytes, 0600);
  ASSERT_EQ(symlink("real/target", scene.file("link").c_str()), 0);
  ASSERT_EQ(symlink("real/later", scene.file("dangling").c_str()), 0);
  std::vector<std::string> before = names_in(scene.root());

  for (const char* out : {"out", "link", "dangling"}) {
    ToolResult r = run_writer(c, scene, out);
    EXPECT_EQ(r.status, 0) << out << ": " << r.err;
  }
  EXPECT_EQ(read_file(scene.file("out")), expected);
  EXPECT_EQ(mode_of(scene.file("out")), kOldMode);
  EXPECT_EQ(read_file(scene.file("real/target")), expected);
  EXPECT_EQ(mode_of(scene.file("real/target")), 0600u);
  EXPECT_EQ(read_file(scene.file("real/later")), expected);
  EXPECT_EQ(mode_of(scene.file("real/later")), 0640u);
  EXPECT_EQ(std::filesystem::read_symlink(scene.file("link")), "real/target");
  EXPECT_EQ(std::filesystem::read_symlink(scene.file("dangling")), "real/later");
  EXPECT_EQ(names_in(scene.root()), before);
  EXPECT_EQ(names_in(scene.file("real")), (std::vector<std::string>{"later", "target"}));
}

// ---- Interrupts and SIGKILL ----

// A signal's short name for a test's name.
std::string signal_name(const ::testing::TestParamInfo<int>& info) {
  const char* name = sigabbrev_np(info.param);
  return name != nullptr ? name : "RT" + std::to_string(info.param);
}

}  // namespace
