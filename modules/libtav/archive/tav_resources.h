// Owners for the resources that archive operations take, so that every exit
// path releases them, and the guard that removes a half-written output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) fclose(file);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Closes an output stream and reports whether everything buffered reached the
// file: a full disk often shows only here. 0 on success, -1 on failure.
int close_output(FilePtr& file);

// Owns an output file that this run created or truncated. Unless commit() is
// called, the destructor removes it, but only if it is still a regular file.
// Arm it only once the file has been opened for writing by this run, so a
// failure never deletes a file the run did not write. While it is armed, an
// interrupt or termination signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) removes
// the file too before the run ends.
class OutputGuard {
 public:
  OutputGuard() = default;
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  ~OutputGuard();

  void arm(const char* path);
  void commit();

 private:
  std::string path_;
  bool armed_ = false;
  int signal_slot_ = -1;  // its entry in the list a fatal signal cleans up
};

// Opens path with fopen(mode) for writing ("wb") and arms guard when it
// succeeded. Returns the stream or null (errno set).
FILE* open_output(const char* path, const char* mode, OutputGuard& guard);

// Closes the finished output and keeps it: 0 once everything reached the file,
// else -1 after "ERROR: could not write target file: <path>" (the guard then
// removes it).
int commit_output(FilePtr& file, OutputGuard& guard, const char* path);

// True when both paths name one existing file (same device and inode).
bool same_file(const char* a, const char* b);
