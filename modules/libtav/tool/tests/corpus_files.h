// The inputs kept under fuzz/corpus (the seeds and the inputs of past
// findings), for the tests that replay them through the real tool: each
// command must end with 0 or -1, never by a signal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace tavtest {

// The regular files of fuzz/corpus/target, sorted.
inline std::vector<std::filesystem::path> corpus_files(const char* target) {
  std::vector<std::filesystem::path> files;
  std::filesystem::path folder =
      std::filesystem::path(tavtest::source_dir()) / "fuzz" / "corpus" / target;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

inline void expect_clean_end(const tavtest::ToolResult& result, const std::string& what) {
  EXPECT_TRUE(result.status == 0 || result.status == 255) << what << ": status " << result.status;
}

}  // namespace tavtest
