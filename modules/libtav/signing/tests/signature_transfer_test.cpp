// Exporting one signature as base64 (-X) and importing one (-I), run against
// the real binary on archives assembled from fields. Neither operation checks
// signatures cryptographically, so arbitrary signature bytes serve here; the
// round trip through real signing and verification is in offline_signing_test.
#include <gtest/gtest.h>

#include <base64.h>   // BTOA_DataToAscii, the encoder the exported text must match
#include <secport.h>  // PORT_Free

#include <string>
#include <vector>

#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::FixtureEntry;
using tavtest::FixtureSignature;
using tavtest::patch;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// Two signatures of different lengths, a product information block and two
// files: every region an import must carry over unchanged.
FixtureArchive two_signature_fixture() {
  FixtureArchive fixture;
  fixture.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 1)}, FixtureSignature{2, tavtest::byte_pattern(512, 2)}};
  fixture.product_info = {{"beta", "1.0"}};
  fixture.entries = {FixtureEntry{"docs/a.txt", "hello"}, FixtureEntry{"b.bin", tavtest::byte_pattern(5000, 3)}};
  return fixture;
}

std::string nss_base64(const std::string& bytes) {
  char* text = BTOA_DataToAscii(reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned>(bytes.size()));
  EXPECT_NE(text, nullptr);
  std::string result = text == nullptr ? "" : text;
  if (text != nullptr) PORT_Free(text);
  return result;
}

std::string without_line_breaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

// Decodes with the system's base64 tool, as a release engineer would.
std::string decode_with_base64_tool(const std::string& text) {
  tavtest::RunOptions options;
  options.input = without_line_breaks(text);
  auto result = tavtest::run_program({"base64", "-d"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST(SignatureExport, WritesExactlyTheEncodedTextOfEachSignature) {
  TempDir dir;
  FixtureArchive fixture = two_signature_fixture();
  write_file(dir.file("s.tav"), fixture.bytes());
  for (size_t index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    std::string out = dir.file("sig" + std::to_string(index) + ".b64");
    auto result = run_tav({"-n" + std::to_string(index), "-X", dir.file("s.tav"), out});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::string& signature = fixture.signatures[index].bytes;
    std::string text = read_file(out);
    EXPECT_EQ(text, nss_base64(signature));  // nothing before or after, no final line break
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(decode_with_base64_tool(text), signature);
  }
}

TEST(SignatureExport, IgnoresABoundOnTheCount) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 4)}};
  fixture.entries = {FixtureEntry{"a", "x"}};
  fixture.signature_count = 9;  // though only one entry follows
  write_file(dir.file("s.tav"), fixture.bytes());
  auto result = run_tav({"-n0", "-X", dir.file("s.tav"), dir.file("sig.b64")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("sig.b64")), nss_base64(fixture.signatures[0].bytes));
}

TEST(SignatureImport, ExportThenImportAtTheSameIndexGivesTheSameArchive) {
  TempDir dir;
  std::string archive = two_signature_fixture().bytes();
  archive += "trailing bytes after the index";  // copied like everything else
  write_file(dir.file("s.tav"), archive);
  for (std::string index : {"0", "1"}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(run_tav({"-n" + index, "-X", dir.file("s.tav"), dir.file("sig.b64")}).status, 0);
    auto result = run_tav({"-n" + index, "-I", dir.file("s.tav"), dir.file("sig.b64"),
                           dir.file("out.tav")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir.file("out.tav")), archive);
  }
}

// A large archive: the rest after the signature block is moved by the
// kernel into a file, and by read and write into a pipe.
TEST(SignatureImport, LargeArchiveIntoAFileAndIntoAPipe) {
  TempDir dir;
  FixtureArchive fixture = two_signature_fixture();
  fixture.entries.push_back(FixtureEntry{"large", tavtest::byte_pattern(260 * 1024 + 9, 4)});
  std::string archive = fixture.bytes();
  write_file(dir.file("s.tav"), archive);
  ASSERT_EQ(run_tav({"-n1", "-X", dir.file("s.tav"), dir.file("sig.b64")}).status, 0);
  auto to_file = run_tav({"-n1", "-I", dir.file("s.tav"), dir.file("sig.b64"), dir.file("out.tav")});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out + to_file.err, "");
  EXPECT_TRUE(read_file(dir.file("out.tav")) == archive);
  auto to_pipe = run_tav({"-n1", "-I", dir.file("s.tav"), dir.file("sig.b64"), "/dev/stdout"});
  EXPECT_EQ(to_pipe.status, 0) << to_pipe.err;
  EXPECT_EQ(to_pipe.err, "");
  EXPECT_TRUE(to_pipe.out == archive);
}

