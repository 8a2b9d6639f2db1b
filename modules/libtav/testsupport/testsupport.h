// Helpers shared by the tests: running the real tav binary, scratch folders,
// reading and writing whole files, (archive_builder.h) assembling archives
// from their fields, (archive_steps.h) the archive information steps by path,
// and (json_schema.h) validating --json output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "archive_steps.h"
#include "json_schema.h"

namespace tavtest {

struct ToolResult {
  int status = -1;  // exit status as a shell sees it (-1 from tav is 255)
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;                   // empty: the test's working directory
  std::optional<std::string> input;  // standard input; none: /dev/null
  std::vector<std::string> env;      // extra NAME=value entries
};

// The tav binary built with the tests, and the source tree's top folder.
const char* tav_binary();
const char* source_dir();

// Options that only set the working directory.
RunOptions in_dir(const std::string& cwd);

// Runs the tav binary built with the tests, with args after argv[0].
// In a forked child: replaces it with tav run with args, or ends it with
// status 127 when that fails.
[[noreturn]] void exec_tav(const std::vector<std::string>& args);
ToolResult run_tav(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs tav like run_tav, killed after seconds: a run that hangs fails the
// test (status 137, 128 + SIGKILL) instead of stopping it.
ToolResult run_tav_within(int seconds, const std::vector<std::string>& args,
                          const RunOptions& options = {});
// "ASAN_OPTIONS=..." with leak detection off and the other options kept: for
// a child a test signals or kills on purpose, whose leak check (run as it
// exits) a signal could interrupt into a report of noise.
std::string asan_options_without_leak_check();
// Runs any program (argv[0] looked up in PATH).
ToolResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Names each case of a parameterised suite after its label, which must be
// made of letters, digits and underscores and be unique in the suite:
//   INSTANTIATE_TEST_SUITE_P(Group, Suite, ::testing::Values(...), tavtest::CaseLabel());
struct CaseLabel {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return std::string(info.param.label);
  }
};

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// A kernel file whose reported size is larger than what reading it gives (a
// sysfs attribute reports a whole page and holds a few bytes), as an input
// that shrinks between its size being taken and its copy; "" when this system
// has none of the known ones.
std::string kernel_file_shorter_than_its_size();
inline constexpr const char* kNoShorterKernelFile =
    "no sysfs attribute here reports more bytes than it holds";

// length bytes of a repeating, seed-dependent pattern: contents and signature
// bytes that differ from each other and are easy to recognise.
std::string byte_pattern(size_t length, unsigned seed);

}  // namespace tavtest
