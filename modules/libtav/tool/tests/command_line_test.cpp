// The option grammar: usage text, version report, prerequisite messages and
// exit statuses, run against the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>  // std::isalpha
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "option_table.h"  // command_options: the options the tool offers
#include "testsupport.h"

using tavtest::run_tav;
using tavtest::TempDir;

namespace {

// The usage text tav prints on standard output when it refuses a command line for its grammar,
// compared byte for byte below. letters_in_usage reads the option letters out of its "  tav "
// lines, so a letter added to or removed from these lines must also change in the option table, or
// UsageTextNamesEveryLetterOfTheTable fails.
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

// Every command line that fails with the usage text first says why, on
// standard error.
struct GrammarCase {
  // The case's name, which PrintTo and tavtest::CaseLabel use to name the instance in gtest's
  // output.
  const char* label;
  // The arguments after the binary's name, run in an empty temporary folder.
  std::vector<std::string> args;
  // The exit status: 0 for the version report, 255 for every refusal in this suite.
  int status;
  // Exact standard output: kUsage for grammar errors, "" for failed prerequisites such as a
  // missing -V, the version report for --version.
  std::string out;
  // Exact standard error, the one message that says why the line was refused.
  std::string err;
};

// gtest's printing hook for the parameter type, so a failing instance shows its label instead of a
// dump of the struct's bytes.
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.label; }

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

// Each case runs in a fresh empty folder, so any operand such as a.tav names nothing there and
// relative paths like no/such/dir resolve inside it.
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
// create_without_either expects this one, so when both -V and -H are missing the version is
// reported first.
const std::string kNoVersion = "ERROR: Version not specified (pass `-V <version>`).\n";
// Reported when -V is present but -H is not, for -c and for -i alike.
const std::string kNoChannel = "ERROR: TAV channel ID not specified (pass `-H <tav-channel-id>`).\n";

