// The stream moves that feed signing contexts, with real NSS contexts, and the
// index offset shift on well-formed and hostile index buffers.
#include <gtest/gtest.h>
#include <nss.h>     // NSS_Shutdown
#include <secoid.h>  // SEC_OID_PKCS1_SHA384_WITH_RSA_ENCRYPTION

#include <cstring>
#include <memory>

#include "nss_fixture.h"
#include "tav_format.h"
#include "tav_resources.h"
#include "tav_signing.h"
#include "testsupport.h"

using tavtest::openssl_sign;
using tavtest::put_be32;
using tavtest::read_file;
using tavtest::signing_db;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

class CopyHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(init_crypto_library(signing_db().dir.c_str()), 0); }
  void TearDown() override {
    signers_.clear();
    // Fails while any NSS object is still referenced, so this also checks for leaks.
    EXPECT_EQ(NSS_Shutdown(), SECSuccess);
  }

  struct Signer {
    CertificatePtr certificate;
    PrivateKeyPtr key;
    SignContextPtr context;
  };

  // A real signing context of signer0; begun unless told otherwise (a context
  // that was never begun refuses every update).
  SGNContext* context(bool begin = true) {
    auto s = std::make_unique<Signer>();
    s->certificate.reset(PK11_FindCertFromNickname("signer0", nullptr));
    s->key.reset(PK11_FindKeyByAnyCert(s->certificate.get(), nullptr));
    s->context.reset(SGN_NewContext(SEC_OID_PKCS1_SHA384_WITH_RSA_ENCRYPTION, s->key.get()));
    EXPECT_TRUE(s->context);
    if (begin) {
      EXPECT_EQ(SGN_Begin(s->context.get()), SECSuccess);
    }
    signers_.push_back(std::move(s));
    return signers_.back()->context.get();
  }

  static std::string finish(SGNContext* context) {
    OwnedItem signature;
    EXPECT_EQ(SGN_End(context, &signature.item), SECSuccess);
    return std::string(reinterpret_cast<const char*>(signature.item.data), signature.item.len);
  }

  static std::string expected_signature(const std::string& data) {
    return openssl_sign(signing_db().identity("signer0"), data);
  }

  TempDir dir_;
  std::vector<std::unique_ptr<Signer>> signers_;
};

FilePtr open_file(const std::string& path, const char* mode) {
  return FilePtr(fopen(path.c_str(), mode));
}

TEST_F(CopyHelpersTest, CopySignedWritesAndHashesExactlyTheBytesMoved) {
  std::string src = dir_.file("src");
  write_file(src, "0123456789abcdef");
  SGNContext* contexts[2] = {context(), context()};
  FilePtr in = open_file(src, "rb");
  FilePtr out = open_file(dir_.file("out"), "wb");
  unsigned char buffer[BLOCK_SIZE];
  EXPECT_EQ(copy_signed(in.get(), out.get(), buffer, 4, contexts, 2, "TAV ID"), 0);
  EXPECT_EQ(write_signed(out.get(), "XY", 2, contexts, 2, "index offset"), 0);
  EXPECT_EQ(copy_signed(in.get(), out.get(), buffer, 0, contexts, 2, "left over"), 0);
  EXPECT_EQ(write_signed(out.get(), "ZZ", 0, contexts, 2, "nothing"), 0);
  EXPECT_EQ(copy_signed(in.get(), out.get(), buffer, 12, contexts, 2, "content block"), 0);
  ASSERT_EQ(close_output(out), 0);
  EXPECT_EQ(read_file(dir_.file("out")), "0123XY456789abcdef");
  std::string expected = expected_signature("0123XY456789abcdef");
  EXPECT_EQ(finish(contexts[0]), expected);
  EXPECT_EQ(finish(contexts[1]), expected);
}

