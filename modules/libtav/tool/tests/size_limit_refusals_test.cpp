// The 524,288,000-byte limit where it is met before anything large is
// written, on sparse inputs and sparse archives: creation sums the sizes of
// its operands and of the names of a file list before copying anything, and
// checks each file below a folder as the walk meets it, before its copy; it
// refuses an archive that its contents or its index would take past the
// limit; signing's
// layout check finds that a source fits exactly or is one byte too large
// before anything is written. (Writing an archive of exactly the limit is in
// size_limits_test.cpp, labelled slow; the end-to-end signing refusal is in
// size_limit_signing_test.cpp.)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "signing_internal.h"
#include "tav_archive.h"
#include "tav_format.h"
#include "owners.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::run_program;
using tavtest::TempDir;

namespace {

void make_sparse(const std::string& path, uint64_t size) {
  tavtest::write_file(path, "");
  std::filesystem::resize_file(path, size);
}

// Header and product block (128), index size (4), one entry named "big" (16).
constexpr uint64_t kCreationOverhead = 128 + 4 + 16;

// How the inputs reach tav: as operands, as the names of a file list, or as
// the files of a folder operand.
enum class Named { Operands, List, Folder };

struct RefusalCase {
  const char* label;
  std::vector<uint64_t> input_sizes;  // inputs big, big1, big2, ...
  std::string err;
  Named named = Named::Operands;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class CreationRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// tav runs with its file size limit at 1 MiB: a refusal that came only after
// copying the large input would fail on that limit first, with another
// message or by SIGXFSZ.
TEST_P(CreationRefusalTest, RefusedBeforeTheLargeCopyWithNoOutput) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> argv = {"sh", "-c", "ulimit -f 2048 && exec \"$0\" \"$@\"",
                                   tavtest::tav_binary(), "-H", "c", "-V", "1", "-c", "out.tav"};
  std::string folder = c.named == Named::Folder ? "tree/" : "";
  if (!folder.empty()) std::filesystem::create_directory(dir.file("tree"));
  std::string list;
  for (size_t i = 0; i < c.input_sizes.size(); ++i) {
    std::string name = folder + (i == 0 ? "big" : "big" + std::to_string(i));
    make_sparse(dir.file(name), c.input_sizes[i]);
    if (c.named == Named::Operands) argv.push_back(name);
    list += name + "\n";
  }
  if (c.named == Named::Folder) argv.push_back("tree");
  if (c.named == Named::List) {
    tavtest::write_file(dir.file("list.txt"), list);
    argv.insert(argv.begin() + 4, {"--files-from", "list.txt"});
  }
  auto result = run_program(argv, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, c.err);
  EXPECT_FALSE(file_exists(dir.file("out.tav")));
  size_t expected_names = c.named == Named::Folder ? 1
                          : c.named == Named::List ? c.input_sizes.size() + 1
                                                   : c.input_sizes.size();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(expected_names))
      << "a temporary output was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    SizeLimits, CreationRefusalTest,
    ::testing::Values(
        // The contents end below the limit; only the index takes it over.
        RefusalCase{"index_takes_it_one_byte_over", {TAV_MAX_SIZE - kCreationOverhead + 1},
                    "ERROR: the archive would exceed 524288000 bytes: out.tav\n"},
        // Contents past the limit are refused at the input that takes them
        // there, also when the index would take the archive past it anyway.
        RefusalCase{"contents_one_byte_over", {TAV_MAX_SIZE - 128 + 1},
                    "ERROR: the archive would exceed 524288000 bytes with file: big\n"},
        // Refused at the input that passes the limit, before the first one
        // is copied, however the inputs are named.
        RefusalCase{"second_input_passes_it", {1000, TAV_MAX_SIZE - 1000},
                    "ERROR: the archive would exceed 524288000 bytes with file: big1\n"},
        RefusalCase{"two_operands_over_together", {300000000, 300000000},
                    "ERROR: the archive would exceed 524288000 bytes with file: big1\n"},
        RefusalCase{"two_listed_names_over_together", {300000000, 300000000},
                    "ERROR: the archive would exceed 524288000 bytes with file: big1\n",
                    Named::List},
        // A folder's files are met while the earlier ones are copied: the
        // one that crosses the limit is refused before its own copy.
        RefusalCase{"folder_walk_crosses_it", {1000, TAV_MAX_SIZE - 1000},
                    "ERROR: the archive would exceed 524288000 bytes with file: tree/big1\n",
                    Named::Folder},
        // The index entry of tree/big (12 + 9 bytes) takes it one byte over.
        RefusalCase{"folder_walk_index_takes_it_over", {TAV_MAX_SIZE - 128 - 4 - 21 + 1},
                    "ERROR: the archive would exceed 524288000 bytes: out.tav\n", Named::Folder},
        // A length a 32-bit field cannot hold is refused as the input is
        // found, before the first input is copied.
        RefusalCase{"input_over_32_bits", {1000, uint64_t{UINT32_MAX} + 1},
                    "ERROR: file too large for an archive (more than 4294967295 bytes): big1\n"},
        RefusalCase{"input_far_over_32_bits", {uint64_t{1} << 40},
                    "ERROR: file too large for an archive (more than 4294967295 bytes): big\n"},
        // One a 32-bit field holds is refused by the limit, at its copy.
        RefusalCase{"input_of_32_bits", {uint64_t{UINT32_MAX}},
                    "ERROR: the archive would exceed 524288000 bytes with file: big\n"}),
    tavtest::CaseLabel());