TEST(SignatureImport, ReplacesOnlyTheBytesOfTheChosenSignature) {
  TempDir dir;
  FixtureArchive fixture = two_signature_fixture();
  write_file(dir.file("s.tav"), fixture.bytes());
  std::string replacement = tavtest::byte_pattern(512, 9);
  // Text from the system's encoder, wrapped at 76 columns with LF line breaks.
  tavtest::RunOptions options;
  options.input = replacement;
  auto encoded = tavtest::run_program({"base64"}, options);
  ASSERT_EQ(encoded.status, 0);
  write_file(dir.file("sig.b64"), encoded.out);

  auto result =
      run_tav({"-n1", "-I", dir.file("s.tav"), dir.file("sig.b64"), dir.file("out.tav")});
  EXPECT_EQ(result.status, 0) << result.err;
  fixture.signatures[1].bytes = replacement;
  EXPECT_EQ(read_file(dir.file("out.tav")), fixture.bytes());
}

// ---- Failures ----

struct TransferFailure {
  const char* label;
  std::string archive;            // bytes of s.tav
  std::string signature_text;     // bytes of sig.b64 (import)
  std::vector<std::string> args;  // {DIR} stands for the scratch folder
  std::string err;                // {DIR} likewise
  std::string output = "out";     // the output that must not remain
};

void PrintTo(const TransferFailure& c, std::ostream* os) { *os << c.label; }

std::string expand(std::string text, const std::string& dir) {
  for (size_t at = text.find("{DIR}"); at != std::string::npos; at = text.find("{DIR}"))
    text.replace(at, 5, dir);
  return text;
}

class TransferFailureTest : public ::testing::TestWithParam<TransferFailure> {};

TEST_P(TransferFailureTest, FailsWithItsMessageAndLeavesNoOutput) {
  const TransferFailure& c = GetParam();
  TempDir dir;
  std::string root = dir.path().string();
  write_file(dir.file("s.tav"), c.archive);
  write_file(dir.file("sig.b64"), c.signature_text);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(expand(a, root));
  auto result = run_tav(args);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, expand(c.err, root));
  EXPECT_FALSE(tavtest::file_exists(dir.file(c.output)));
  EXPECT_EQ(read_file(dir.file("s.tav")), c.archive);  // inputs are never changed
}

FixtureArchive one_signature_fixture(uint32_t length) {
  FixtureArchive fixture;
  fixture.signatures = {FixtureSignature{2, tavtest::byte_pattern(length, 5)}};
  fixture.product_info = {{"beta", "1.0"}};
  fixture.entries = {FixtureEntry{"a", "content"}};
  return fixture;
}

// Header, count 1, algorithm ID, then a signature length of 0xFFFFFFF0 with
// only a few bytes behind it: reading it must not allocate 4 GiB.
std::string crafted_signature_length() {
  FixtureArchive archive;
  archive.index_offset = 0;
  archive.archive_size = 0;
  archive.signatures = {FixtureSignature{2, "short", 0xFFFFFFF0u}};
  archive.with_index = false;
  return archive.bytes();
}

std::string old_format_archive() {
  FixtureArchive fixture;
  fixture.old_format = true;
  fixture.entries = {FixtureEntry{"a", std::string("contents") + std::string(8, '\0')}};
  return fixture.bytes();
}

std::string b64_of_length(size_t length) { return nss_base64(tavtest::byte_pattern(length, 7)); }

std::vector<TransferFailure> export_failures() {
  std::string signed256 = one_signature_fixture(256).bytes();
  std::string two = two_signature_fixture().bytes();
  auto x = [](const char* index) {
    return std::vector<std::string>{index, "-X", "{DIR}/s.tav", "{DIR}/out"};
  };
  return {
      {"index_equal_to_count", signed256, "", x("-n1"),
       "ERROR: Signature index was out of range\n"},
      {"count_zero", patch(signed256).signature_count(0), "", x("-n0"),
       "ERROR: Signature index was out of range\n"},
      // An old-format archive has no signature block: its bytes 16 to 19 are contents.
      {"old_format_refused", old_format_archive(), "", x("-n0"),
       "ERROR: The TAV file is in the old format so has no signature to export.\n"},
      {"shorter_than_the_count", signed256.substr(0, 18), "", x("-n0"),
       "ERROR: could not read signature count\n"},
      {"ends_before_a_length", signed256.substr(0, 24), "", x("-n0"),
       "ERROR: could not read signature length\n"},
      {"ends_inside_the_signature", signed256.substr(0, 28 + 255), "", x("-n0"),
       "ERROR: could not read signature\n"},
      {"ends_inside_an_earlier_signature", two.substr(0, 100), "", x("-n1"),
       "ERROR: could not read signature\n"},
      {"crafted_length", crafted_signature_length(), "", x("-n0"),
       "ERROR: could not read signature\n"},
      {"missing_archive", "", "", {"-n0", "-X", "{DIR}/none.tav", "{DIR}/out"},
       "ERROR: could not open source file: {DIR}/none.tav\n"},
      {"output_in_missing_folder", signed256, "", {"-n0", "-X", "{DIR}/s.tav", "{DIR}/no/out"},
       "ERROR: could not create target file: {DIR}/no/out: No such file or directory\n", "no"},
  };
}

