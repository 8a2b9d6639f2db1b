// Signing, stripping and signature export from a source that changes while it
// is read: the pread interposed for the whole program, the table's row type
// and its test. Each program that includes this file (once) is a program of
// its own: the pread it defines replaces the C library's for every read by
// offset the program makes, so no other test may share the program with it.
// source_change_test.cpp instantiates the stripping and export rows,
// source_change_signing_test.cpp the signing rows (they use the shared
// certificate database).
#pragma once

#include <dlfcn.h>     // dlsym
#include <gtest/gtest.h>
#include <sys/stat.h>  // fstat, stat
#include <unistd.h>    // truncate, unlink, pread

#include <cstdio>
#include <string>

#include "diagnostics.h"
#include "nss_fixture.h"
#include "tav_signing.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::FixtureSignature;
using tavtest::read_file;
using tavtest::TempDir;
using tavtest::write_file;

// Signing and stripping open their source once, read its layout by offset,
// then copy from it. To change the file in the middle of that, this test
// program interposes pread: once armed for a file, the first read by offset
// on it has the file cut short or removed right after. Calls pass straight
// through otherwise.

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

ssize_t pread_then_change(int fd, void* buffer, size_t count, off_t offset, const char* symbol) {
  using RealPread = ssize_t (*)(int, void*, size_t, off_t);
  RealPread real = reinterpret_cast<RealPread>(dlsym(RTLD_NEXT, symbol));
  struct stat st;
  bool fire = source_change.armed && !source_change.fired && fstat(fd, &st) == 0 &&
              st.st_dev == source_change.device && st.st_ino == source_change.inode;
  ssize_t result = real(fd, buffer, count, offset);
  if (fire) {
    source_change.fired = true;
    if (source_change.shrink_to < 0)
      unlink(source_change.path.c_str());
    else
      truncate(source_change.path.c_str(), source_change.shrink_to);
  }
  return result;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return pread_then_change(fd, buffer, count, offset, "pread");
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return pread_then_change(fd, buffer, count, offset, "pread64");
}

namespace {

// Arms the change for path; disarms when it goes.
class ChangeSourceWhileRead {
 public:
  ChangeSourceWhileRead(const std::string& path, long long shrink_to) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    source_change = SourceChange{true, false, st.st_dev, st.st_ino, path, shrink_to};
  }
  ~ChangeSourceWhileRead() { source_change = SourceChange{}; }
  bool fired() const { return source_change.fired; }
};

enum class Writer { SIGN, STRIP, EXPORT };

struct ChangeCase {
  const char* label;
  Writer writer;
  bool old_format;  // the source's layout
  long long shrink_to;  // the size the source is cut or grown to; -1: it is removed
  std::string err;  // "" with status 0: the output is what an unchanged source gives
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.label; }

class SourceChangeTest : public ::testing::TestWithParam<ChangeCase> {};

int run_operation(const ChangeCase& c, const std::string& source, const std::string& target) {
  if (c.writer == Writer::STRIP) return tav_strip_signatures(source.c_str(), target.c_str());
  if (c.writer == Writer::EXPORT) return tav_export_signature(source.c_str(), 0, target.c_str());
  std::string nickname = "signer0";
  char* nicknames[] = {nickname.data()};
  return tav_sign_into(tavtest::signing_db().dir.c_str(), nicknames, 1, nullptr, nullptr,
                       source.c_str(), target.c_str());
}

// A source cut short or grown while it is read fails the operation with the
// reason and no output; a source removed meanwhile is still read whole through
// the file already open, and the output is the same as from an untouched source.
TEST_P(SourceChangeTest, FailsCleanlyOrCopiesWhatWasOpened) {
  const ChangeCase& c = GetParam();
  TempDir dir;
  FixtureArchive fixture;
  fixture.old_format = c.old_format;
  if (!c.old_format) {
    fixture.product_info = {{"beta", "1.0"}};
    if (c.writer != Writer::SIGN)
      fixture.signatures = {FixtureSignature{2, tavtest::byte_pattern(256, 5)}};
  }
  fixture.entries = {{"a", tavtest::byte_pattern(9000, 6)}, {"b", tavtest::byte_pattern(50, 7)}};
  std::string source = dir.file("in.tav");
  write_file(source, fixture.bytes());
  std::string unchanged_target = dir.file("reference.tav");
  // Stripping is deterministic, and so is signing with one RSA PKCS #1 v1.5 key.
  ASSERT_EQ(run_operation(c, source, unchanged_target), 0);

  std::string target = dir.file("out.tav");
  Diagnostics messages;
  int status;
  bool fired;
  {
    DiagnosticsScope collecting(messages);
    ChangeSourceWhileRead change(source, c.shrink_to);
    status = run_operation(c, source, target);
    fired = change.fired();
  }
  std::string err;
  for (const std::string& message : messages.messages) err += message + "\n";
  ASSERT_TRUE(fired) << "the source was never read by offset";
  EXPECT_EQ(err, c.err);
  if (c.err.empty()) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(target), read_file(unchanged_target));
  } else {
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(file_exists(target));
  }
}

}  // namespace
