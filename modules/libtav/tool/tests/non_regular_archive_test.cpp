// Every operation that reads an archive refuses a path that is not a regular
// file at once: a FIFO would block its open, a device such as /dev/zero never
// ends, /dev/stdin fed by a pipe can be read only once, a directory holds no
// archive. Each run has a time limit, so a run that blocks fails its case
// (status 137) instead of hanging the suite.
#include <sys/stat.h>  // mkdir, mkfifo

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "non_regular_sources.h"
#include "testsupport.h"

using tavtest::expect_refused;
using tavtest::FixtureArchive;
using tavtest::source_kinds;
using tavtest::SourceKind;
using tavtest::file_exists;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

struct OperationCase {
  const char* label;
  std::vector<std::string> args;  // "SRC" stands for the archive path
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.label; }

class NonRegularArchive : public ::testing::TestWithParam<OperationCase> {};

TEST_P(NonRegularArchive, IsRefusedAtOnce) {
  for (const SourceKind& kind : source_kinds()) expect_refused(kind, GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, NonRegularArchive,
    ::testing::Values(
        OperationCase{"list", {"-t", "SRC"}},
        OperationCase{"detailed_info", {"-T", "SRC"}},
        OperationCase{"extract", {"-x", "SRC"}},
        // The archive is refused before the certificate database is opened.
        OperationCase{"verify", {"-d", "nodb", "-n0", "nobody", "-v", "SRC"}},
        OperationCase{"refresh", {"-H", "c", "-V", "1", "-i", "SRC"}},
        OperationCase{"strip", {"-r", "SRC", "out.tav"}},
        OperationCase{"export_signature", {"-n0", "-X", "SRC", "out.txt"}},
        OperationCase{"import_signature", {"-n0", "-I", "SRC", "sig.txt", "out.tav"}},
        OperationCase{"prepare", {"--prepare", "2048", "SRC", "out.tav"}},
        OperationCase{"digest", {"--digest", "SRC"}}),
    tavtest::CaseLabel());

// A kernel pseudo-file is a regular file that reports 0 bytes and holds more:
// the message says so, not that a buffer of 0 bytes is too small.
TEST(NonRegularArchive, PseudoFileOfUnknownSizeIsNamed) {
  ToolResult result = tavtest::run_tav_within(30, {"-t", "/proc/self/status"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "ERROR: TAV file reports a size of 0 bytes but holds more: its size is unknown\n");
  EXPECT_EQ(result.out, "");
}

// /dev/stdin that is a regular file is an archive like any other: every
// question of -T is answered from the one open file.
TEST(NonRegularArchive, StdinFromARegularFileIsRead) {
  TempDir dir;
  write_file(dir.file("x.tav"), tavtest::non_regular_example_archive());
  ToolResult result = tavtest::run_program(
      {"sh", "-c", "exec \"$0\" -T /dev/stdin < x.tav", tavtest::tav_binary()},
      tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Signature block found with 0 signatures\n"
            "1 additional block found:\n"
            "  - Product Information Block:\n"
            "    - TAV channel name: beta\n"
            "    - Product version: 1.0\n"
            "\n"
            "SIZE\tMODE\tNAME\n"
            "5\t0644\ta.txt\n");
}

}  // namespace
