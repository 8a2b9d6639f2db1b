// What every writer (-c, -s, -r, -X, -I) does to the file already at its
// output path: a failed, interrupted or killed run leaves it byte for byte,
// with its mode and no temporary beside it; only a successful run replaces it,
// keeping its permission bits, and through a symbolic link it replaces the
// file the link names. Outputs that are not regular files are written in place.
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
constexpr auto kPatience = std::chrono::seconds(20);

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
        FailureCase{"sign_unknown_nickname",
                    {"-d", "{db}", "-n", "nosuch", "-s", "plain.tav", "{out}"},
                    std::nullopt,
                    "ERROR: Could not find cert from nickname"},
        FailureCase{"sign_wrong_password_from_pipe",
                    {"-d", "{locked}", "-n", "locked", "-s", "plain.tav", "{out}"},
                    "wrong\n",
                    "ERROR: Could not find private key"},
        FailureCase{"sign_already_signed",
                    {"-d", "{db}", "-n", "signer0", "-s", "signed.tav", "{out}"},
                    std::nullopt,
                    "ERROR: TAV is already signed"},
        FailureCase{"sign_missing_source",
                    {"-d", "{db}", "-n", "signer0", "-s", "nope.tav", "{out}"},
                    std::nullopt,
                    "ERROR: could not open source file: nope.tav"},
        FailureCase{"strip_missing_source",
                    {"-r", "nope.tav", "{out}"},
                    std::nullopt,
                    "ERROR: could not open source file: nope.tav"},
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