TEST_F(CopyHelpersTest, ShortReadFailsWithoutWritingAnything) {
  std::string src = dir_.file("src");
  write_file(src, std::string(4095, 'a'));
  SGNContext* contexts[1] = {context()};
  FilePtr in = open_file(src, "rb");
  FilePtr out = open_file(dir_.file("out"), "wb");
  unsigned char buffer[BLOCK_SIZE];
  testing::internal::CaptureStderr();
  EXPECT_EQ(copy_signed(in.get(), out.get(), buffer, 4096, contexts, 1, "content block"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Could not read content block\n");
  ASSERT_EQ(close_output(out), 0);
  EXPECT_EQ(read_file(dir_.file("out")), "");
  EXPECT_EQ(finish(contexts[0]), expected_signature(""));
}

TEST_F(CopyHelpersTest, RefusingContextStopsTheFeedAfterTheWrite) {
  SGNContext* contexts[3] = {context(), context(/*begin=*/false), context()};
  FilePtr out = open_file(dir_.file("out"), "wb");
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_signed(out.get(), "abc", 3, contexts, 3, "index"), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Could not update signature context for index\n");
  ASSERT_EQ(close_output(out), 0);
  EXPECT_EQ(read_file(dir_.file("out")), "abc");
  EXPECT_EQ(finish(contexts[0]), expected_signature("abc"));  // fed
  EXPECT_EQ(finish(contexts[2]), expected_signature(""));     // not fed
}

TEST_F(CopyHelpersTest, WriteFailureIsStatusMinusTwo) {
  std::string path = dir_.file("readonly");
  write_file(path, "");
  FilePtr not_writable = open_file(path, "rb");
  SGNContext* contexts[1] = {context()};
  unsigned char buffer[BLOCK_SIZE];
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_signed(not_writable.get(), "abcd", 4, contexts, 1, "index offset"), -2);
  std::string src = dir_.file("src");
  write_file(src, "abcd");
  FilePtr in = open_file(src, "rb");
  EXPECT_EQ(copy_plain(in.get(), not_writable.get(), buffer, 4, "content block"), -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Could not write index offset\nERROR: Could not write content block\n");
  EXPECT_EQ(finish(contexts[0]), expected_signature(""));
}

TEST(CopyPlainTest, CopiesAndReportsShortReads) {
  TempDir dir;
  write_file(dir.file("src"), "hello world");
  FilePtr in(fopen(dir.file("src").c_str(), "rb"));
  FilePtr out(fopen(dir.file("out").c_str(), "wb"));
  unsigned char buffer[BLOCK_SIZE];
  EXPECT_EQ(copy_plain(in.get(), out.get(), buffer, 5, "content block"), 0);
  EXPECT_EQ(copy_plain(in.get(), out.get(), buffer, 0, "empty"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(copy_plain(in.get(), out.get(), buffer, 7, "index"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Could not read index\n");
  ASSERT_EQ(close_output(out), 0);
  EXPECT_EQ(read_file(dir.file("out")), "hello");
}

// ---- shift_index_offsets ----

std::string entry(uint32_t offset, uint32_t length, const std::string& name) {
  std::string e;
  put_be32(e, offset);
  put_be32(e, length);
  put_be32(e, 0644);
  return e + name + '\0';
}

struct ShiftCase {
  const char* label;
  std::string index;
  int32_t delta;
  std::string expected;
};

void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.label; }

class ShiftTest : public ::testing::TestWithParam<ShiftCase> {};

// The buffer is allocated at exactly the index size, so the sanitizer build
// catches any read or write outside it.
TEST_P(ShiftTest, ShiftsWholeEntriesOnlyAndStaysInsideTheBuffer) {
  const ShiftCase& c = GetParam();
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[c.index.size()]);
  memcpy(buffer.get(), c.index.data(), c.index.size());
  shift_index_offsets(buffer.get(), static_cast<uint32_t>(c.index.size()), c.delta);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), c.index.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, ShiftTest,
    ::testing::Values(
        ShiftCase{"two_entries", entry(128, 5, "a") + entry(133, 0, "dir/b"), 264,
                  entry(392, 5, "a") + entry(397, 0, "dir/b")},
        ShiftCase{"empty_name_takes_13_bytes", entry(100, 1, "") + entry(101, 1, "x"), 12,
                  entry(112, 1, "") + entry(113, 1, "x")},
        ShiftCase{"negative_delta", entry(392, 5, "a"), -264, entry(128, 5, "a")},
        ShiftCase{"wraps_modulo_2_32", entry(0xFFFFFF00u, 5, "a"), 0x200, entry(0x100, 5, "a")},
        ShiftCase{"one_byte", std::string(1, '\x01'), 7, std::string(1, '\x01')},
        ShiftCase{"eleven_bytes", std::string(11, '\x01'), 7, std::string(11, '\x01')},
        ShiftCase{"fixed_fields_and_no_name", entry(8, 0, "").substr(0, 12), 7,
                  entry(8, 0, "").substr(0, 12)},
        ShiftCase{"name_without_NUL", entry(8, 0, "abc").substr(0, 15), 7,
                  entry(8, 0, "abc").substr(0, 15)},
        ShiftCase{"whole_entry_then_a_torn_one", entry(8, 1, "a") + entry(9, 1, "bcd").substr(0, 14),
                  4, entry(12, 1, "a") + entry(9, 1, "bcd").substr(0, 14)},
        ShiftCase{"whole_entry_then_a_few_bytes", entry(8, 1, "a") + "\xff\xff", 4,
                  entry(12, 1, "a") + "\xff\xff"}),
    tavtest::CaseLabel());

TEST(ShiftEmptyTest, ZeroLengthTouchesNothing) {
  shift_index_offsets(nullptr, 0, 99);  // must not dereference the buffer
}

}  // namespace