// Grammar errors (unknown options, missing operands or values, misordered -n indexes) print kUsage
// after the message, while failed prerequisites (no -V or -H, a bad signature index, a failing -C)
// print only the message. --version succeeds only as the first argument, and then ignores whatever
// follows.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, GrammarTest,
    ::testing::Values(
        GrammarCase{"no_arguments", {}, 255, kUsage,
                    "ERROR: no operation given\n"},
        GrammarCase{"version", {"--version"}, 0, kVersionReport, ""},
        GrammarCase{"version_ignores_rest", {"--version", "-x", "whatever"}, 0, kVersionReport,
                    ""},
        GrammarCase{"single_operation_alone", {"-t"}, 255, kUsage,
                    "ERROR: missing operand for -t\n"},
        GrammarCase{"not_an_option", {"archive.tav", "-t"}, 255, kUsage,
                    "ERROR: not an option: archive.tav\n"},
        GrammarCase{"unknown_letter", {"-q", "a.tav"}, 255, kUsage,
                    "ERROR: unknown option: -q\n"},
        GrammarCase{"lone_dash", {"-", "a.tav"}, 255, kUsage,
                    "ERROR: unknown option: -\n"},
        GrammarCase{"runs_out_before_operation", {"-H", "chan", "-V", "1"}, 255, kUsage,
                    "ERROR: no operation given\n"},
        GrammarCase{"setup_option_without_value", {"-H", "chan", "-V"}, 255, kUsage,
                    "ERROR: missing value for -V\n"},
        GrammarCase{"chdir_then_nothing", {"-C", "."}, 255, kUsage,
                    "ERROR: no operation given\n"},
        GrammarCase{"chdir_fails", {"-C", "no/such/dir", "-t", "a.tav"}, 255, "",
                    "ERROR: could not change the working directory to no/such/dir: "
                    "No such file or directory\n"},
        GrammarCase{"create_without_version", {"-H", "chan", "-c", "a.tav", "f"}, 255, "",
                    kNoVersion},
        GrammarCase{"create_without_channel", {"-V", "1", "-c", "a.tav", "f"}, 255, "",
                    kNoChannel},
        GrammarCase{"create_without_either", {"-c", "a.tav"}, 255, "", kNoVersion},
        GrammarCase{"refresh_without_channel", {"-V", "1", "-i", "a.tav"}, 255, "", kNoChannel},
        GrammarCase{"create_without_archive", {"-H", "c", "-V", "1", "-c"}, 255, kUsage,
                    "ERROR: missing operand for -c\n"},
        GrammarCase{"first_numbered_name_must_be_n0", {"-n1", "a", "-v", "x.tav"}, 255, kUsage,
                    "ERROR: -n1 is out of order: the next name is given with -n or -n0\n"},
        GrammarCase{"numbered_names_out_of_order", {"-n0", "a", "-n2", "b", "-d", "db", "-v", "x"},
                    255, kUsage,
                    "ERROR: -n2 is out of order: the next name is given with -n or -n1\n"},
        GrammarCase{"nine_names",
                    {"-d", "db", "-n", "1", "-n", "2", "-n", "3", "-n", "4", "-n", "5", "-n", "6",
                     "-n", "7", "-n", "8", "-n", "9", "-s", "in.tav", "out.tav"},
                    255, kUsage,
                    "ERROR: at most 8 names can be given with -n\n"},
        GrammarCase{"export_without_index", {"-X", "s.tav", "out.txt"}, 255, "",
                    "ERROR: Signature index was not passed.\n"},
        GrammarCase{"import_without_index", {"-I", "s.tav", "sig.txt", "out.tav"}, 255, "",
                    "ERROR: signature index was not passed.\n"},
        GrammarCase{"import_index_nine", {"-n9", "-I", "s.tav", "sig.txt", "out.tav"}, 255, "",
                    "ERROR: Signature index is out of range: 9.\n"},
        GrammarCase{"export_index_eight", {"-n8", "-X", "s.tav", "out.txt"}, 255, "",
                    "ERROR: Signature index is out of range: 8.\n"},
        GrammarCase{"named_n_value_is_not_an_index", {"-n", "-X", "s.tav", "out.txt"}, 255, kUsage,
                    "ERROR: not an option: s.tav\n"},
        GrammarCase{"import_missing_operand", {"-n0", "-I", "s.tav", "sig.txt"}, 255, kUsage,
                    "ERROR: missing operand for -I\n"},
        GrammarCase{"export_missing_operand", {"-n0", "-X", "s.tav"}, 255, kUsage,
                    "ERROR: missing operand for -X\n"},
        GrammarCase{"sign_without_database", {"-n", "a", "-s", "in.tav", "out.tav"}, 255, kUsage,
                    "ERROR: -s needs -d and -n\n"},
        GrammarCase{"sign_without_name", {"-d", "db", "-s", "in.tav", "out.tav"}, 255, kUsage,
                    "ERROR: -s needs -d and -n\n"},
        GrammarCase{"sign_one_operand", {"-d", "db", "-n", "a", "-s", "in.tav"}, 255, kUsage,
                    "ERROR: missing operand for -s\n"},
        GrammarCase{"verify_without_name", {"-d", "db", "-v", "x.tav"}, 255, kUsage,
                    "ERROR: -v needs -d and -n, or --cert\n"},
        GrammarCase{"verify_without_database", {"-n", "a", "-v", "x.tav"}, 255, kUsage,
                    "ERROR: -v needs -d and -n, or --cert\n"},
        GrammarCase{"verify_without_archive", {"-d", "db", "-n", "a", "-v"}, 255, kUsage,
                    "ERROR: missing operand for -v\n"},
        GrammarCase{"strip_one_operand", {"-C", ".", "-r", "in.tav"}, 255, kUsage,
                    "ERROR: missing operand for -r\n"},
        GrammarCase{"extract_without_archive", {"-C", ".", "-x"}, 255, kUsage,
                    "ERROR: missing operand for -x\n"},
        GrammarCase{"list_without_archive", {"-C", ".", "-t"}, 255, kUsage,
                    "ERROR: missing operand for -t\n"},
        GrammarCase{"report_without_archive", {"-C", ".", "-T"}, 255, kUsage,
                    "ERROR: missing operand for -T\n"},
        GrammarCase{"unknown_long_option", {"--no-such-option", "-t", "a.tav"}, 255, kUsage,
                    "ERROR: unknown option: --no-such-option\n"},
        GrammarCase{"long_option_alone_is_unknown", {"--no-such-option"}, 255, kUsage,
                    "ERROR: unknown option: --no-such-option\n"},
        GrammarCase{"version_after_a_setup_option", {"-C", ".", "--version"}, 255, kUsage,
                    "ERROR: --version must be the first argument\n"},
        GrammarCase{"double_dash", {"--", "-t", "a.tav"}, 255, kUsage,
                    "ERROR: -- ends the options after an operation\n"}),
    tavtest::CaseLabel());

