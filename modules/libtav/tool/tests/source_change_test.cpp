// Signing and stripping a source that changes between the format test and the
// copy. This file is its own test program: the fclose it defines replaces the
// C library's for every stream the program closes, so no other test may share
// the program with it.
#include <dlfcn.h>     // dlsym
#include <gtest/gtest.h>
#include <sys/stat.h>  // fstat, stat
#include <unistd.h>    // truncate, unlink

#include <cstdio>
#include <string>

#include "nss_fixture.h"
#include "tav_signing.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::FixtureSignature;
using tavtest::read_file;
using tavtest::TempDir;
using tavtest::write_file;

// Signing and stripping open their source, then let the format test load it
// once more by name, then copy from their own stream. To change the file in
// exactly that gap, this test program interposes fclose: once armed for a
// file, the first stream on it that is closed (the format test's) has the file
// cut short or removed right after. Calls pass straight through otherwise.

namespace {

struct SourceChange {
  bool armed = false;
  bool fired = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
  long long shrink_to = -1;  // -1: remove the file instead
};
SourceChange source_change;

}  // namespace

extern "C" int fclose(FILE* stream) {
  using RealFclose = int (*)(FILE*);
  static RealFclose real = reinterpret_cast<RealFclose>(dlsym(RTLD_NEXT, "fclose"));
  bool fire = false;
  struct stat st;
  if (source_change.armed && !source_change.fired && stream != nullptr &&
      fstat(fileno(stream), &st) == 0 && st.st_dev == source_change.device &&
      st.st_ino == source_change.inode)
    fire = true;
  int result = real(stream);
  if (fire) {
    source_change.fired = true;
    if (source_change.shrink_to < 0)
      unlink(source_change.path.c_str());
    else
      truncate(source_change.path.c_str(), source_change.shrink_to);
  }
  return result;
}

namespace {

// Arms the change for path; disarms when it goes.
class ChangeSourceAfterFormatTest {
 public:
  ChangeSourceAfterFormatTest(const std::string& path, long long shrink_to) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    source_change = SourceChange{true, false, st.st_dev, st.st_ino, path, shrink_to};
  }
  ~ChangeSourceAfterFormatTest() { source_change = SourceChange{}; }
  bool fired() const { return source_change.fired; }
};

struct ChangeCase {
  const char* label;
  bool sign;        // else strip
  bool old_format;  // the source's layout
  long long shrink_to;  // -1: the source is removed
  std::string err;  // "" with status 0: the output is what an unchanged source gives
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.label; }

class SourceChangeTest : public ::testing::TestWithParam<ChangeCase> {};

int run_operation(const ChangeCase& c, const std::string& source, const std::string& target) {
  if (!c.sign) return tav_strip_signatures(source.c_str(), target.c_str());
  std::string nickname = "signer0";
  char* nicknames[] = {nickname.data()};
  return tav_sign_into(tavtest::signing_db().dir.c_str(), nicknames, 1, source.c_str(),
                       target.c_str());
}

// A source cut short in the gap fails the operation with the reason and no
// output; a source removed in the gap is still read whole through the stream
// already open, and the output is the same as from an untouched source.
TEST_P(SourceChangeTest, FailsCleanlyOrCopiesWhatWasOpened) {
  const ChangeCase& c = GetParam();
  TempDir dir;
  FixtureArchive fixture;
  fixture.old_format = c.old_format;
  if (!c.old_format) {
    fixture.product_info = {{"beta", "1.0"}};
    if (!c.sign) fixture.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 5)}};
  }
  fixture.entries = {{"a", tavtest::byte_pattern(9000, 6)}, {"b", tavtest::byte_pattern(50, 7)}};
  std::string source = dir.file("in.tav");
  write_file(source, fixture.bytes());
  std::string unchanged_target = dir.file("reference.tav");
  // Stripping is deterministic, and so is signing with one RSA PKCS #1 v1.5 key.
  ASSERT_EQ(run_operation(c, source, unchanged_target), 0);

  std::string target = dir.file("out.tav");
  testing::internal::CaptureStderr();
  int status;
  bool fired;
  {
    ChangeSourceAfterFormatTest change(source, c.shrink_to);
    status = run_operation(c, source, target);
    fired = change.fired();
  }
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fired) << "the format test never closed the source";
  EXPECT_EQ(err, c.err);
  if (c.err.empty()) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(target), read_file(unchanged_target));
  } else {
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(file_exists(target));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SourceChangeTest,
    ::testing::Values(
        ChangeCase{"sign_shrunk", true, false, 5000, "ERROR: Source TAV is not of the right size\n"},
        ChangeCase{"sign_old_format_shrunk", true, true, 5000,
                   "ERROR: Offset to index is larger than the file size.\n"},
        ChangeCase{"sign_removed", true, false, -1, ""},
        ChangeCase{"strip_shrunk", false, false, 5000,
                   "ERROR: Source TAV is not of the right size\n"},
        ChangeCase{"strip_old_format_shrunk", false, true, 5000,
                   "ERROR: Offset to index is larger than the file size.\n"},
        ChangeCase{"strip_removed", false, false, -1, ""}),
    tavtest::CaseLabel());

}  // namespace
