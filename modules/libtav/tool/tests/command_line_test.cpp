// The option grammar: usage text, version report, prerequisite messages and
// exit statuses, run against the real binary.
#include <gtest/gtest.h>

#include "testsupport.h"

using tavtest::run_tav;
using tavtest::TempDir;

namespace {

const char* const kUsage =
    "usage:\n"
    "Create a TAV file:\n"
    "  tav -H TAVChannelID -V ProductVersion [-C workingDir] -c archive.tav [files...]\n"
    "Extract a TAV file:\n"
    "  tav [-C workingDir] -x archive.tav\n"
    "Sign a TAV file:\n"
    "  tav [-C workingDir] -d NSSConfigDir -n certname -s archive.tav out_signed_archive.tav\n"
    "Strip a TAV signature:\n"
    "  tav [-C workingDir] -r signed_input_archive.tav output_archive.tav\n"
    "Extract a TAV signature:\n"
    "  tav [-C workingDir] -n(i) -X signed_input_archive.tav base_64_encoded_signature_file\n"
    "Import a TAV signature:\n"
    "  tav [-C workingDir] -n(i) -I signed_input_archive.tav base_64_encoded_signature_file changed_signed_output.tav\n"
    "(i) is the index of the certificate to extract\n"
    "Verify a TAV file:\n"
    "  tav [-C workingDir] -d NSSConfigDir -n certname -v signed_archive.tav\n"
    "At most 8 signature certificate names are specified by -n0 certName -n1 certName2, ...\n"
    "At most 8 verification certificate names are specified by -n0 certName -n1 certName2, ...\n"
    "Print information on a TAV file:\n"
    "  tav -t archive.tav\n"
    "Print detailed information on a TAV file including signatures:\n"
    "  tav -T archive.tav\n"
    "Refresh the product information block of a TAV file:\n"
    "  tav -H TAVChannelID -V ProductVersion [-C workingDir] -i unsigned_archive_to_refresh.tav\n"
    "Print executable version:\n"
    "  tav --version\n"
    "This program does not handle unicode file paths properly\n";

struct GrammarCase {
  const char* label;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.label; }

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTest, GivesExactOutputAndStatus) {
  const GrammarCase& c = GetParam();
  TempDir dir;
  auto result = run_tav(c.args, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

// The version comes from the project's version in CMakeLists.txt.
const std::string kVersionReport = std::string("Version: ") + TAV_PROJECT_VERSION +
                                   "\nDefault Channel ID: ostrelbrowser-ostrel-release\n";
const std::string kNoVersion = "ERROR: Version not specified (pass `-V <version>`).\n";
const std::string kNoChannel = "ERROR: TAV channel ID not specified (pass `-H <tav-channel-id>`).\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, GrammarTest,
    ::testing::Values(
        GrammarCase{"no_arguments", {}, 255, kUsage, ""},
        GrammarCase{"version", {"--version"}, 0, kVersionReport, ""},
        GrammarCase{"version_ignores_rest", {"--version", "-x", "whatever"}, 0, kVersionReport,
                    ""},
        GrammarCase{"single_operation_alone", {"-t"}, 255, kUsage, ""},
        GrammarCase{"not_an_option", {"archive.tav", "-t"}, 255, kUsage, ""},
        GrammarCase{"unknown_letter", {"-q", "a.tav"}, 255, kUsage, ""},
        GrammarCase{"lone_dash", {"-", "a.tav"}, 255, kUsage, ""},
        GrammarCase{"runs_out_before_operation", {"-H", "chan", "-V", "1"}, 255, kUsage, ""},
        GrammarCase{"setup_option_without_value", {"-H", "chan", "-V"}, 255, kUsage, ""},
        GrammarCase{"chdir_then_nothing", {"-C", "."}, 255, kUsage, ""},
        GrammarCase{"chdir_fails", {"-C", "no/such/dir", "-t", "a.tav"}, 255, "",
                    "ERROR: could not change the working directory to no/such/dir: "
                    "No such file or directory\n"},
        GrammarCase{"create_without_version", {"-H", "chan", "-c", "a.tav", "f"}, 255, "",
                    kNoVersion},
        GrammarCase{"create_without_channel", {"-V", "1", "-c", "a.tav", "f"}, 255, "",
                    kNoChannel},
        GrammarCase{"create_without_either", {"-c", "a.tav"}, 255, "", kNoVersion},
        GrammarCase{"refresh_without_channel", {"-V", "1", "-i", "a.tav"}, 255, "", kNoChannel},
        GrammarCase{"create_without_archive", {"-H", "c", "-V", "1", "-c"}, 255, kUsage, ""},
        GrammarCase{"first_numbered_name_must_be_n0", {"-n1", "a", "-v", "x.tav"}, 255, kUsage,
                    ""},
        GrammarCase{"numbered_names_out_of_order", {"-n0", "a", "-n2", "b", "-d", "db", "-v", "x"},
                    255, kUsage, ""},
        GrammarCase{"nine_names",
                    {"-d", "db", "-n", "1", "-n", "2", "-n", "3", "-n", "4", "-n", "5", "-n", "6",
                     "-n", "7", "-n", "8", "-n", "9", "-s", "in.tav", "out.tav"},
                    255, kUsage, ""},
        GrammarCase{"export_without_index", {"-X", "s.tav", "out.txt"}, 255, "",
                    "ERROR: Signature index was not passed.\n"},
        GrammarCase{"import_without_index", {"-I", "s.tav", "sig.txt", "out.tav"}, 255, "",
                    "ERROR: signature index was not passed.\n"},
        GrammarCase{"import_index_nine", {"-n9", "-I", "s.tav", "sig.txt", "out.tav"}, 255, "",
                    "ERROR: Signature index is out of range: 9.\n"},
        GrammarCase{"export_index_eight", {"-n8", "-X", "s.tav", "out.txt"}, 255, "",
                    "ERROR: Signature index is out of range: 8.\n"},
        GrammarCase{"named_n_value_is_not_an_index", {"-n", "-X", "s.tav", "out.txt"}, 255, kUsage,
                    ""},
        GrammarCase{"import_missing_operand", {"-n0", "-I", "s.tav", "sig.txt"}, 255, kUsage, ""},
        GrammarCase{"export_missing_operand", {"-n0", "-X", "s.tav"}, 255, kUsage, ""},
        GrammarCase{"sign_without_database", {"-n", "a", "-s", "in.tav", "out.tav"}, 255, kUsage,
                    ""},
        GrammarCase{"sign_without_name", {"-d", "db", "-s", "in.tav", "out.tav"}, 255, kUsage, ""},
        GrammarCase{"sign_one_operand", {"-d", "db", "-n", "a", "-s", "in.tav"}, 255, kUsage, ""},
        GrammarCase{"verify_without_name", {"-d", "db", "-v", "x.tav"}, 255, kUsage, ""},
        GrammarCase{"verify_without_database", {"-n", "a", "-v", "x.tav"}, 255, kUsage, ""},
        GrammarCase{"verify_without_archive", {"-d", "db", "-n", "a", "-v"}, 255, kUsage, ""},
        GrammarCase{"strip_one_operand", {"-C", ".", "-r", "in.tav"}, 255, kUsage, ""},
        GrammarCase{"extract_without_archive", {"-C", ".", "-x"}, 255, kUsage, ""},
        GrammarCase{"list_without_archive", {"-C", ".", "-t"}, 255, kUsage, ""},
        GrammarCase{"report_without_archive", {"-C", ".", "-T"}, 255, kUsage, ""},
        GrammarCase{"unknown_long_option", {"--no-such-option", "-t", "a.tav"}, 255, kUsage, ""},
        GrammarCase{"long_option_alone_is_unknown", {"--no-such-option"}, 255, kUsage, ""},
        GrammarCase{"version_after_a_setup_option", {"-C", ".", "--version"}, 255, kUsage, ""},
        GrammarCase{"double_dash", {"--", "-t", "a.tav"}, 255, kUsage, ""}),
    tavtest::CaseLabel());

// --help prints the usage text, then a line for each long option, and succeeds.
TEST(HelpTest, PrintsTheUsageTextThenTheLongOptions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-C", ".", "--help"}}) {
    auto result = run_tav(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.out.rfind(kUsage, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\n  --help "), std::string::npos) << result.out;
  }
}

}  // namespace
