// The stream moves that hash what they write, with real NSS digests checked
// against openssl; the large-region copies (kernel copy and its read/write
// fallback, hashing on a second thread) with the labels of their failures.
#include <sys/stat.h>  // mkdir
#include <unistd.h>    // pipe, read, close, unlink

#include <gtest/gtest.h>
#include <nss.h>  // NSS_Shutdown

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "file_copy.h"
#include "nss_fixture.h"
#include "scoped_mount.h"
#include "signed_digest.h"
#include "signing_internal.h"
#include "tav_format.h"
#include "output_guard.h"
#include "testsupport.h"

using tavtest::byte_pattern;
using tavtest::openssl_sign;
using tavtest::read_file;
using tavtest::run_program;
using tavtest::signing_db;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

using Lines = std::vector<std::string>;

// SHA-384 of data as openssl computes it.
std::string openssl_sha384(const std::string& data) {
  tavtest::RunOptions options;
  options.input = data;
  tavtest::ToolResult r = run_program({"openssl", "dgst", "-sha384", "-binary"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class CopyHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(init_crypto_library(signing_db().dir.c_str()), 0); }
  void TearDown() override {
    digests_.clear();
    // Fails while any NSS object is still referenced, so this also checks for leaks.
    EXPECT_EQ(NSS_Shutdown(), SECSuccess);
  }

  // A begun SHA-384 context, owned by the test.
  Sha384* digest() {
    digests_.push_back(begin_sha384());
    EXPECT_TRUE(digests_.back());
    return digests_.back().get();
  }

  static std::string finish(Sha384* context) {
    unsigned char bytes[SHA384_DIGEST_LENGTH];
    EXPECT_EQ(finish_sha384(context, bytes), 0);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }

  TempDir dir_;
  std::vector<DigestContextPtr> digests_;
};

FilePtr open_file(const std::string& path, const char* mode) {
  return FilePtr(fopen(path.c_str(), mode));
}

constexpr RegionLabels kContentLabels{"content block", "left over content block"};

// Small fields, an empty move, a short region and a long one (several pieces
// of the second thread, then a remainder) interleaved: the target holds the
// bytes in order and the digest covers exactly them.
TEST_F(CopyHelpersTest, SignedMovesWriteAndHashExactlyTheBytesMoved) {
  std::string long_region = byte_pattern(3 * PieceHasher::PIECE_SIZE + 5000, 7);
  std::string src = dir_.file("src");
  write_file(src, "0123456789abcdef" + long_region + "tail");
  Sha384* context = digest();
  FilePtr in = open_file(src, "rb");
  FilePtr out = open_file(dir_.file("out"), "wb");
  unsigned char buffer[BLOCK_SIZE];
  EXPECT_EQ(copy_signed(in.get(), out.get(), buffer, 4, context, "TAV ID"), 0);
  EXPECT_EQ(write_signed(out.get(), "XY", 2, context, "index offset"), 0);
  EXPECT_EQ(copy_signed(in.get(), out.get(), buffer, 0, context, "left over"), 0);
  EXPECT_EQ(write_signed(out.get(), "ZZ", 0, context, "nothing"), 0);
  EXPECT_EQ(copy_signed_region(in.get(), out.get(), 12, context, kContentLabels), 0);
  EXPECT_EQ(copy_signed_region(in.get(), out.get(), long_region.size(), context, kContentLabels),
            0);
  EXPECT_EQ(copy_signed(in.get(), out.get(), buffer, 4, context, "index length"), 0);
  ASSERT_EQ(close_output(out), 0);
  std::string expected = "0123XY456789abcdef" + long_region + "tail";
  EXPECT_EQ(read_file(dir_.file("out")), expected);
  EXPECT_EQ(finish(context), openssl_sha384(expected));
}

TEST_F(CopyHelpersTest, ShortReadFailsWithoutWritingAnything) {
  std::string src = dir_.file("src");
  write_file(src, std::string(4095, 'a'));
  Sha384* context = digest();
  FilePtr in = open_file(src, "rb");
  FilePtr out = open_file(dir_.file("out"), "wb");
  unsigned char buffer[BLOCK_SIZE];
  Diagnostics messages;
  {
    DiagnosticsScope collecting(messages);
    EXPECT_EQ(copy_signed(in.get(), out.get(), buffer, 4096, context, "content block"), -1);
  }
  EXPECT_EQ(messages.messages, Lines{"ERROR: Could not read content block"});
  ASSERT_EQ(close_output(out), 0);
  EXPECT_EQ(read_file(dir_.file("out")), "");
  EXPECT_EQ(finish(context), openssl_sha384(""));
}

// A finished digest takes no more bytes: the write has happened, the status
// is -3 and the label names the field.
TEST_F(CopyHelpersTest, RefusingDigestFailsAfterTheWrite) {
  Sha384* context = digest();
  finish(context);
  FilePtr out = open_file(dir_.file("out"), "wb");
  Diagnostics messages;
  {
    DiagnosticsScope collecting(messages);
    EXPECT_EQ(write_signed(out.get(), "abc", 3, context, "index"), -3);
  }
  EXPECT_EQ(messages.messages, Lines{"ERROR: Could not update signature context for index"});
  ASSERT_EQ(close_output(out), 0);
  EXPECT_EQ(read_file(dir_.file("out")), "abc");
}

TEST_F(CopyHelpersTest, WriteFailureIsStatusMinusTwo) {
  std::string path = dir_.file("readonly");
  write_file(path, "");
  FilePtr not_writable = open_file(path, "rb");
  Sha384* context = digest();
  unsigned char buffer[BLOCK_SIZE];
  Diagnostics messages;
  {
    DiagnosticsScope collecting(messages);
    EXPECT_EQ(write_signed(not_writable.get(), "abcd", 4, context, "index offset"), -2);
    std::string src = dir_.file("src");
    write_file(src, "abcd");
    FilePtr in = open_file(src, "rb");
    EXPECT_EQ(copy_plain(in.get(), not_writable.get(), buffer, 4, "content block"), -2);
  }
  EXPECT_EQ(messages.messages,
            (Lines{"ERROR: Could not write index offset", "ERROR: Could not write content block"}));
  EXPECT_EQ(finish(context), openssl_sha384(""));
}

// A source that ends inside a region: the failure is named after the piece
// that holds the first missing byte, whole BLOCK_SIZE pieces first, then the
// remainder, for short (stream) and long (kernel, second thread) regions.
struct ShortSourceCase {
  const char* label;
  uint64_t region;
  uint64_t available;
  const char* message;
};

void PrintTo(const ShortSourceCase& c, std::ostream* os) { *os << c.label; }

class RegionShortSourceTest : public CopyHelpersTest,
                              public ::testing::WithParamInterface<ShortSourceCase> {};

TEST_P(RegionShortSourceTest, NamesThePieceWhereTheSourceEnded) {
  const ShortSourceCase& c = GetParam();
  std::string src = dir_.file("src");
  write_file(src, byte_pattern(c.available, 3));
  for (bool hashed : {false, true}) {
    FilePtr in = open_file(src, "rb");
    FilePtr out = open_file(dir_.file("out"), "wb");
    Sha384* context = hashed ? digest() : nullptr;
    Diagnostics messages;
    int status = 0;
    {
      DiagnosticsScope collecting(messages);
      status = hashed ? copy_signed_region(in.get(), out.get(), c.region, context, kContentLabels)
                      : copy_plain_region(in.get(), out.get(), c.region, kContentLabels);
    }
    EXPECT_EQ(status, -1) << (hashed ? "signed" : "plain");
    EXPECT_EQ(messages.messages, Lines{std::string("ERROR: Could not read ") + c.message})
        << (hashed ? "signed" : "plain");
  }
}

constexpr uint64_t kLong = 2 * PieceHasher::PIECE_SIZE + 3 * BLOCK_SIZE + 100;

INSTANTIATE_TEST_SUITE_P(
    Regions, RegionShortSourceTest,
    ::testing::Values(
        ShortSourceCase{"short_in_a_whole_piece", 3 * BLOCK_SIZE + 100, 5000, "content block"},
        ShortSourceCase{"short_in_the_remainder", 3 * BLOCK_SIZE + 100, 3 * BLOCK_SIZE + 10,
                        "left over content block"},
        ShortSourceCase{"long_empty_source", kLong, 0, "content block"},
        ShortSourceCase{"long_in_a_later_piece", kLong, PieceHasher::PIECE_SIZE + 10,
                        "content block"},
        ShortSourceCase{"long_in_the_remainder", kLong, kLong - 50, "left over content block"},
        ShortSourceCase{"long_at_the_remainder", kLong, kLong - 100, "left over content block"}),
    tavtest::CaseLabel());

// A long region copied where the kernel refuses to copy: into a pipe, and to
// another file system (a tmpfs mounted over part of the scratch folder). The
// read/write fallback must give the same bytes and leave both streams
// positioned for the stdio moves that follow.
TEST_F(CopyHelpersTest, LongRegionFallsBackWhereTheKernelRefuses) {
  std::string region = byte_pattern(PieceHasher::PIECE_SIZE + 70000, 9);
  std::string src = dir_.file("src");
  write_file(src, "head" + region + "tail");
  std::string mount_point = dir_.file("other");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  ScopedTmpfs mount(mount_point, "size=8m");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  for (bool hashed : {false, true}) {
    FilePtr in = open_file(src, "rb");
    FilePtr out = open_file(mount_point + "/out", "wb");
    Sha384* context = hashed ? digest() : nullptr;
    unsigned char buffer[BLOCK_SIZE];
    ASSERT_EQ(copy_plain(in.get(), out.get(), buffer, 4, "head"), 0);
    int status = hashed ? copy_signed_region(in.get(), out.get(), region.size(), context,
                                             kContentLabels)
                        : copy_plain_region(in.get(), out.get(), region.size(), kContentLabels);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(copy_plain(in.get(), out.get(), buffer, 4, "tail"), 0);
    ASSERT_EQ(close_output(out), 0);
    EXPECT_EQ(read_file(mount_point + "/out"), "head" + region + "tail");
    if (hashed) {
      EXPECT_EQ(finish(context), openssl_sha384(region));
    }
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char piece[65536];
    ssize_t got;
    while ((got = read(fds[0], piece, sizeof piece)) > 0) received.append(piece, static_cast<size_t>(got));
  });
  {
    FilePtr in = open_file(src, "rb");
    FilePtr out(fdopen(fds[1], "wb"));
    unsigned char buffer[BLOCK_SIZE];
    ASSERT_EQ(copy_plain(in.get(), out.get(), buffer, 4, "head"), 0);
    EXPECT_EQ(copy_plain_region(in.get(), out.get(), region.size(), kContentLabels), 0);
    EXPECT_EQ(copy_plain(in.get(), out.get(), buffer, 4, "tail"), 0);
  }
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, "head" + region + "tail");
}

// A full file system under a long region: a write failure, named after the
// piece where it happened.
TEST_F(CopyHelpersTest, LongRegionIntoAFullFileSystemIsAWriteFailure) {
  std::string src = dir_.file("src");
  write_file(src, byte_pattern(kLong, 4));
  std::string mount_point = dir_.file("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  ScopedTmpfs mount(mount_point, "size=64k");
  if (!mount.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  for (bool hashed : {false, true}) {
    FilePtr in = open_file(src, "rb");
    FilePtr out = open_file(mount_point + "/out", "wb");
    Sha384* context = hashed ? digest() : nullptr;
    Diagnostics messages;
    int status = 0;
    {
      DiagnosticsScope collecting(messages);
      status = hashed ? copy_signed_region(in.get(), out.get(), kLong, context, kContentLabels)
                      : copy_plain_region(in.get(), out.get(), kLong, kContentLabels);
    }
    EXPECT_EQ(status, -2);
    EXPECT_EQ(messages.messages, Lines{"ERROR: Could not write content block"});
    out.reset();
    unlink((mount_point + "/out").c_str());
  }
}

}  // namespace