INSTANTIATE_TEST_SUITE_P(Writers, WriterOutputTest,
                         ::testing::Values(kCreate, kSign, kSignWithPassword, kStrip, kExport,
                                           kImport),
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

// ---- Interrupts and SIGKILL ----

// tav run in the background with standard input a pipe that the test keeps
// open, so a read from it waits; its outputs go to /dev/null. Given a pause
// point, the run stops there (see pause_point.h) until resumed, so a test acts
// at that exact moment. The run is signalled on purpose, so it has no leak
// check: a signal arriving during that check at exit gives a report of noise.
class BackgroundRun {
 public:
  static constexpr int kPauseFd = 3;

  BackgroundRun(const std::vector<std::string>& args, const std::string& cwd,
                const std::string& pause_at = "") {
    int in_pipe[2];
    if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    int pause_pair[2] = {-1, -1};
    if (!pause_at.empty() && socketpair(AF_UNIX, SOCK_STREAM, 0, pause_pair) != 0)
      throw std::runtime_error("socketpair failed");
    std::string no_leak_check = tavtest::asan_options_without_leak_check();
    std::string pause_env = "TAV_TEST_PAUSE_AT=" + pause_at;
    std::string pause_fd_env = "TAV_TEST_PAUSE_FD=" + std::to_string(kPauseFd);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      // As at a terminal: a runner started in the background may have left
      // signals (SIGINT, SIGQUIT, SIGPIPE) ignored, which exec would pass on.
      for (int signo = 1; signo < NSIG; ++signo)
        if (signo != SIGKILL && signo != SIGSTOP) signal(signo, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(in_pipe[0], 0);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      close(in_pipe[1]);
      putenv(no_leak_check.data());
      if (pause_pair[1] >= 0) {
        dup2(pause_pair[1], kPauseFd);
        putenv(pause_env.data());
        putenv(pause_fd_env.data());
      }
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(TAV_BINARY)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TAV_BINARY, argv.data());
      _exit(127);
    }
    close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    if (pause_pair[1] >= 0) close(pause_pair[1]);
    pause_fd_ = pause_pair[0];
  }
  ~BackgroundRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pause_fd_ >= 0) close(pause_fd_);
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  void send(int signo) { kill(pid_, signo); }
  // The name of the point once the run has stopped there; "" when it ended or
  // the time-out passed first.
  std::string wait_for_pause() {
    std::string line;
    char c;
    struct pollfd ready = {pause_fd_, POLLIN, 0};
    while (line.empty() || line.back() != '\n') {
      int waited = poll(&ready, 1, static_cast<int>(kPatience / std::chrono::milliseconds(1)));
      if (waited < 0 && errno == EINTR) continue;
      if (waited <= 0 || read(pause_fd_, &c, 1) != 1) return "";
      line += c;
    }
    line.pop_back();
    return line;
  }
  // Lets a paused run carry on.
  void resume() {
    char go = 1;
    if (write(pause_fd_, &go, 1) != 1) throw std::runtime_error("resume failed");
  }
  // The wait status once the run has ended, or nothing after the time-out.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  // True once the process waits in a read from its standard input, within
  // the time-out (the first two fields of /proc/PID/syscall: the call's
  // number and its first argument, the descriptor).
  bool wait_until_reading_stdin() {
    std::string reading = std::to_string(SYS_read) + " 0x0 ";
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string call = read_file("/proc/" + std::to_string(pid_) + "/syscall");
      if (call.compare(0, reading.size(), reading) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int pause_fd_ = -1;
};

// Starts signing onto "work/out" (an older file) with a password-protected key
// and returns once it waits for the password on its standard input, a pipe;
// temp_name receives the name of the temporary beside the output.
std::unique_ptr<BackgroundRun> start_waiting_signer(const Scene& scene, std::string* temp_name) {
  if (mkdir(scene.file("work").c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
  write_with_mode(scene.file("work/out"), kOldBytes, kOldMode);
  auto run = std::make_unique<BackgroundRun>(
      expand({"-d", "{locked}", "-n", "locked", "-s", "plain.tav", "work/out"}, ""),
      scene.root(), PAUSE_OUTPUT_OPENED);
  EXPECT_EQ(run->wait_for_pause(), PAUSE_OUTPUT_OPENED);
  for (const std::string& name : names_in(scene.file("work")))
    if (name != "out") *temp_name = name;
  run->resume();
  EXPECT_TRUE(run->wait_until_reading_stdin());
  return run;
}

class InterruptTest : public ::testing::TestWithParam<int> {};

TEST_P(InterruptTest, AtPasswordPromptRemovesTheTemporaryAndKeepsTheOldOutput) {
  const int signo = GetParam();
  Scene scene;
  std::string temp_name;
  auto run = start_waiting_signer(scene, &temp_name);
  ASSERT_NE(temp_name, "") << "no temporary appeared beside the output";
  run->send(signo);
  std::optional<int> status = run->wait_for_end(kPatience);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signo) << *status;
  EXPECT_EQ(read_file(scene.file("work/out")), kOldBytes);
  EXPECT_EQ(mode_of(scene.file("work/out")), kOldMode);
  EXPECT_EQ(names_in(scene.file("work")), std::vector<std::string>{"out"});
}

std::string signal_name(const ::testing::TestParamInfo<int>& info) {
  const char* name = sigabbrev_np(info.param);
  return name != nullptr ? name : "RT" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT), signal_name);

// The temporary is removed in the directory it was made in, even when that
// directory has been renamed and a link to another one put at its old path.
TEST(InterruptTest, RemovalFollowsTheDirectoryNotItsPath) {
  Scene scene;
  std::string temp_name;
  auto run = start_waiting_signer(scene, &temp_name);
  ASSERT_NE(temp_name, "");
  ASSERT_EQ(mkdir(scene.file("decoy").c_str(), 0755), 0);
  write_file(scene.file("decoy/" + temp_name), "not tav's");
  ASSERT_EQ(rename(scene.file("work").c_str(), scene.file("moved").c_str()), 0);
  ASSERT_EQ(symlink("decoy", scene.file("work").c_str()), 0);
  run->send(SIGTERM);
  ASSERT_TRUE(run->wait_for_end(kPatience).has_value());
  EXPECT_EQ(read_file(scene.file("decoy/" + temp_name)), "not tav's");
  EXPECT_EQ(names_in(scene.file("moved")), std::vector<std::string>{"out"});
  EXPECT_EQ(read_file(scene.file("moved/out")), kOldBytes);
}

class SignalledRunTest : public ::testing::TestWithParam<int> {};

// Signalled at each point of a run (the temporary just made, mid-copy, all
// written, in place), a writer leaves at its output path the old file until
// the new one is in place, and then the complete new one. SIGKILL leaves the
// temporary beside it; a signal it can catch, nothing.
TEST_P(SignalledRunTest, LeavesTheOldOrTheCompleteNewOutput) {
  const int signo = GetParam();
  Scene scene;
  FixtureArchive big;
  big.product_info = {{"beta", "1.0"}};
  big.entries = {{"big.bin", tavtest::byte_pattern(1 << 20, 3), 0644}};
  write_file(scene.file("big.bin"), big.entries[0].content);
  write_file(scene.file("big.tav"), big.bytes());
  big.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 1)}};
  write_file(scene.file("big-signed.tav"), big.bytes());
  const WriterCase writers[] = {
      {"create", {"-H", "c", "-V", "1", "-c", "{out}", "big.bin"}, std::nullopt},
      {"sign", {"-d", "{db}", "-n", "signer0", "-s", "big.tav", "{out}"}, std::nullopt},
      {"strip", {"-r", "big-signed.tav", "{out}"}, std::nullopt},
  };
  struct Moment {
    const char* point;
    bool in_place;  // the new output is at the path by then
  };
  const Moment moments[] = {{PAUSE_OUTPUT_OPENED, false},
                            {PAUSE_COPYING, false},
                            {PAUSE_BEFORE_COMMIT, false},
                            {PAUSE_COMMITTED, true}};
  for (const WriterCase& writer : writers) {
    ASSERT_EQ(run_writer(writer, scene, "fresh").status, 0) << writer.label;
    std::string complete = read_file(scene.file("fresh"));
    std::vector<std::string> before = names_in(scene.root());
    for (const Moment& moment : moments) {
      SCOPED_TRACE(std::string(writer.label) + " signalled at " + moment.point);
      write_with_mode(scene.file("out"), kOldBytes, kOldMode);
      BackgroundRun run(expand(writer.args, "out"), scene.root(), moment.point);
      ASSERT_EQ(run.wait_for_pause(), moment.point);
      run.send(signo);
      std::optional<int> status = run.wait_for_end(kPatience);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signo) << *status;
      EXPECT_EQ(read_file(scene.file("out")), moment.in_place ? complete : kOldBytes);
      EXPECT_EQ(mode_of(scene.file("out")), kOldMode);
      std::vector<std::string> extra;
      for (const std::string& name : names_in(scene.root()))
        if (!std::binary_search(before.begin(), before.end(), name)) extra.push_back(name);
      EXPECT_EQ(extra.size(), signo == SIGKILL && !moment.in_place ? 1u : 0u);
      for (const std::string& name : extra) std::filesystem::remove(scene.file(name));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledRunTest, ::testing::Values(SIGKILL, SIGTERM, SIGINT),
                         signal_name);

