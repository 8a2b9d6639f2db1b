// Signing (-s) through the real binary with real NSS databases: the byte
// layout, old-format sources, refused sources and keys, what happens to the
// target path on failure, and signatures checked independently with openssl.
#include <unistd.h>    // link

#include <gtest/gtest.h>

#include <tuple>

#include "nss_fixture.h"
#include "signed_digest.h"  // sha384_has_libcrypto
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::FixtureEntry;
using tavtest::get_be32;
using tavtest::get_be64;
using tavtest::NssDatabase;
using tavtest::openssl_verify;
using tavtest::patch;
using tavtest::put_be32;
using tavtest::put_be64;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::signed_data;
using tavtest::signing_db;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

// The created archive of one file docs/a.txt ("hello", 0644), channel beta,
// version 1.0: 160 bytes.
std::string example_archive() {
  FixtureArchive a;
  a.product_info = {{"beta", "1.0"}};
  a.entries = {{"docs/a.txt", "hello", 0644}};
  return a.bytes();
}

ToolResult sign(const NssDatabase& db, const std::vector<std::string>& nicknames,
                const std::string& in, const std::string& out,
                const tavtest::RunOptions& options = {}) {
  return run_tav(tavtest::with_certificates(db.dir, nicknames, {"-s", in, out}), options);
}

ToolResult verify(const NssDatabase& db, const std::vector<std::string>& nicknames,
                  const std::string& path) {
  return run_tav(tavtest::with_certificates(db.dir, nicknames, {"-v", path}));
}

// Every signature of a signed archive, checked by openssl against the
// certificate at its position.
void expect_openssl_accepts(const std::string& archive, const std::vector<std::string>& nicknames) {
  std::string data = signed_data(archive);
  ASSERT_EQ(get_be32(archive, 16), nicknames.size());
  size_t pos = 20;
  for (const std::string& nickname : nicknames) {
    uint32_t length = get_be32(archive, pos + 4);
    std::string signature = archive.substr(pos + 8, length);
    EXPECT_TRUE(openssl_verify(signing_db().identity(nickname), data, signature)) << nickname;
    pos += 8 + length;
  }
}

