// Replays every archive kept under fuzz/corpus (the seeds and the inputs of
// past findings) through every command of the real tool, signing with the
// shared certificate database: each command must end with 0 or -1,
// never by a signal, and a failed write must leave no output. In the
// sanitizer build any report from the tool fails the run as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corpus_files.h"
#include "nss_fixture.h"
#include "testsupport.h"

using tavtest::corpus_files;
using tavtest::expect_clean_end;
using tavtest::file_exists;
using tavtest::run_tav;
using tavtest::TempDir;

namespace {

TEST(CorpusReplay, ArchivesEndCleanlyInEveryCommand) {
  std::vector<std::filesystem::path> files;
  for (const char* target : {"read_fuzz", "verify_fuzz", "sign_fuzz", "transfer_fuzz"})
    for (auto& f : corpus_files(target)) files.push_back(f);
  ASSERT_FALSE(files.empty());
  std::string signature = std::string(tavtest::source_dir()) + "/fuzz/corpus/base64_fuzz/signature";
  for (const auto& file : files) {
    std::string archive = file.string();
    SCOPED_TRACE(archive);
    TempDir dir;
    expect_clean_end(run_tav({"-t", archive}), "-t");
    expect_clean_end(run_tav({"-T", archive}), "-T");
    expect_clean_end(run_tav({"-C", dir.path().string(), "-x", archive}), "-x");
    auto stripped = run_tav({"-r", archive, dir.file("stripped.tav")});
    expect_clean_end(stripped, "-r");
    EXPECT_EQ(stripped.status == 0, file_exists(dir.file("stripped.tav")));
    auto exported = run_tav({"-n0", "-X", archive, dir.file("sig.b64")});
    expect_clean_end(exported, "-X");
    EXPECT_EQ(exported.status == 0, file_exists(dir.file("sig.b64")));
    auto imported = run_tav({"-n0", "-I", archive, signature, dir.file("imported.tav")});
    expect_clean_end(imported, "-I");
    EXPECT_EQ(imported.status == 0, file_exists(dir.file("imported.tav")));
    auto signed_copy = run_tav({"-d", tavtest::signing_db().dir, "-n", "signer0", "-s", archive,
                                dir.file("signed.tav")});
    expect_clean_end(signed_copy, "-s");
    EXPECT_EQ(signed_copy.status == 0, file_exists(dir.file("signed.tav")));
    auto refreshed_copy = dir.file("refresh.tav");
    std::filesystem::copy_file(archive, refreshed_copy);
    expect_clean_end(run_tav({"-H", "c", "-V", "1", "-i", refreshed_copy}), "-i");
  }
}

}  // namespace
