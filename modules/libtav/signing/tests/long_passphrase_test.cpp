// Long key database passphrases, on a database of their own (it is not one of
// the shared ones): up to 1024 bytes work, typed and piped; a longer one is
// refused with its reason, not cut short into a wrong password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nss_fixture.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::NssDatabase;
using tavtest::run_tav;
using tavtest::run_tav_on_terminal;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

// Signs work_'s a.tav into s.tav with one key, as every test here does.
std::vector<std::string> sign_args(const NssDatabase& db, const std::string& nickname,
                                   const TempDir& dir) {
  return {"-d", db.dir, "-n", nickname, "-s", dir.file("a.tav"), dir.file("s.tav")};
}

class LongPassphraseTest : public ::testing::Test {
 protected:
  // The passphrase cycles a to z for 300 characters. The database, with one 2048-bit key "long",
  // is made once for the suite.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (int i = 0; i < 300; ++i) passphrase_.push_back(static_cast<char>('a' + i % 26));
    db_ = new NssDatabase(
        tavtest::make_nss_database(dir_->file("db300"), passphrase_, {{"long", 2048}}));
  }
  static void TearDownTestSuite() {
    delete db_;
    delete dir_;
  }
  // Each test gets a fresh work_ directory, so an s.tav left by one test is never seen by another.
  void SetUp() override {
    write_file(work_.file("a.tav"), tavtest::shared_example_archive().bytes());
  }

  static TempDir* dir_;
  static NssDatabase* db_;
  static std::string passphrase_;
  TempDir work_;
};
TempDir* LongPassphraseTest::dir_ = nullptr;
NssDatabase* LongPassphraseTest::db_ = nullptr;
std::string LongPassphraseTest::passphrase_;

// The length error comes first; the failure then surfaces as the missing private key and
// NSSSignBegin.
const std::string kTooLong =
    "ERROR: The password is too long: at most 1024 bytes are accepted\n"
    "ERROR: Could not find private key\nERROR: NSSSignBegin failed\n";

TEST_F(LongPassphraseTest, Of300CharactersFromAPipe) {
  tavtest::RunOptions options;
  options.input = passphrase_ + "\n";
  ToolResult r = run_tav(sign_args(*db_, "long", work_), options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(file_exists(work_.file("s.tav")));
}

TEST_F(LongPassphraseTest, Of300CharactersTyped) {
  // Typed input ends with a carriage return, as a terminal's Enter key sends.
  ToolResult r = run_tav_on_terminal(sign_args(*db_, "long", work_), {passphrase_ + "\r"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the prompt and line ends appear, so the typed passphrase is not echoed.
  EXPECT_EQ(r.out, "Please enter your password:\r\n\r\n");
  EXPECT_TRUE(file_exists(work_.file("s.tav")));
}

TEST_F(LongPassphraseTest, LongerThan1024BytesIsRefused) {
  // 1025 bytes, one more than the 1024 accepted.
  std::string too_long(1025, 'p');
  tavtest::RunOptions options;
  // The correct passphrase follows on the pipe, yet the run still fails, so an overlong password
  // is refused outright rather than retried.
  options.input = too_long + "\n" + passphrase_ + "\n";
  ToolResult piped = run_tav(sign_args(*db_, "long", work_), options);
  EXPECT_EQ(piped.status, 255);
  EXPECT_EQ(piped.err, kTooLong);
  ToolResult typed = run_tav_on_terminal(sign_args(*db_, "long", work_), {too_long + "\r"});
  EXPECT_EQ(typed.status, 255);
  EXPECT_EQ(typed.err, kTooLong);
  // Neither refused run writes an output.
  EXPECT_FALSE(file_exists(work_.file("s.tav")));
}

}  // namespace