// --help prints the usage text, then a line for each long option, and succeeds.
TEST(HelpTest, PrintsTheUsageTextThenTheLongOptions) {
  // Both with --help alone and after a setup option: unlike --version, --help is accepted after
  // -C.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-C", ".", "--help"}}) {
    auto result = run_tav(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // rfind(kUsage, 0) == 0 is a starts-with test. The assertion stops the case here, so the
    // search below runs only when the usage text leads.
    ASSERT_EQ(result.out.rfind(kUsage, 0), 0u) << result.out;
    // The long-option lines follow the usage text with a two-space indent; the line for --help
    // itself must be among them.
    EXPECT_NE(result.out.find("\n  --help "), std::string::npos) << result.out;
  }
}

// ---- The option table ----

// The option letters that the usage text's command lines name: "-c" in
// "  tav -H TAVChannelID ... [-C workingDir] -c archive.tav" and "-n" in "-n(i)".
std::set<std::string> letters_in_usage(const std::string& usage) {
  // Collected into a set, so "-C", which appears on most command lines, and "-n", from both "-n
  // certname" and "-n(i)", are kept once.
  std::set<std::string> letters;
  size_t line_start = 0;
  // Walks the text one line at a time; a last line without a newline ends at the text's size.
  while (line_start < usage.size()) {
    size_t line_end = usage.find('\n', line_start);
    if (line_end == std::string::npos) line_end = usage.size();
    const std::string line = usage.substr(line_start, line_end - line_start);
    // When line_end is the size, this makes line_start one past it and ends the loop.
    line_start = line_end + 1;
    // Only command lines count; prose such as "At most 8 ... -n0 certName" does not start with "
    // tav " and is skipped.
    if (line.rfind("  tav ", 0) != 0) continue;
    // Starting at 1 keeps line[i - 1] valid and i + 1 < size keeps line[i + 1] valid. A dash
    // counts only after a space or '[' and before a letter, so long options never enter: in "  tav
    // --version" the first dash is followed by '-' and the second is preceded by '-'.
    for (size_t i = 1; i + 1 < line.size(); ++i)
      if (line[i] == '-' && (line[i - 1] == ' ' || line[i - 1] == '[') && std::isalpha(
              static_cast<unsigned char>(line[i + 1])))
        letters.insert(line.substr(i, 2));
  }
  return letters;
}

// The names of the table's options for which is_letter() holds, the set the usage text is compared
// with.
std::set<std::string> table_letters() {
  std::set<std::string> letters;
  for (const CommandOption& option : command_options())
    if (option.is_letter()) letters.insert(option.name);
  return letters;
}

// The usage text names exactly the letters the parser takes.
TEST(OptionTableTest, UsageTextNamesEveryLetterOfTheTable) {
  // Stops with a plain failure when command_options() yields no letters, before the set comparison
  // below.
  ASSERT_FALSE(table_letters().empty());
  // Set equality fails both ways: a table letter missing from the usage text, or a usage letter
  // the table lacks.
  EXPECT_EQ(letters_in_usage(kUsage), table_letters());
}