std::vector<TransferFailure> import_failures() {
  std::string signed512 = one_signature_fixture(512).bytes();
  std::string two = two_signature_fixture().bytes();
  auto i = [](const char* index) {
    return std::vector<std::string>{index, "-I", "{DIR}/s.tav", "{DIR}/sig.b64", "{DIR}/out"};
  };
  return {
      {"index_equal_to_count", signed512, b64_of_length(512), i("-n1"),
       "ERROR: Signature index was out of range\n"},
      {"count_of_nine", patch(signed512).signature_count(9), b64_of_length(512), i("-n0"),
       "ERROR: Signature count was out of range\n"},
      {"length_mismatch", signed512, b64_of_length(256), i("-n0"),
       "ERROR: Signature length must be the same\n"},
      {"empty_signature_file", signed512, "", i("-n0"), "ERROR: Could read b64 sig file.\n"},
      {"undecodable_text", signed512, "QU=D", i("-n0"),
       "ERROR: could not obtain base64 decoded data\n"},
      {"shorter_than_the_header", signed512.substr(0, 10), b64_of_length(512), i("-n0"),
       "ERROR: Could not read signature block offset\n"},
      {"ends_inside_the_signature", signed512.substr(0, 28 + 300), b64_of_length(512), i("-n0"),
       "ERROR: Could not read signature\n"},
      {"ends_inside_an_earlier_signature", two.substr(0, 100), b64_of_length(512), i("-n1"),
       "ERROR: Could not read signature\n"},
      {"ends_before_a_length", signed512.substr(0, 24), b64_of_length(512), i("-n0"),
       "ERROR: Could not read sig length\n"},
      {"ends_inside_the_count", signed512.substr(0, 18), b64_of_length(512), i("-n0"),
       "ERROR: Could not read signature count\n"},
      {"ends_inside_an_algorithm_id", signed512.substr(0, 22), b64_of_length(512), i("-n0"),
       "ERROR: Could not read sig algorithm ID\n"},
      // The chosen entry is whole; a later one is cut short.
      {"ends_inside_a_later_header", two.substr(0, 290), b64_of_length(256), i("-n0"),
       "ERROR: Could not read sig length\n"},
      {"ends_inside_a_later_signature", two.substr(0, 400), b64_of_length(256), i("-n0"),
       "ERROR: Could not read signature\n"},
      {"missing_archive", "", "", {"-n0", "-I", "{DIR}/none", "{DIR}/sig.b64", "{DIR}/out"},
       "ERROR: could not open source file: {DIR}/none\n"},
      {"missing_signature_file", signed512, "",
       {"-n0", "-I", "{DIR}/s.tav", "{DIR}/none", "{DIR}/out"},
       "ERROR: could not open sig file: {DIR}/none\n"},
      {"output_in_missing_folder", signed512, b64_of_length(512),
       {"-n0", "-I", "{DIR}/s.tav", "{DIR}/sig.b64", "{DIR}/no/out"},
       "ERROR: could not open dest file: {DIR}/no/out: No such file or directory\n", "no"},
  };
}

INSTANTIATE_TEST_SUITE_P(Export, TransferFailureTest, ::testing::ValuesIn(export_failures()),
                         tavtest::CaseLabel());
INSTANTIATE_TEST_SUITE_P(Import, TransferFailureTest, ::testing::ValuesIn(import_failures()),
                         tavtest::CaseLabel());

// What a failed export or import does to a file already at the output path,
// and an output that names an input, are rows of the writers' table
// (tool/tests/atomic_output_test.cpp).

// /dev/full accepts the open and fails the final flush: the operation must
// notice and fail instead of reporting success.
TEST(SignatureTransfer, ReportsAnOutputThatCouldNotBeWritten) {
  TempDir dir;
  write_file(dir.file("s.tav"), one_signature_fixture(256).bytes());
  write_file(dir.file("sig.b64"), b64_of_length(256));
  auto exported = run_tav({"-n0", "-X", dir.file("s.tav"), "/dev/full"});
  EXPECT_EQ(exported.status, 255);
  EXPECT_EQ(exported.err, "ERROR: could not write target file: /dev/full: No space left on device\n");
  auto imported = run_tav({"-n0", "-I", dir.file("s.tav"), dir.file("sig.b64"), "/dev/full"});
  EXPECT_EQ(imported.status, 255);
  EXPECT_EQ(imported.err, "ERROR: could not write target file: /dev/full: No space left on device\n");
}

}  // namespace
