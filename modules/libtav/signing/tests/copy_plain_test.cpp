// The plain stream copy (no digest) with its short-read message, and the index
// offset shift on well-formed and hostile index buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "signing_internal.h"
#include "tav_format.h"
#include "output_guard.h"
#include "testsupport.h"

using tavtest::read_file;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// The source holds "hello world", 11 bytes. The first copy takes "hello", and a zero-length copy
// succeeds without writing anything. Asking for 7 bytes then finds only 6 (" world") and returns
// -1. The output read back at the end holds just "hello", so the short block reaches none of the
// output.
TEST(CopyPlainTest, CopiesAndReportsShortReads) {
  TempDir dir;
  write_file(dir.file("src"), "hello world");
  FilePtr in(fopen(dir.file("src").c_str(), "rb"));
  FilePtr out(fopen(dir.file("out").c_str(), "wb"));
  unsigned char buffer[BLOCK_SIZE];
  EXPECT_EQ(copy_plain(in.get(), out.get(), buffer, 5, "content block"), 0);
  EXPECT_EQ(copy_plain(in.get(), out.get(), buffer, 0, "empty"), 0);
  Diagnostics messages;
  {
    // Messages reported while this scope is alive are collected into messages. The expected text
    // shows the label passed to copy_plain ending "Could not read".
    DiagnosticsScope collecting(messages);
    EXPECT_EQ(copy_plain(in.get(), out.get(), buffer, 7, "index"), -1);
  }
  EXPECT_EQ(messages.messages, std::vector<std::string>{"ERROR: Could not read index"});
  // The output has to be closed successfully before it is read back, so that everything written
  // through the stream is in the file.
  ASSERT_EQ(close_output(out), 0);
  EXPECT_EQ(read_file(dir.file("out")), "hello");
}

// ---- shift_index_offsets ----

std::string entry(uint32_t offset, uint32_t length, const std::string& name) {
  // Fixed fields of 12 bytes (offset, length and mode, as the substr(0, 12) cases cut them), then
  // the name and a NUL.
  return tavtest::index_entry_bytes(offset, length, 0644, name);
}

// One shift case: a raw index buffer, the signed amount added to each whole entry's offset, and
// the bytes expected afterwards.
struct ShiftCase {
  const char* label;
  std::string index;
  int32_t delta;
  std::string expected;
};

// Lets gtest name a case by its label instead of dumping its byte strings.
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.label; }

class ShiftTest : public ::testing::TestWithParam<ShiftCase> {};

// The buffer is allocated at exactly the index size, so the sanitizer build
// catches any read or write outside it.
TEST_P(ShiftTest, ShiftsWholeEntriesOnlyAndStaysInsideTheBuffer) {
  const ShiftCase& c = GetParam();
  // The buffer is sized to the index itself, not to a rounded or padded size, so an access past
  // the end leaves the allocation.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[c.index.size()]);
  memcpy(buffer.get(), c.index.data(), c.index.size());
  shift_index_offsets(buffer.get(), static_cast<uint32_t>(c.index.size()), c.delta);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), c.index.size()), c.expected);
}

// Worked cases: 128+264 gives 392 and 133+264 gives 397. 0xFFFFFF00+0x200 wraps to 0x100. Buffers
// of 1, 11 or 12 bytes, and a name with no NUL, come back unchanged. After one whole entry, a torn
// entry keeps its offset 9 and two stray bytes stay as they are.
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
                  entry(12, 1, "a") + "\xff\xff"},
        // A zero-byte buffer: any access is outside it.
        ShiftCase{"empty_index", "", 99, ""}),
    tavtest::CaseLabel());

}  // namespace
