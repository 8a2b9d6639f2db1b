// Replays every signature text kept under fuzz/corpus/base64_fuzz through -I
// of the real tool: it must end with 0 or -1, never by a signal, and a failed
// import must leave no output. In the sanitizer build any report from the tool
// fails the run as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corpus_files.h"
#include "testsupport.h"

using tavtest::corpus_files;
using tavtest::expect_clean_end;
using tavtest::file_exists;
using tavtest::run_tav;
using tavtest::TempDir;

namespace {

TEST(CorpusReplay, SignatureTextsEndCleanlyOnImport) {
  std::string archive = std::string(tavtest::source_dir()) + "/fuzz/data/signed-one.tav";
  for (const auto& file : corpus_files("base64_fuzz")) {
    SCOPED_TRACE(file.string());
    TempDir dir;
    auto imported = run_tav({"-n0", "-I", archive, file.string(), dir.file("imported.tav")});
    expect_clean_end(imported, "-I");
    EXPECT_EQ(imported.status == 0, file_exists(dir.file("imported.tav")));
  }
}

}  // namespace
