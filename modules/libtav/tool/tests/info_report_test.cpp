// -T: the information lines, the product information and the listing, exact.
#include <sys/stat.h>  // chmod

#include <gtest/gtest.h>

#include "testsupport.h"

using tavtest::FixtureArchive;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// Builds an archive with the tool itself and checks that -T reports it back: no signatures, the
// product information given by -H and -V, and the mode that chmod set.
TEST(DetailedInfo, CreatedArchive) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  write_file(dir.file("a.txt"), "hello");
  // Fixing the mode keeps the MODE column independent of the process umask; the expected "0640"
  // comes from here.
  ASSERT_EQ(chmod(dir.file("a.txt").c_str(), 0640), 0);
  // ASSERT rather than EXPECT, since without the archive the -T run below would only report a
  // missing file.
  ASSERT_EQ(run_tav({"-H", "beta", "-V", "1.0", "-c", "x.tav", "a.txt"}, options).status, 0);
  auto result = run_tav({"-T", "x.tav"}, options);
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
            "5\t0640\ta.txt\n");
}

// Both signatures have nonzero bytes, so neither counts as empty and no empty-slot line appears
// between the count and the block lines.
TEST(DetailedInfo, SignedLookingArchive) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.signatures = {{2, std::string(256, 's')}, {2, std::string(256, 't')}};
  fixture.product_info = {"release", "153.7"};
  // buckets: "b" 13, "a" 250
  fixture.entries = {{"a", "first", 0644}, {"b", "", 0755}};
  write_file(dir.file("x.tav"), fixture.bytes());
  auto result = run_tav({"-T", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // "b" is listed before "a" although the index holds "a" first: the listing goes by bucket of the
  // name, not by index order.
  EXPECT_EQ(result.out,
            "Signature block found with 2 signatures\n"
            "1 additional block found:\n"
            "  - Product Information Block:\n"
            "    - TAV channel name: release\n"
            "    - Product version: 153.7\n"
            "\n"
            "SIZE\tMODE\tNAME\n"
            "0\t0755\tb\n"
            "5\t0644\ta\n");
}

// Slots whose bytes are all zero (prepared, not signed yet) are counted in a
// line of their own; a slot with any other byte is a signature.
TEST(DetailedInfo, EmptySlotsAreCounted) {
  struct Case {
    std::vector<std::string> slots;
    const char* empty_line;
  };
  // One nonzero byte in the last position is the smallest difference from an empty slot, and it is
  // enough to make the slot a signature.
  std::string signed_slot(256, '\0');
  signed_slot[255] = 1;
  // Rows cover plural wording (two empty slots, one of 384 bytes, so length does not matter),
  // singular wording (one empty of two), and no empty slot, which prints no line at all.
  for (const Case& c :
       {Case{{std::string(256, '\0'), std::string(384, '\0')},
             "2 of them are empty (all bytes zero: prepared slots, not signed yet)\n"},
        Case{{signed_slot, std::string(256, '\0')},
             "1 of them is empty (all bytes zero: a prepared slot, not signed yet)\n"},
        Case{{signed_slot}, ""}}) {
    TempDir dir;
    FixtureArchive fixture;
    // Every slot uses algorithm id 2; only its bytes decide whether it is empty.
    for (const std::string& bytes : c.slots) fixture.signatures.push_back({2, bytes});
    fixture.entries = {{"a", "x", 0600}};
    write_file(dir.file("x.tav"), fixture.bytes());
    auto result = run_tav({"-T", "x.tav"}, tavtest::in_dir(dir.path().string()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const size_t count = c.slots.size();
    // With no product information, no additional-blocks line is printed, so the empty-slot line
    // runs straight into the blank line before the listing; a count of 1 gives "1 signature", 2
    // gives "2 signatures".
    EXPECT_EQ(result.out, "Signature block found with " + std::to_string(count) + " signature" +
                              (count == 1 ? "" : "s") + "\n" + c.empty_line +
                              "\nSIZE\tMODE\tNAME\n1\t0600\ta\n");
  }
}

// With one signature and no additional block, the report is just the singular count line, the
// blank line and the listing.
TEST(DetailedInfo, OneSignatureNoBlocks) {
  TempDir dir;
  FixtureArchive fixture;
  fixture.signatures = {{2, std::string(256, 's')}};
  fixture.entries = {{"a", "x", 0600}};
  write_file(dir.file("x.tav"), fixture.bytes());
  auto result = run_tav({"-T", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Signature block found with 1 signature\n"
            "\n"
            "SIZE\tMODE\tNAME\n"
            "1\t0600\ta\n");
}

// Counts are unsigned 32-bit fields: one above 2^31 is printed as stored,
// never as a negative number.
TEST(DetailedInfo, LargeBlockCountIsPrintedAsStored) {
  TempDir dir;
  FixtureArchive fixture;
  // 0x80000001 is 2147483649; no blocks actually follow, so only the count line shows the value,
  // with the plural wording.
  fixture.block_count = 0x80000001u;
  fixture.entries = {{"a", "x", 0600}};
  write_file(dir.file("x.tav"), fixture.bytes());
  auto result = run_tav({"-T", "x.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Signature block found with 0 signatures\n"
            "2147483649 additional blocks found:\n"
            "\n"
            "SIZE\tMODE\tNAME\n"
            "1\t0600\ta\n");
}

// An archive created with no files makes -T print no information lines even though -H and -V were
// given; only the blank line and the listing header remain.
TEST(DetailedInfo, EmptyIndexPrintsOnlyTheListingHeader) {
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  ASSERT_EQ(run_tav({"-H", "c", "-V", "1", "-c", "x.tav"}, options).status, 0);
  auto result = run_tav({"-T", "x.tav"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "\nSIZE\tMODE\tNAME\n");
}

// The information step and the listing each try to open the file, so the open error appears twice
// with the information step's own error between; standard output still gets the blank separator
// line, and -1 shows as status 255.
TEST(DetailedInfo, MissingFile) {
  TempDir dir;
  auto result = run_tav({"-T", "nope.tav"}, tavtest::in_dir(dir.path().string()));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "\n");
  EXPECT_EQ(result.err,
            "ERROR: could not open file in tav_open()\n"
            "nope.tav: No such file or directory\n"
            "ERROR: could not read file in get_tav_file_info()\n"
            "ERROR: could not open file in tav_open()\n"
            "nope.tav: No such file or directory\n");
}

}  // namespace