// Every letter outside the table is refused as an unknown option.
TEST(OptionTableTest, LettersOutsideTheTableAreUnknown) {
  const std::set<std::string> known = table_letters();
  // 'A' to 'z' also spans the six punctuation characters between 'Z' and 'a', which the isalpha
  // check skips.
  for (char c = 'A'; c <= 'z'; ++c) {
    if (!std::isalpha(static_cast<unsigned char>(c))) continue;
    const std::string letter = std::string("-") + c;
    // Letters in the table are skipped; EveryOptionIsCheckedAsTheTableSays covers them.
    if (known.count(letter) != 0) continue;
    SCOPED_TRACE(letter);
    // The refusal must come from parsing alone: a.tav is never created here, so a run that got as
    // far as reading it would report a different error.
    auto result = run_tav({letter, "a.tav"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "ERROR: unknown option: " + letter + "\n");
  }
}

// After the operation, a setup letter is refused as out of place and any
// other operation as a second one; an operation letter alone lacks its
// operand; an operation given one operand more than it takes names that
// operand. All before anything is read.
TEST(OptionTableTest, EveryOptionIsCheckedAsTheTableSays) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  // Long setup options are left out of the first check: after the operation they are applied
  // rather than refused, as AfterOperationTest shows.
  for (const CommandOption& option : command_options()) {
    SCOPED_TRACE(option.name);
    const bool operation = option.kind == OptionKind::Operation;
    if (option.is_letter() || operation) {
      // Puts the option, with a value "v", after a complete -t operation, the position in which it
      // is refused.
      auto after = run_tav({"-t", "a.tav", option.name, "v"}, options);
      EXPECT_EQ(after.status, 255);
      EXPECT_EQ(after.out, "");
      // Operations, letter or long, are refused as a second operation; setup letters as out of
      // place. Neither prints the usage text.
      EXPECT_EQ(after.err, operation ? std::string("ERROR: only one operation per run: ") +
                                           option.name + "\n"
                                     : std::string("ERROR: ") + option.name +
                                           " must come before the operation\n");
    }
    // Only letter operations are run alone, each expecting the usage text after the
    // missing-operand message.
    if (operation && option.is_letter()) {
      auto alone = run_tav({option.name}, options);
      EXPECT_EQ(alone.status, 255);
      EXPECT_EQ(alone.out, kUsage);
      EXPECT_EQ(alone.err, std::string("ERROR: missing operand for ") + option.name + "\n");
    }
    // For an operation with a bounded count, one operand too many is given. With most_operands 2,
    // the args are NAME o0 o1 o2 and the message names o2. No usage text is printed for this
    // refusal.
    if (operation && option.most_operands != ALL_OPERANDS) {
      std::vector<std::string> args{option.name};
      for (int i = 0; i <= option.most_operands; ++i) args.push_back("o" + std::to_string(i));
      auto extra = run_tav(args, options);
      EXPECT_EQ(extra.status, 255);
      EXPECT_EQ(extra.out, "");
      EXPECT_EQ(extra.err, "ERROR: unexpected operand: " + args.back() + "\n");
    }
  }
}

// ---- Arguments after the operation ----

// Every path below root, relative to it.
std::set<std::string> tree(const std::string& root) {
  // Holds directories as well as files, as paths relative to root, so a new empty folder also
  // shows up in a before-and-after comparison.
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    paths.insert(std::filesystem::relative(entry.path(), root).string());
  return paths;
}

struct AfterCase {
  // Run in the prepared folder described above the test.
  const char* label;
  std::vector<std::string> args;
  // 0 when the run goes through, 255 when it is refused.
  int status;
  std::string out_start;  // what standard output begins with ("" for nothing)
  // Exact standard error.
  std::string err;
  std::vector<std::string> created;  // the only new paths afterwards
};

// Names a failing instance by its label.
void PrintTo(const AfterCase& c, std::ostream* os) { *os << c.label; }

class AfterOperationTest : public ::testing::TestWithParam<AfterCase> {};