// One 2048-bit signature adds 8 + 256 bytes.
constexpr uint32_t kOneSignatureLength = 256;
constexpr uint64_t kOneSignature = 8 + kOneSignatureLength;

// Signing's layout check on a created-layout source of source_size bytes
// (its one entry's content a hole), with one 256-byte signature; no NSS is
// started. The check's result; *output_size and *err what it gave.
int check_layout_of(const TempDir& dir, uint64_t source_size, uint64_t* output_size,
                    std::string* err) {
  tavtest::FixtureArchive archive;
  archive.product_info = {{"c", "1"}};
  archive.entries = {{"big", "", 0644}};
  archive.entries[0].hole = source_size - kCreationOverhead;
  archive.write_sparse(dir.file("source.tav"));
  EXPECT_EQ(std::filesystem::file_size(dir.file("source.tav")), source_size);
  FilePtr source(fopen(dir.file("source.tav").c_str(), "rb"));
  EXPECT_TRUE(source);
  if (!source) return -2;
  SourceLayout found;
  EXPECT_EQ(read_source_layout(fileno(source.get()), TAV_MAX_SIGNATURES, &found), 0);
  const uint32_t lengths[] = {kOneSignatureLength};
  SignedLayout layout;
  Diagnostics messages;
  int result = 0;
  {
    DiagnosticsScope collecting(messages);
    result = check_signed_layout(source.get(), found, lengths, 1, "signed.tav", &layout);
  }
  for (const std::string& message : messages.messages) *err += message + "\n";
  *output_size = layout.output_size;
  return result;
}

TEST(SizeLimits, SigningLayoutFitsExactlyTheLimit) {
  TempDir dir;
  uint64_t output_size = 0;
  std::string err;
  EXPECT_EQ(check_layout_of(dir, TAV_MAX_SIZE - kOneSignature, &output_size, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(output_size, TAV_MAX_SIZE);
}

TEST(SizeLimits, SigningLayoutOneByteOverIsRefused) {
  TempDir dir;
  uint64_t output_size = 0;
  std::string err;
  EXPECT_EQ(check_layout_of(dir, TAV_MAX_SIZE - kOneSignature + 1, &output_size, &err), -1);
  EXPECT_EQ(err, "ERROR: the signed archive would exceed 524288000 bytes: signed.tav\n");
  EXPECT_EQ(output_size, TAV_MAX_SIZE + 1);
}

}  // namespace
