// "-" with the operations that need certificates or keys: a piped archive
// verified, extracted after verification and signed; a signature written to
// standard output; passwords never taken from a standard input that holds an
// input; a terminal refused as the archive and as the output.
#include <sys/stat.h>  // chmod

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nss_fixture.h"

using tavtest::file_exists;
using tavtest::protected_db;
using tavtest::read_file;
using tavtest::RunOptions;
using tavtest::signing_db;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

RunOptions piped_in(const TempDir& dir, const std::string& input) {
  RunOptions options = tavtest::in_dir(dir.path().string());
  options.input = input;
  return options;
}

// The archive signed by signer0, as a file and through a pipe.
TEST(PipedSignedArchive, VerifiesAsTheFileDoes) {
  TempDir dir;
  const std::string archive = read_file(tavtest::signed_by_one_path());
  write_file(dir.file("a.tav"), archive);
  const std::string cert = signing_db().identity("signer0").cert_pem;
  ToolResult named = tavtest::run_tav({"--cert", cert, "-v", "a.tav"},
                                      tavtest::in_dir(dir.path().string()));
  ToolResult piped = tavtest::run_tav({"--cert", cert, "-v", "-"}, piped_in(dir, archive));
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, named.out);
  EXPECT_EQ(piped.err, named.err);
  // A changed byte fails through the pipe as well.
  std::string changed = archive;
  changed[changed.size() - 3] = static_cast<char>(changed[changed.size() - 3] ^ 1);
  ToolResult refused = tavtest::run_tav({"--cert", cert, "-v", "-"}, piped_in(dir, changed));
  EXPECT_EQ(refused.status, 255);
}

TEST(PipedSignedArchive, IsExtractedAfterVerification) {
  TempDir by_name;
  TempDir by_pipe;
  const std::string archive = read_file(tavtest::signed_by_one_path());
  write_file(by_name.file("a.tav"), archive);
  const std::string cert = signing_db().identity("signer0").cert_pem;
  ToolResult named = tavtest::run_tav({"--cert", cert, "-x", "a.tav"},
                                      tavtest::in_dir(by_name.path().string()));
  ToolResult piped = tavtest::run_tav({"--cert", cert, "-x", "-"}, piped_in(by_pipe, archive));
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, named.out);
  for (const char* name : {"docs/a.txt", "b", "c"})
    EXPECT_EQ(read_file(by_pipe.file(name)), read_file(by_name.file(name))) << name;
  // With a certificate that did not sign it nothing is placed.
  TempDir refused_dir;
  ToolResult refused = tavtest::run_tav(
      {"--cert", signing_db().identity("signer1").cert_pem, "-x", "-"},
      piped_in(refused_dir, archive));
  EXPECT_EQ(refused.status, 255);
  EXPECT_FALSE(file_exists(refused_dir.file("b")));
}