TEST(SignTest, ExampleArchiveBecomesThe424ByteLayout) {
  TempDir dir;
  std::string source = example_archive();
  ASSERT_EQ(source.size(), 160u);
  write_file(dir.file("a.tav"), source);
  ToolResult r = sign(signing_db(), {"signer0"}, dir.file("a.tav"), dir.file("s.tav"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string s = read_file(dir.file("s.tav"));
  ASSERT_EQ(s.size(), 424u);

  std::string expected = "TAV1";
  put_be32(expected, 397);  // index offset: 133 + D (264)
  put_be64(expected, 424);  // archive size
  put_be32(expected, 1);    // signature count
  put_be32(expected, 2);    // algorithm ID
  put_be32(expected, 256);  // signature length
  expected += s.substr(28, 256);
  expected += source.substr(20, 113);  // additional-block count, product block, content
  put_be32(expected, 23);              // index size
  put_be32(expected, 392);             // content offset: 128 + 264
  put_be32(expected, 5);
  put_be32(expected, 0644);
  expected += std::string("docs/a.txt") + '\0';
  EXPECT_EQ(s, expected);
  EXPECT_EQ(get_be32(s, 284), 1u);                                  // additional-block count
  EXPECT_EQ(s.substr(288, 104), tavtest::product_info_block("beta", "1.0"));
  EXPECT_EQ(s.substr(392, 5), "hello");
  // The signature covers every byte except 28 to 283.
  EXPECT_EQ(signed_data(s), s.substr(0, 28) + s.substr(284));
  expect_openssl_accepts(s, {"signer0"});
  EXPECT_EQ(read_file(dir.file("a.tav")), source);  // the source is never changed
}

struct CountCase {
  const char* label;
  std::vector<std::string> nicknames;
  std::vector<uint32_t> lengths;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.label; }

class SignCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(SignCountTest, SignsInOrderAndVerifies) {
  const CountCase& c = GetParam();
  TempDir dir;
  std::string source = example_archive();
  write_file(dir.file("a.tav"), source);
  ToolResult r = sign(signing_db(), c.nicknames, dir.file("a.tav"), dir.file("s.tav"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string s = read_file(dir.file("s.tav"));
  uint32_t shift = 0;
  size_t pos = 20;
  std::vector<std::string> signatures;
  for (uint32_t length : c.lengths) {
    EXPECT_EQ(get_be32(s, pos), 2u);
    EXPECT_EQ(get_be32(s, pos + 4), length);
    signatures.push_back(s.substr(pos + 8, length));
    pos += 8 + length;
    shift += 8 + length;
  }
  // The same certificate named twice gives the same signature twice.
  for (size_t i = 0; i < c.nicknames.size(); ++i) {
    for (size_t j = i + 1; j < c.nicknames.size() && j < signatures.size(); ++j) {
      if (c.nicknames[i] == c.nicknames[j]) {
        EXPECT_EQ(signatures[i], signatures[j]) << i << " " << j;
      }
    }
  }
  EXPECT_EQ(s.size(), 160u + shift);
  EXPECT_EQ(get_be32(s, 4), 133u + shift);
  EXPECT_EQ(get_be64(s, 8), 160u + shift);
  EXPECT_EQ(s.substr(pos), source.substr(20, 117) + s.substr(pos + 117));
  EXPECT_EQ(get_be32(s, 133 + shift + 4), 128u + shift);
  expect_openssl_accepts(s, c.nicknames);
  ToolResult v = verify(signing_db(), c.nicknames, dir.file("s.tav"));
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out + v.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, SignCountTest,
    ::testing::Values(
        CountCase{"one", {"signer0"}, {256}},
        CountCase{"two", {"signer0", "signer1"}, {256, 256}},
        CountCase{"three_key_sizes", {"signer0", "rsa3072", "rsa4096"}, {256, 384, 512}},
        CountCase{"eight",
                  {"signer0", "signer1", "signer2", "signer3", "signer4", "signer5", "signer6",
                   "signer7"},
                  {256, 256, 256, 256, 256, 256, 256, 256}},
        CountCase{"same_twice", {"signer2", "signer2"}, {256, 256}}),
    tavtest::CaseLabel());

TEST(SignTest, OldFormatSourceComesOutInTheNewFormat) {
  TempDir dir;
  FixtureArchive old;
  old.old_format = true;
  old.entries = {{"one", "first file", 0600}, {"sub/two", "second", 0755}};
  std::string source = old.bytes();
  ASSERT_EQ(get_be32(source, 4), 24u);
  write_file(dir.file("old.tav"), source);
  ToolResult r = sign(signing_db(), {"signer0"}, dir.file("old.tav"), dir.file("s.tav"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string s = read_file(dir.file("s.tav"));
  // D = 12 (archive size and signature count) + 264 (one entry).
  std::string expected = "TAV1";
  put_be32(expected, 24 + 276);
  put_be64(expected, source.size() + 276);
  put_be32(expected, 1);
  put_be32(expected, 2);
  put_be32(expected, 256);
  expected += s.substr(28, 256);
  expected += "first filesecond";  // no additional-blocks section is added
  put_be32(expected, get_be32(source, 24));
  for (auto [offset, length, flags, name] :
       {std::tuple{284u, 10u, 0600u, "one"}, std::tuple{294u, 6u, 0755u, "sub/two"}}) {
    put_be32(expected, offset);
    put_be32(expected, length);
    put_be32(expected, flags);
    expected += std::string(name) + '\0';
  }
  EXPECT_EQ(s, expected);
  expect_openssl_accepts(s, {"signer0"});
  ToolResult v = verify(signing_db(), {"signer0"}, dir.file("s.tav"));
  EXPECT_EQ(v.status, 0) << v.err;
  ToolResult info = run_tav({"-T", dir.file("s.tav")});
  EXPECT_EQ(info.out.rfind("Signature block found with 1 signature\n\nSIZE", 0), 0u) << info.out;
}

TEST(SignTest, DataRegionOfWholeBlocksAndSeveralPieces) {
  TempDir dir;
  FixtureArchive a;
  a.product_info = {{"beta", "2.0"}};
  // Data region = 4 + 104 + contents = 3 * 4096 exactly.
  a.entries = {{"big", std::string(3 * 4096 - 108 - 1000, 'x'), 0644},
               {"small", std::string(1000, 'y'), 0644}};
  write_file(dir.file("a.tav"), a.bytes());
  ASSERT_EQ(get_be32(a.bytes(), 4) - 20, 3u * 4096);
  ASSERT_EQ(sign(signing_db(), {"signer1", "signer2"}, dir.file("a.tav"), dir.file("s.tav")).status,
            0);
  std::string s = read_file(dir.file("s.tav"));
  expect_openssl_accepts(s, {"signer1", "signer2"});
  EXPECT_EQ(verify(signing_db(), {"signer1", "signer2"}, dir.file("s.tav")).status, 0);
  ToolResult x = run_tav({"-C", dir.path().string(), "-x", "s.tav"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(dir.file("big")), a.entries[0].content);
  EXPECT_EQ(read_file(dir.file("small")), a.entries[1].content);
}

// The signed data hashed by libcrypto or by NSS alone: PKCS #1 v1.5 is
// deterministic, so both give the same archive byte for byte, openssl accepts
// it, and each backend's verification accepts it too.
TEST(SignTest, BothHashBackendsSignAndVerifyAlike) {
  if (!sha384_has_libcrypto()) GTEST_SKIP() << "this build hashes with NSS alone";
  TempDir dir;
  FixtureArchive a;
  a.product_info = {{"beta", "2.0"}};
  a.entries = {{"big", tavtest::byte_pattern(700 * 1024 + 3, 11), 0644},
               {"small", "y", 0600}};
  write_file(dir.file("a.tav"), a.bytes());
  const std::vector<std::string> signers = {"signer0", "signer1"};
  std::string signed_by[2];
  const char* backends[2] = {"nss", "libcrypto"};
  for (int i = 0; i < 2; ++i) {
    tavtest::RunOptions on_backend;
    on_backend.env = {std::string("TAV_TEST_SHA384_BACKEND=") + backends[i]};
    std::string out = dir.file(std::string("s-") + backends[i] + ".tav");
    ToolResult r = sign(signing_db(), signers, dir.file("a.tav"), out, on_backend);
    ASSERT_EQ(r.status, 0) << backends[i] << ": " << r.err;
    signed_by[i] = read_file(out);
    for (const char* checker : backends) {
      tavtest::RunOptions check_on;
      check_on.env = {std::string("TAV_TEST_SHA384_BACKEND=") + checker};
      ToolResult v = run_tav(tavtest::with_certificates(signing_db().dir, signers, {"-v", out}),
                             check_on);
      EXPECT_EQ(v.status, 0) << "signed on " << backends[i] << ", verified on " << checker
                             << ": " << v.err;
    }
  }
  EXPECT_EQ(signed_by[0], signed_by[1]);
  expect_openssl_accepts(signed_by[1], signers);
}

// Eight certificates over a data region of several large pieces and a
// remainder: the whole target equals an archive laid out independently whose
// eight signatures openssl made over its signed data, byte for byte. PKCS #1
// v1.5 is deterministic, so any other signing of the same bytes gives them.
TEST(SignTest, EightCertificatesGiveExactlyTheIndependentlyMadeArchive) {
  TempDir dir;
  FixtureArchive a;
  a.product_info = {{"release", "9.1"}};
  a.entries = {{"lib/big.bin", tavtest::byte_pattern(700 * 1024 + 13, 1), 0755},
               {"empty", "", 0644},
               {"docs/readme", tavtest::byte_pattern(70 * 1024 + 1, 2), 0600}};
  write_file(dir.file("a.tav"), a.bytes());
  std::vector<std::string> nicknames{"signer0", "signer1", "signer2", "signer3",
                                     "signer4", "signer5", "signer6", "signer7"};
  ToolResult r = sign(signing_db(), nicknames, dir.file("a.tav"), dir.file("s.tav"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  FixtureArchive expected = a;
  expected.signatures.assign(nicknames.size(), {2, std::string(256, '\0')});
  std::string data = signed_data(expected.bytes());
  for (size_t i = 0; i < nicknames.size(); ++i)
    expected.signatures[i].bytes = tavtest::openssl_sign(signing_db().identity(nicknames[i]), data);
  EXPECT_TRUE(read_file(dir.file("s.tav")) == expected.bytes());
  ToolResult v = verify(signing_db(), nicknames, dir.file("s.tav"));
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out + v.err, "");

  // A byte changed in the last piece that verification hashes is found.
  std::string changed = read_file(dir.file("s.tav"));
  changed[get_be32(changed, 4) - 10] ^= 0x01;
  write_file(dir.file("changed.tav"), changed);
  ToolResult bad = verify(signing_db(), nicknames, dir.file("changed.tav"));
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.err,
            "ERROR: Error verifying signature.\n"
            "ERROR: signature 0 did not verify with certificate 0 (CN=" + nicknames[0] + ")\n");
}

// Bytes after the source's index are not copied; the size field counts what
// was written, so the result is a consistent, verifiable archive.
TEST(SignTest, BytesAfterTheIndexAreDroppedAndTheSizeFieldMatches) {
  TempDir dir;
  // The archive size field counts them: it must equal the real length for a
  // new-format source.
  FixtureArchive source;
  source.product_info = {{"beta", "1.0"}};
  source.entries = {{"docs/a.txt", "hello", 0644}};
  source.after_index = "trailing junk";
  write_file(dir.file("a.tav"), source.bytes());
  ASSERT_EQ(sign(signing_db(), {"signer0"}, dir.file("a.tav"), dir.file("s.tav")).status, 0);
  std::string s = read_file(dir.file("s.tav"));
  EXPECT_EQ(s.size(), 424u);
  EXPECT_EQ(get_be64(s, 8), 424u);
  EXPECT_EQ(verify(signing_db(), {"signer0"}, dir.file("s.tav")).status, 0);
}

struct RefusalCase {
  const char* label;
  std::vector<std::string> nicknames;
  std::string source;  // archive bytes
  std::string err;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

std::string signed_example() {
  FixtureArchive a;
  a.signatures = {{2, std::string(256, 's')}};
  a.product_info = {{"beta", "1.0"}};
  a.entries = {{"docs/a.txt", "hello", 0644}};
  return a.bytes();
}

class SignRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal leaves nothing at the target path and the source unchanged.
TEST_P(SignRefusalTest, FailsWithTheReasonAndNoTarget) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("a.tav"), c.source);
  ToolResult r = sign(signing_db(), c.nicknames, dir.file("a.tav"), dir.file("s.tav"));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_FALSE(file_exists(dir.file("s.tav")));
  EXPECT_EQ(read_file(dir.file("a.tav")), c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SignRefusalTest,
    ::testing::Values(
        RefusalCase{"already_signed", {"signer0"}, signed_example(),
                    "ERROR: TAV is already signed\n"},
        RefusalCase{"size_field_one_too_many", {"signer0"},
                    patch(example_archive()).archive_size(161),
                    "ERROR: Source TAV is not of the right size\n"},
        RefusalCase{"index_size_beyond_the_file", {"signer0"},
                    patch(example_archive()).index_size(0xFFFFFFF0u),
                    "ERROR: Could not read index\n"},
        RefusalCase{"empty_index", {"signer0"},
                    [] {
                      FixtureArchive a;
                      a.product_info = {{"beta", "1.0"}};
                      return a.bytes();
                    }(),
                    "ERROR: could not determine if TAV is old or new.\n"},
        RefusalCase{"key_of_1024_bits", {"signer0", "rsa1024"}, example_archive(),
                    "ERROR: Key length must be >= 256 bytes\nERROR: NSSSignBegin failed\n"},
        RefusalCase{"unknown_nickname", {"signer0", "nosuch"}, example_archive(),
                    "ERROR: Could not find cert from nickname\nERROR: NSSSignBegin failed\n"}),
    tavtest::CaseLabel());

TEST(SignTest, ArchiveAboveTheSizeLimitFailsWithItsReason) {
  TempDir dir;
  const uint64_t total = 524288000 - 100;  // fits; the signed copy does not
  // A sparse file: the content is a hole.
  FixtureArchive big;
  big.product_info = {{"beta", "1.0"}};
  big.entries = {{"z", "", 0644}};
  big.entries[0].hole = total - 128 - 4 - 14;
  big.write_sparse(dir.file("big.tav"));
  ToolResult r = sign(signing_db(), {"signer0"}, dir.file("big.tav"), dir.file("s.tav"));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "ERROR: the signed archive would exceed 524288000 bytes: " + dir.file("s.tav") + "\n");
  EXPECT_FALSE(file_exists(dir.file("s.tav")));
}

// ---- What a failure does to the target path ----

// What a failed run does to a file already at the target path, and a target
// that is the source by its own or another path, are rows of the writers'
// table (tool/tests/atomic_output_signing_test.cpp); a hard link is another
// name the table cannot make.
TEST(SignTargetTest, SourceAndTargetNamingOneFileAreRefused) {
  TempDir dir;
  std::string source = example_archive();
  write_file(dir.file("a.tav"), source);
  ASSERT_EQ(link(dir.file("a.tav").c_str(), dir.file("hard-link.tav").c_str()), 0);
  ToolResult r = sign(signing_db(), {"signer0"}, dir.file("a.tav"), dir.file("hard-link.tav"));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: source and target are the same file\n");
  EXPECT_EQ(read_file(dir.file("a.tav")), source);
}

TEST(SignTargetTest, UnwritableTargetsFail) {
  TempDir dir;
  write_file(dir.file("a.tav"), example_archive());
  ToolResult no_dir = sign(signing_db(), {"signer0"}, dir.file("a.tav"), dir.file("no/such"));
  EXPECT_EQ(no_dir.status, 255);
  EXPECT_EQ(no_dir.err, "ERROR: could not create target file: " + dir.file("no/such") +
                            ": No such file or directory\n");
  // Every write to /dev/full fails once the stream flushes; the device is not
  // a regular file, so it is never removed.
  ToolResult full = sign(signing_db(), {"signer0"}, dir.file("a.tav"), "/dev/full");
  EXPECT_EQ(full.status, 255);
  EXPECT_EQ(full.err.rfind("ERROR: ", 0), 0u) << full.err;
  EXPECT_TRUE(file_exists("/dev/full"));
}

}  // namespace