// ---- Outputs reached through a descriptor, pipes and terminals ----

const WriterCase kAllWriters[] = {kCreate, kSign, kStrip, kExport, kImport};

bool seeks_in_its_output(const WriterCase& c) {
  return c.label == kCreate.label || c.label == kSign.label;
}

// tav, with {out} a descriptor link, between two writes of the shell to the
// same standard output: redirected (">") or appended (">>") to a regular file.
// The file gets what the shell wrote, the output, and what the shell wrote
// after, in that order.
TEST(DescriptorOutputTest, RegularFileBehindStandardOutputIsWrittenInPlace) {
  Scene scene;
  for (const WriterCase& c : kAllWriters) {
    ASSERT_EQ(run_writer(c, scene, "fresh").status, 0) << c.label;
    std::string expected = read_file(scene.file("fresh"));
    for (const char* link : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
      for (const char* redirect : {">", ">>"}) {
        SCOPED_TRACE(std::string(c.label) + " to " + link + " " + redirect);
        write_file(scene.file("combined"), "LOG\n");
        std::vector<std::string> argv{
            "sh", "-c", std::string("{ printf HEADER; \"$@\"; printf TRAILER; } ") + redirect +
                            " combined",
            "sh", TAV_BINARY};
        for (const std::string& a : expand(c.args, link)) argv.push_back(a);
        tavtest::RunOptions options = tavtest::in_dir(scene.root());
        options.input = c.input;
        ToolResult r = tavtest::run_program(argv, options);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string before = std::string(redirect) == ">>" ? "LOG\n" : "";
        EXPECT_EQ(read_file(scene.file("combined")), before + "HEADER" + expected + "TRAILER");
      }
    }
  }
}

