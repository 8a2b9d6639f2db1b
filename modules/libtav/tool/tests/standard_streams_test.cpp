// "-" as an archive to read is standard input, and "-" as an output is
// standard output. Each reading operation gives through a pipe exactly what it
// gives with the file; each writer writes to standard output exactly the bytes
// it writes to a file, and nothing at all when it fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::FixtureSignature;
using tavtest::file_exists;
using tavtest::read_file;
using tavtest::RunOptions;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

// Two signature slots with made-up bytes: enough for the operations that
// copy or show signatures without checking them.
std::string signed_archive() {
  FixtureArchive fixture;
  fixture.product_info = {"beta", "1.0"};
  fixture.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 1)},
                        FixtureSignature{2, tavtest::byte_pattern(256, 2)}};
  fixture.entries = {{"d/a.txt", "hello", 0644}, {"b", "bytes\n", 0755}};
  return fixture.bytes();
}

std::string plain_archive() {
  FixtureArchive fixture;
  fixture.product_info = {"beta", "1.0"};
  fixture.entries = {{"d/a.txt", "hello", 0644}};
  return fixture.bytes();
}

// The base64 text of a 256-byte signature, for -I.
std::string signature_text() {
  static const char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string bytes = tavtest::byte_pattern(256, 3);
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += digits[(group >> 18) & 63];
    text += digits[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? digits[group & 63] : '=';
  }
  return text + "\n";
}

// A folder holding the archive as src.tav, the signature text and a small
// tree to pack.
void fill(const TempDir& dir, const std::string& archive) {
  write_file(dir.file("src.tav"), archive);
  write_file(dir.file("sig.txt"), signature_text());
  std::filesystem::create_directories(dir.path() / "tree" / "sub");
  write_file(dir.file("tree/one"), "first\n");
  write_file(dir.file("tree/sub/two"), "second\n");
}

std::vector<std::string> substituted(const std::vector<std::string>& args, const char* placeholder,
                                     const std::string& value) {
  std::vector<std::string> out = args;
  for (std::string& arg : out)
    if (arg == placeholder) arg = value;
  return out;
}