// In a folder with a.tav (holding f, "hello"), dir/ and list.txt (naming
// a.tav), without f itself: an extraction would bring f back.
TEST_P(AfterOperationTest, IsAppliedOrRefusedBeforeAnythingIsWritten) {
  const AfterCase& c = GetParam();
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  tavtest::write_file(dir.file("f"), "hello");
  // The archive is made by tav itself, with channel "c" and version "1"; the assertion stops the
  // case if that fails.
  ASSERT_EQ(run_tav({"-H", "c", "-V", "1", "-c", "a.tav", "f"}, options).status, 0);
  // Removing f makes an extraction visible as the new path f in the tree comparison.
  std::filesystem::remove(dir.file("f"));
  // An existing folder for the cases that name -C dir.
  std::filesystem::create_directory(dir.file("dir"));
  // The list file for --files-from, naming a.tav so that -c has a file to store.
  tavtest::write_file(dir.file("list.txt"), "a.tav\n");
  // Taken after the setup, so only what the run under test creates counts as new.
  const std::set<std::string> before = tree(dir.path().string());

  auto result = run_tav(c.args, options);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  // An empty out_start means the output must be empty; otherwise only its start is checked, since
  // listings, JSON or the usage text go on after it.
  if (c.out_start.empty()) {
    EXPECT_EQ(result.out, "");
  } else {
    EXPECT_EQ(result.out.rfind(c.out_start, 0), 0u) << result.out;
  }
  // Every path from before must still exist and the only additions are the case's created list, so
  // a refused run that wrote anything fails here.
  std::set<std::string> expected = before;
  expected.insert(c.created.begin(), c.created.end());
  EXPECT_EQ(tree(dir.path().string()), expected);
}

// The temporary folder never holds k1.pem, so this error shows that --cert was applied, wherever
// it stood on the line.
const std::string kNoCert = "ERROR: could not read certificate file k1.pem: No such file or directory\n";
// The listing of a.tav; 5 is the length of "hello".
const std::string kListed = "SIZE\tMODE\tNAME\n5\t0644\tf\n";