// -s from a pipe and to standard output: the bytes of signing the file.
TEST(PipedSigning, GivesTheBytesOfSigningTheFile) {
  TempDir dir;
  const std::string archive = tavtest::shared_example_archive().bytes();
  write_file(dir.file("u.tav"), archive);
  const std::vector<std::string> key = {"-d", signing_db().dir, "-n0", "signer0", "-s"};
  auto with = [&](const std::string& in, const std::string& out) {
    std::vector<std::string> args = key;
    args.push_back(in);
    args.push_back(out);
    return args;
  };
  ToolResult named = tavtest::run_tav(with("u.tav", "named.tav"), tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(named.status, 0) << named.err;
  ToolResult from_pipe = tavtest::run_tav(with("-", "piped.tav"), piped_in(dir, archive));
  EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
  EXPECT_EQ(read_file(dir.file("piped.tav")), read_file(dir.file("named.tav")));
  ToolResult through = tavtest::run_tav(with("-", "-"), piped_in(dir, archive));
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(through.out, read_file(dir.file("named.tav")));
}

// With "-" as an input, a password comes from --password-file or the
// terminal, never from standard input; with neither, the run says so.
TEST(PipedSigning, PasswordNeverComesFromStandardInput) {
  TempDir dir;
  const std::string archive = tavtest::shared_example_archive().bytes();
  write_file(dir.file("u.tav"), archive);
  write_file(dir.file("pw"), std::string(tavtest::kProtectedPassword) + "\n");
  ASSERT_EQ(chmod(dir.file("pw").c_str(), 0600), 0);
  ToolResult with_file = tavtest::run_tav({"-d", protected_db().dir, "-n", "locked",
                                           "--password-file", "pw", "-s", "-", "s.tav"},
                                          piped_in(dir, archive));
  EXPECT_EQ(with_file.status, 0) << with_file.err;
  ToolResult checked = tavtest::run_tav({"-d", protected_db().dir, "-n", "locked", "-v", "s.tav"},
                                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(checked.status, 0) << checked.err;
  // No terminal (a new session has none) and no password file: refused.
  ToolResult no_tty = tavtest::run_program(
      {"setsid", "-w", tavtest::tav_binary(), "-d", protected_db().dir, "-n", "locked", "-s", "-",
       "s2.tav"},
      piped_in(dir, archive));
  EXPECT_EQ(no_tty.status, 255);
  EXPECT_NE(no_tty.err.find("ERROR: a password is needed and standard input is an input of this "
                            "run: give --password-file, or run on a terminal\n"),
            std::string::npos)
      << no_tty.err;
  EXPECT_FALSE(file_exists(dir.file("s2.tav")));
}

// --sign-digest with "-" as its output prints the base64 text.
TEST(SignDigestToStandardOutput, PrintsTheText) {
  TempDir dir;
  write_file(dir.file("u.tav"), tavtest::shared_example_archive().bytes());
  const auto here = tavtest::in_dir(dir.path().string());
  ASSERT_EQ(tavtest::run_tav({"--prepare", "2048", "u.tav", "p.tav"}, here).status, 0);
  ToolResult digest = tavtest::run_tav({"--digest", "p.tav"}, here);
  ASSERT_EQ(digest.status, 0) << digest.err;
  write_file(dir.file("d.txt"), digest.out);
  const std::vector<std::string> key = {"-d", signing_db().dir, "-n", "signer0", "--sign-digest",
                                        "d.txt"};
  std::vector<std::string> to_file = key;
  to_file.push_back("sig.b64");
  ASSERT_EQ(tavtest::run_tav(to_file, here).status, 0);
  std::vector<std::string> to_stdout = key;
  to_stdout.push_back("-");
  ToolResult printed = tavtest::run_tav(to_stdout, here);
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out, read_file(dir.file("sig.b64")));
}

struct PrepareCase {
  const char* label;
  std::vector<std::string> head;  // the arguments before the input and the output
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.label; }

class PrepareThroughStreams : public ::testing::TestWithParam<PrepareCase> {};

// --prepare in both forms (BITS in out, and --cert FILE --prepare in out):
// "-" as the input reads standard input, "-" as the output writes standard
// output, each giving the bytes of the run on files.
TEST_P(PrepareThroughStreams, GivesTheBytesOfTheFiles) {
  TempDir dir;
  const std::string archive = tavtest::shared_example_archive().bytes();
  write_file(dir.file("u.tav"), archive);
  const auto here = tavtest::in_dir(dir.path().string());
  auto with = [&](const std::string& in, const std::string& out) {
    std::vector<std::string> args = GetParam().head;
    args.push_back(in);
    args.push_back(out);
    return args;
  };
  ToolResult named = tavtest::run_tav(with("u.tav", "named.tav"), here);
  ASSERT_EQ(named.status, 0) << named.err;
  const std::string expected = read_file(dir.file("named.tav"));
  ASSERT_GT(expected.size(), archive.size());

  ToolResult from_pipe = tavtest::run_tav(with("-", "piped.tav"), piped_in(dir, archive));
  EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
  EXPECT_EQ(from_pipe.err, "");
  ASSERT_TRUE(file_exists(dir.file("piped.tav")));
  EXPECT_EQ(read_file(dir.file("piped.tav")), expected);

  ToolResult to_stdout = tavtest::run_tav(with("u.tav", "-"), here);
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.err, "");
  EXPECT_EQ(to_stdout.out, expected);

  ToolResult through = tavtest::run_tav(with("-", "-"), piped_in(dir, archive));
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(through.out, expected);
  EXPECT_FALSE(file_exists(dir.file("-")));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PrepareThroughStreams,
    ::testing::Values(PrepareCase{"key_sizes", {"--prepare", "2048"}},
                      PrepareCase{"certificate",
                                  {"--cert", signing_db().identity("signer0").cert_pem,
                                   "--prepare"}}),
    tavtest::CaseLabel());

struct TerminalCase {
  const char* label;
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.label; }

class TerminalAsStream : public ::testing::TestWithParam<TerminalCase> {};

// Standard input and output on a terminal: neither is an archive.
TEST_P(TerminalAsStream, IsRefused) {
  TempDir dir;
  write_file(dir.file("u.tav"), tavtest::shared_example_archive().bytes());
  std::vector<std::string> args = {"-C", dir.path().string()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ToolResult result = tavtest::run_tav_on_terminal(args, {});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, GetParam().err);
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TerminalAsStream,
    ::testing::Values(
        TerminalCase{"list_input", {"-t", "-"},
                     "ERROR: standard input is a terminal, not an archive\n"},
        TerminalCase{"sign_input",
                     {"-d", signing_db().dir, "-n0", "signer0", "-s", "-", "out.tav"},
                     "ERROR: standard input is a terminal, not an archive\n"},
        TerminalCase{"create_output", {"-H", "c", "-V", "1", "-c", "-", "u.tav"},
                     "ERROR: could not create target file: standard output is a terminal, not a "
                     "place for an archive\n"},
        TerminalCase{"strip_output", {"-r", "u.tav", "-"},
                     "ERROR: could not create target file: standard output is a terminal, not a "
                     "place for an archive\n"}),
    tavtest::CaseLabel());

}  // namespace
