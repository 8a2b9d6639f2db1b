// What the signing writer does to the file already at its output path, with
// the shared certificate database: a failed signing run keeps the old file, a
// successful one replaces it; signing interrupted at its password prompt or
// signalled at each point of a run; every writer through a descriptor, a
// pipe and a terminal; writers whose source is rewritten while they copy it.
#include <fcntl.h>      // open, AT_FDCWD
#include <signal.h>     // SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL
#include <sys/stat.h>   // mkdir, utimensat
#include <sys/wait.h>   // WIFSIGNALED
#include <unistd.h>     // symlink, pwrite

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "atomic_output.h"

namespace {

INSTANTIATE_TEST_SUITE_P(
    Writers, ExistingOutputTest,
    ::testing::Values(
        FailureCase{"sign_missing_database",
                    {"-d", "nodb", "-n", "signer0", "-s", "plain.tav", "{out}"},
                    std::nullopt,
                    "ERROR: Could not initialize NSS\nERROR: Could not init config dir: nodb\n"},
        FailureCase{"sign_same_file",
                    {"-d", "{db}", "-n", "signer0", "-s", "{out}", "{out}"},
                    std::nullopt,
                    "ERROR: source and target are the same file\n"},
        FailureCase{"sign_same_file_by_another_name",
                    {"-d", "{db}", "-n", "signer0", "-s", "./out", "{out}"},
                    std::nullopt,
                    "ERROR: source and target are the same file\n"},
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
                    "ERROR: TAV is already signed\n"},
        FailureCase{"sign_missing_source",
                    {"-d", "{db}", "-n", "signer0", "-s", "nope.tav", "{out}"},
                    std::nullopt,
                    "ERROR: could not open source file: nope.tav"}),
    tavtest::CaseLabel());

INSTANTIATE_TEST_SUITE_P(Writers, WriterOutputTest,
                         ::testing::Values(kSign, kSignWithPassword),
                         tavtest::CaseLabel());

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
            "sh", tavtest::tav_binary()};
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
      {"sh", "-c", "{ printf HEADER; \"$@\"; printf TRAILER; } >> combined", "sh",
       tavtest::tav_binary(), "-n1", "-X", "signed.tav", "/dev/stdout"},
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

}  // namespace