// The value after a long option is taken as given, even "--json". After "--", or as -t's operand,
// a word starting with "--" is an operand, hence the open error and the not-found error. Only -r's
// extra operand stands for the count checks, since the table test covers the others.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, AfterOperationTest,
    ::testing::Values(
        // Long setup options after the operation are applied before it runs.
        AfterCase{"cert_after_extract", {"-x", "a.tav", "--cert", "k1.pem"}, 255, "", kNoCert, {}},
        AfterCase{"cert_with_equals", {"-x", "a.tav", "--cert=k1.pem"}, 255, "", kNoCert, {}},
        AfterCase{"cert_with_equals_before", {"--cert=k1.pem", "-x", "a.tav"}, 255, "", kNoCert,
                  {}},
        AfterCase{"value_is_never_an_option", {"-x", "a.tav", "--cert", "--json"}, 255, "",
                  "ERROR: could not read certificate file --json: No such file or directory\n",
                  {}},
        AfterCase{"json_after_list", {"-t", "a.tav", "--json"}, 0, "{\"operation\":\"list\"", "",
                  {}},
        AfterCase{"threshold_after_extract", {"-x", "a.tav", "--threshold=1"}, 255, "",
                  "ERROR: --threshold before -x needs --cert or --verify\n", {}},
        AfterCase{"verify_after_extract_needs_names", {"-x", "a.tav", "--verify"}, 255, kUsage,
                  "ERROR: --verify needs -d and -n\n", {}},
        AfterCase{"files_from_after_create",
                  {"-H", "c", "-V", "1", "-c", "b.tav", "--files-from=list.txt"}, 0, "", "",
                  {"b.tav"}},
        AfterCase{"flag_takes_no_value", {"-t", "a.tav", "--json=yes"}, 255, kUsage,
                  "ERROR: --json takes no value\n", {}},
        AfterCase{"missing_value_after_operation", {"-x", "a.tav", "--cert"}, 255, kUsage,
                  "ERROR: missing value for --cert\n", {}},
        // "--" ends the options; what follows is an operand.
        AfterCase{"double_dash_before_operand", {"-t", "--", "a.tav"}, 0, kListed, "", {}},
        AfterCase{"unknown_long_option_is_an_operand", {"-t", "--no-such-file"}, 255, "",
                  "ERROR: could not open file in tav_open()\n"
                  "--no-such-file: No such file or directory\n",
                  {}},
        AfterCase{"long_option_after_double_dash", {"-t", "a.tav", "--", "--json"}, 255, "",
                  "ERROR: not found in archive: --json\n", {}},
        // Setup letters and a second operation are refused.
        AfterCase{"chdir_after_extract", {"-x", "a.tav", "-C", "dir"}, 255, "",
                  "ERROR: -C must come before the operation\n", {}},
        AfterCase{"joined_chdir_after_extract", {"-x", "a.tav", "-Cdir"}, 255, "",
                  "ERROR: -C must come before the operation\n", {}},
        AfterCase{"channel_after_refresh", {"-V", "1", "-i", "a.tav", "-H", "c"}, 255, "",
                  "ERROR: -H must come before the operation\n", {}},
        AfterCase{"version_after_refresh", {"-H", "c", "-i", "a.tav", "-V", "1"}, 255, "",
                  "ERROR: -V must come before the operation\n", {}},
        AfterCase{"database_after_verify", {"-n", "k1", "-v", "a.tav", "-d", "db"}, 255, "",
                  "ERROR: -d must come before the operation\n", {}},
        AfterCase{"name_after_sign", {"-d", "db", "-s", "a.tav", "b.tav", "-n0", "k1"}, 255, "",
                  "ERROR: -n must come before the operation\n", {}},
        AfterCase{"second_operation", {"-t", "a.tav", "-x"}, 255, "",
                  "ERROR: only one operation per run: -x\n", {}},
        AfterCase{"second_long_operation", {"-t", "a.tav", "--help"}, 255, "",
                  "ERROR: only one operation per run: --help\n", {}},
        AfterCase{"operation_after_long_operation", {"--digest", "a.tav", "-t"}, 255, "",
                  "ERROR: only one operation per run: -t\n", {}},
        // Operands the operation does not take.
        AfterCase{"strip_extra_operand", {"-r", "a.tav", "out.tav", "extra"}, 255, "",
                  "ERROR: unexpected operand: extra\n", {}},
        // Names after the archive of -x and -t choose entries.
        AfterCase{"extract_named_entry", {"-x", "a.tav", "f"}, 0, "", "", {"f"}},
        AfterCase{"list_name_not_in_archive", {"-t", "a.tav", "a.tav"}, 255, "",
                  "ERROR: not found in archive: a.tav\n", {}},
        AfterCase{"to_stdout_after_extract", {"-x", "a.tav", "--to-stdout"}, 0, "hello", "", {}},
        AfterCase{"to_stdout_without_extract", {"--to-stdout", "-t", "a.tav"}, 255, "",
                  "ERROR: --to-stdout needs -x\n", {}},
        AfterCase{"refresh_extra_operand", {"-H", "c", "-V", "2", "-i", "a.tav", "b"}, 255, "",
                  "ERROR: unexpected operand: b\n", {}},
        AfterCase{"export_extra_operand", {"-n0", "-X", "a.tav", "sig.txt", "x"}, 255, "",
                  "ERROR: unexpected operand: x\n", {}},
        AfterCase{"help_extra_operand", {"--help", "x"}, 255, "", "ERROR: unexpected operand: x\n",
                  {}},
        // -d and -n name certificates: -x without --verify would not check them.
        AfterCase{"names_without_verify", {"-d", "db", "-n0", "k1", "-x", "a.tav"}, 255, "",
                  "ERROR: -d and -n with -x need --verify: --verify makes -x check the "
                  "signatures before extracting\n",
                  {}},
        AfterCase{"database_without_verify", {"-d", "db", "-x", "a.tav"}, 255, "",
                  "ERROR: -d and -n with -x need --verify: --verify makes -x check the "
                  "signatures before extracting\n",
                  {}},
        AfterCase{"plain_extract", {"-x", "a.tav"}, 0, "", "", {"f"}}),
    tavtest::CaseLabel());

