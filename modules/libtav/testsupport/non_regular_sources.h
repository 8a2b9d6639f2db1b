// Archive paths that are not regular files (a FIFO, a character device,
// /dev/stdin fed by a pipe, a directory), and the check that a run refuses
// each of them at once, for the tests of every operation that reads an archive.
#pragma once

#include <sys/stat.h>  // mkdir, mkfifo

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace tavtest {

inline std::string non_regular_example_archive() {
  FixtureArchive fixture;
  fixture.product_info = {"beta", "1.0"};
  fixture.entries = {{"a.txt", "hello", 0644}};
  return fixture.bytes();
}

// Where the archive path leads, made in dir; returns the path to pass.
struct SourceKind {
  const char* label;
  std::string path;
  bool fifo = false;      // make a FIFO at path
  bool folder = false;    // make a directory at path
  bool on_stdin = false;  // feed an archive to standard input through a pipe
};

inline const std::vector<SourceKind>& source_kinds() {
  static const std::vector<SourceKind> kinds = {
      {"fifo", "fifo", true, false, false},
      {"character_device", "/dev/zero", false, false, false},
      {"stdin_from_a_pipe", "/dev/stdin", false, false, true},
      {"directory", "folder", false, true, false},
  };
  return kinds;
}

// Runs args (with "SRC" replaced by the kind's path) in a fresh folder and
// checks the refusal: status 255, the one message, nothing on standard
// output and no output file left.
inline void expect_refused(const SourceKind& kind, std::vector<std::string> args) {
  SCOPED_TRACE(kind.label);
  TempDir dir;
  if (kind.fifo) {
    ASSERT_EQ(mkfifo(dir.file(kind.path).c_str(), 0600), 0);
  }
  if (kind.folder) {
    ASSERT_EQ(mkdir(dir.file(kind.path).c_str(), 0700), 0);
  }
  write_file(dir.file("sig.txt"), "c2lnbmF0dXJl\n");
  for (std::string& arg : args)
    if (arg == "SRC") arg = kind.path;
  tavtest::RunOptions options = tavtest::in_dir(dir.path().string());
  if (kind.on_stdin) options.input = non_regular_example_archive();
  ToolResult result = tavtest::run_tav_within(30, args, options);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "ERROR: not a regular file: " + kind.path + "\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(file_exists(dir.file("out.tav")));
  EXPECT_FALSE(file_exists(dir.file("out.txt")));
}

}  // namespace tavtest