// A failed run through a descriptor writes nothing to it.
TEST(DescriptorOutputTest, FailedRunWritesNothingThroughTheDescriptor) {
  Scene scene;
  ToolResult r = tavtest::run_program(
      {"sh", "-c", "{ printf HEADER; \"$@\"; printf TRAILER; } >> combined", "sh", TAV_BINARY,
       "-n1", "-X", "signed.tav", "/dev/stdout"},
      tavtest::in_dir(scene.root()));
  EXPECT_NE(r.err.find("ERROR: Signature index was out of range"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(scene.file("combined")), "HEADERTRAILER");
}

// Standard output a pipe: writers that seek back in their output refuse it
// before writing anything; the others stream to it.
TEST(DescriptorOutputTest, PipeTakesStreamsAndRefusesSeekingWriters) {
  Scene scene;
  for (const WriterCase& c : kAllWriters) {
    ASSERT_EQ(run_writer(c, scene, "fresh").status, 0) << c.label;
    ToolResult r = run_writer(c, scene, "/dev/stdout");
    if (seeks_in_its_output(c)) {
      EXPECT_EQ(r.status, 255) << c.label;
      EXPECT_EQ(r.out, "") << c.label;
      EXPECT_EQ(r.err.rfind("ERROR: could not create target file: /dev/stdout: the output must be "
                            "a file that can be seeked",
                            0),
                0u)
          << c.label << ": " << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
      EXPECT_EQ(r.out, read_file(scene.file("fresh"))) << c.label;
    }
  }
}

// The same on a terminal: nothing reaches it from a writer that must seek.
TEST(DescriptorOutputTest, TerminalRefusesSeekingWriters) {
  Scene scene;
  for (const WriterCase& c : kAllWriters) {
    if (c.input) continue;  // the terminal is standard input too
    std::vector<std::string> args{"-C", scene.root()};
    for (const std::string& a : expand(c.args, "/dev/stdout")) args.push_back(a);
    ToolResult r = tavtest::run_tav_on_terminal(args, {});
    if (seeks_in_its_output(c)) {
      EXPECT_EQ(r.status, 255) << c.label;
      EXPECT_EQ(r.out, "") << c.label;
      EXPECT_EQ(r.err.rfind("ERROR: could not create target file: /dev/stdout: ", 0), 0u)
          << c.label << ": " << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
      EXPECT_NE(r.out, "") << c.label;
    }
  }
}

// ---- A source changed while a writer reads it ----

// Stopped mid-copy, with the source's layout already read, the source is
// rewritten in place with other bytes of the same length; the writer then
// fails without replacing its output.
TEST(SourceRewrittenTest, WritersFailAndKeepTheOldOutput) {
  Scene scene;
  FixtureArchive big;
  big.product_info = {{"beta", "1.0"}};
  big.entries = {{"big.bin", tavtest::byte_pattern(1 << 20, 3), 0644}};
  std::string unsigned_bytes = big.bytes();
  big.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 1)}};
  std::string signed_bytes = big.bytes();
  big.entries[0].content = tavtest::byte_pattern(1 << 20, 9);
  std::string rewritten_signed = big.bytes();
  big.signatures.clear();
  std::string rewritten_unsigned = big.bytes();
  const WriterCase writers[] = {
      {"sign", {"-d", "{db}", "-n", "signer0", "-s", "source.tav", "{out}"}, std::nullopt},
      {"strip", {"-r", "source.tav", "{out}"}, std::nullopt},
      {"import", {"-n0", "-I", "source.tav", "sig.b64", "{out}"}, std::nullopt},
  };
  for (const WriterCase& writer : writers) {
    SCOPED_TRACE(writer.label);
    bool is_sign = std::string(writer.label) == "sign";
    write_file(scene.file("source.tav"), is_sign ? unsigned_bytes : signed_bytes);
    // An old time, so the rewrite's time differs however coarse the clock.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, scene.file("source.tav").c_str(), old_times, 0), 0);
    write_with_mode(scene.file("out"), kOldBytes, kOldMode);
    std::vector<std::string> before = names_in(scene.root());
    BackgroundRun run(expand(writer.args, "out"), scene.root(), PAUSE_COPYING);
    ASSERT_EQ(run.wait_for_pause(), PAUSE_COPYING);
    {
      std::string rewritten = is_sign ? rewritten_unsigned : rewritten_signed;
      int fd = open(scene.file("source.tav").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0),
                static_cast<ssize_t>(rewritten.size()));
      close(fd);
    }
    run.resume();
    std::optional<int> status = run.wait_for_end(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
    EXPECT_EQ(read_file(scene.file("out")), kOldBytes);
    EXPECT_EQ(names_in(scene.root()), before);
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
      {"sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh", TAV_BINARY, "-H", "c", "-V", "1", "-c",
       "out", "big.bin"},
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
                                  TAV_BINARY};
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