// -c's operands: a long option among them is that option, "--" ends the
// options, and everything else (also what looks like a letter option) is a
// file.
TEST(CreateOperandsTest, LongOptionsAreOptionsAndEverythingElseAFile) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  // Files named like options exist, so whichever operands are taken as file names are found and
  // stored.
  for (const char* name : {"--json", "-Cfoo", "-t", "g"}) tavtest::write_file(dir.file(name), "x");
  tavtest::write_file(dir.file("list.txt"), "g\n");
  struct Case {
    std::vector<std::string> operands;
    std::vector<std::string> names;  // what the archive holds
  };
  // Per case: a leading "--json" is the option, so only g is stored; after "--" it is a file;
  // "./--json" is stored as given; letter-like operands are files; --files-from adds g in its
  // separate or "=" form, before or after other operands.
  const std::vector<Case> cases{
      {{"--json", "g"}, {"g"}},
      {{"--", "--json"}, {"--json"}},
      {{"./--json"}, {"./--json"}},
      {{"-Cfoo", "-t"}, {"-Cfoo", "-t"}},
      {{"--files-from", "list.txt", "-t"}, {"g", "-t"}},
      {{"-t", "--files-from=list.txt"}, {"g", "-t"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-H", "c", "-V", "1", "-c", "b.tav"};
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    SCOPED_TRACE(c.operands.front());
    // Each case creates b.tav anew; removing a path that is not there returns false without
    // throwing.
    std::filesystem::remove(dir.file("b.tav"));
    auto created = run_tav(args, options);
    ASSERT_EQ(created.status, 0) << created.err;
    // Nothing on either stream, also in the case where --json is taken as the option.
    EXPECT_EQ(created.out + created.err, "");
    auto listing = run_tav({"-t", "b.tav"}, options);
    ASSERT_EQ(listing.status, 0) << listing.err;
    // One line per stored name plus the header, so an extra entry, such as "--json" or list.txt
    // stored as a file, fails the count.
    EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'),
              static_cast<long>(c.names.size() + 1))
        << listing.out;
    // Each name must appear as a tab-preceded last field, so "-t" does not match inside another
    // name.
    for (const std::string& name : c.names)
      EXPECT_NE(listing.out.find("\t" + name + "\n"), std::string::npos) << listing.out;
  }
}

// ---- Reports that cannot be written ----

// Standard output on a full device: the run fails with one message.
TEST(UnwritableReportTest, EveryReportFailsTheRun) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  tavtest::write_file(dir.file("f"), "hello");
  ASSERT_EQ(run_tav({"-H", "c", "-V", "1", "-c", "a.tav", "f"}, options).status, 0);
  // Writes to /dev/full fail with ENOSPC, whose text ends this message.
  const std::string kFull = "ERROR: could not write to standard output: No space left on device\n";
  // The listings report their failure with this message instead, without the system's error text.
  const std::string kListing = "ERROR: could not write the listing\n";
  // Each args string is pasted unquoted into the shell line, so its spaces split it into
  // arguments. In the last case the refusal's message comes first, then writing the usage text to
  // stdout fails, so both messages appear and the status stays 255.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"--version", kFull},      {"--help", kFull},           {"-t a.tav", kListing},
      {"-T a.tav", kListing},    {"--json -t a.tav", kListing}, {"--json -T a.tav", kListing},
      {"-C . -q", "ERROR: unknown option: -q\n" + kFull},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(args);
    // exec makes tav replace the shell, so the status seen is tav's own, and the redirection to
    // /dev/full makes every write to standard output fail.
    auto result = tavtest::run_program(
        {"sh", "-c", std::string("exec \"") + tavtest::tav_binary() + "\" " + args + " > /dev/full"},
        options);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, err);
  }
}

}  // namespace