struct ReadCase {
  const char* label;
  std::vector<std::string> args;    // "SRC" stands for the archive
  bool plain = false;               // the archive without signatures
  std::vector<std::string> files;   // what the run writes, compared byte for byte
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class PipedArchive : public ::testing::TestWithParam<ReadCase> {};

// The same run twice: on the file, and on "-" fed through a pipe.
TEST_P(PipedArchive, GivesWhatTheFileGives) {
  const ReadCase& c = GetParam();
  const std::string archive = c.plain ? plain_archive() : signed_archive();
  TempDir by_name;
  TempDir by_pipe;
  fill(by_name, archive);
  fill(by_pipe, archive);
  ToolResult named = tavtest::run_tav(substituted(c.args, "SRC", "src.tav"),
                                      tavtest::in_dir(by_name.path().string()));
  RunOptions piped = tavtest::in_dir(by_pipe.path().string());
  piped.input = archive;
  ToolResult from_pipe = tavtest::run_tav_within(60, substituted(c.args, "SRC", "-"), piped);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(from_pipe.status, named.status);
  // A JSON report names the archive as it was given.
  std::string expected_out = named.out;
  const std::string named_field = "\"archive\":\"src.tav\"";
  if (size_t at = expected_out.find(named_field); at != std::string::npos)
    expected_out.replace(at, named_field.size(), "\"archive\":\"-\"");
  EXPECT_EQ(from_pipe.out, expected_out);
  EXPECT_EQ(from_pipe.err, named.err);
  for (const std::string& file : c.files) {
    ASSERT_TRUE(file_exists(by_name.file(file))) << file;
    ASSERT_TRUE(file_exists(by_pipe.file(file))) << file;
    EXPECT_EQ(read_file(by_pipe.file(file)), read_file(by_name.file(file))) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PipedArchive,
    ::testing::Values(
        ReadCase{"list", {"-t", "SRC"}, false, {}},
        ReadCase{"json_list", {"--json", "-t", "SRC"}, false, {}},
        ReadCase{"detailed_info", {"-T", "SRC"}, false, {}},
        ReadCase{"extract", {"-x", "SRC"}, false, {"d/a.txt", "b"}},
        ReadCase{"strip", {"-r", "SRC", "out.tav"}, false, {"out.tav"}},
        ReadCase{"export_signature", {"-n1", "-X", "SRC", "out.txt"}, false, {"out.txt"}},
        ReadCase{"import_signature", {"-n0", "-I", "SRC", "sig.txt", "out.tav"}, false, {"out.tav"}},
        ReadCase{"prepare", {"--prepare", "2048", "SRC", "out.tav"}, true, {"out.tav"}},
        ReadCase{"digest", {"--digest", "SRC"}, false, {}}),
    tavtest::CaseLabel());

struct WriteCase {
  const char* label;
  std::vector<std::string> args;  // "SRC": the archive; "OUT": the output
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class OutputToStandardOutput : public ::testing::TestWithParam<WriteCase> {};

// "-" as the output: standard output gets the very bytes the file gets.
TEST_P(OutputToStandardOutput, IsByteEqualToTheFile) {
  const WriteCase& c = GetParam();
  const std::string archive =
      std::string(c.label) == "prepare" ? plain_archive() : signed_archive();
  TempDir dir;
  fill(dir, archive);
  std::vector<std::string> to_file = substituted(substituted(c.args, "SRC", "src.tav"), "OUT", "out");
  ToolResult written = tavtest::run_tav(to_file, tavtest::in_dir(dir.path().string()));
  ASSERT_EQ(written.status, 0) << written.err;
  std::vector<std::string> to_stdout = substituted(substituted(c.args, "SRC", "src.tav"), "OUT", "-");
  ToolResult printed = tavtest::run_tav(to_stdout, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out, read_file(dir.file("out")));
  EXPECT_FALSE(file_exists(dir.file("-")));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, OutputToStandardOutput,
    ::testing::Values(WriteCase{"create", {"-H", "chan", "-V", "2", "-c", "OUT", "tree"}},
                      WriteCase{"strip", {"-r", "SRC", "OUT"}},
                      WriteCase{"import_signature", {"-n1", "-I", "SRC", "sig.txt", "OUT"}},
                      WriteCase{"prepare", {"--prepare", "2048,4096", "SRC", "OUT"}},
                      WriteCase{"export_signature", {"-n0", "-X", "SRC", "OUT"}}),
    tavtest::CaseLabel());

struct FailureCase {
  const char* label;
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class FailedOutputToStandardOutput : public ::testing::TestWithParam<FailureCase> {};

// A run that fails writes nothing to standard output, not even a part.
TEST_P(FailedOutputToStandardOutput, WritesNothing) {
  TempDir dir;
  fill(dir, signed_archive());
  write_file(dir.file("cut.tav"), signed_archive().substr(0, 600));
  ToolResult result = tavtest::run_tav(GetParam().args, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(GetParam().err), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, FailedOutputToStandardOutput,
    ::testing::Values(
        // The tree is packed before the missing name is met.
        FailureCase{"create_missing_input",
                    {"-H", "c", "-V", "1", "-c", "-", "tree", "missing"},
                    "ERROR: file not found: missing\n"},
        FailureCase{"strip_cut_archive", {"-r", "cut.tav", "-"}, "ERROR: "},
        FailureCase{"export_missing_slot", {"-n5", "-X", "src.tav", "-"}, "ERROR: "},
        FailureCase{"import_missing_text", {"-n0", "-I", "src.tav", "nothing.txt", "-"},
                    "ERROR: could not open sig file: nothing.txt\n"}),
    tavtest::CaseLabel());

// A copy to standard output that fails is reported, with the failing status.
TEST(StandardOutput, FailedCopyIsReported) {
  TempDir dir;
  fill(dir, signed_archive());
  ToolResult result = tavtest::run_program(
      {"sh", "-c", "exec \"$0\" -r src.tav - > /dev/full", tavtest::tav_binary()},
      tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: could not write to standard output: No space left on device\n");
}

// A redirection from the file (a regular standard input) is read as it is.
TEST(StandardInput, RegularFileIsRead) {
  TempDir dir;
  fill(dir, signed_archive());
  ToolResult named = tavtest::run_tav({"-T", "src.tav"}, tavtest::in_dir(dir.path().string()));
  ToolResult redirected = tavtest::run_program(
      {"sh", "-c", "exec \"$0\" -T - < src.tav", tavtest::tav_binary()},
      tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(redirected.status, 0);
  EXPECT_EQ(redirected.err, "");
  EXPECT_EQ(redirected.out, named.out);
}

// The base64 text of -I may come from standard input too.
TEST(StandardInput, SignatureTextIsRead) {
  TempDir dir;
  fill(dir, signed_archive());
  ToolResult named = tavtest::run_tav({"-n1", "-I", "src.tav", "sig.txt", "named.tav"},
                                      tavtest::in_dir(dir.path().string()));
  RunOptions piped = tavtest::in_dir(dir.path().string());
  piped.input = signature_text();
  ToolResult from_pipe = tavtest::run_tav({"-n1", "-I", "src.tav", "-", "piped.tav"}, piped);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
  EXPECT_EQ(read_file(dir.file("piped.tav")), read_file(dir.file("named.tav")));
}

// Standard input is read once: two operands cannot both be "-".
TEST(StandardInput, IsReadByOneOperandOnly) {
  TempDir dir;
  RunOptions piped = tavtest::in_dir(dir.path().string());
  piped.input = signed_archive();
  ToolResult result = tavtest::run_tav({"-n0", "-I", "-", "-", "out.tav"}, piped);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: standard input can be read only once: give - for one input only\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(file_exists(dir.file("out.tav")));
}

// "./-" still names a file called "-", as an input and as an output.
TEST(StandardStreams, DotSlashDashIsAFile) {
  TempDir dir;
  fill(dir, signed_archive());
  ToolResult created = tavtest::run_tav({"-H", "c", "-V", "1", "-c", "./-", "tree"},
                                        tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "");
  ASSERT_TRUE(file_exists(dir.file("-")));
  ToolResult listed = tavtest::run_tav({"-t", "./-"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "SIZE\tMODE\tNAME\n6\t0644\ttree/one\n7\t0644\ttree/sub/two\n");
}

// An empty standard input holds no archive.
TEST(StandardInput, EmptyInputIsNoArchive) {
  ToolResult result = tavtest::run_tav({"-t", "-"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("ERROR: "), std::string::npos);
}

}  // namespace
