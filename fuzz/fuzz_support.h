// Shared pieces of the fuzz targets: a private scratch folder on a fast file
// system, writing the fuzz input into it, and checks that turn a broken
// promise of the code under test into a crash libFuzzer records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavfuzz {

// This process's scratch folder, made on first use and removed at exit.
const std::string& scratch_dir();
// Path of name inside the scratch folder.
std::string scratch_path(const char* name);
// Removes everything inside the scratch folder (the folder itself stays).
void clear_scratch();
// Writes the bytes to name in the scratch folder and returns its path.
std::string put_file(const char* name, const uint8_t* data, size_t size);
std::string put_file(const char* name, const std::string& bytes);
// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// True when something exists at path (lstat).
bool exists(const std::string& path);
// Puts a previous output at the scratch path name, for a writer to replace
// only when it succeeds; returns the path.
std::string plant_previous_output(const char* name);
// True when path still holds exactly what plant_previous_output put there.
bool holds_previous_output(const std::string& path);
// Number of open file descriptors of this process.
int open_descriptor_count();

// Reports what was broken through the sanitizer's report channel (which
// libFuzzer keeps open when it closes the target's stderr) and aborts.
[[noreturn]] void fail(const char* what);
inline void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

}  // namespace tavfuzz
