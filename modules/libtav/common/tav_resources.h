// Owners for the resources that archive operations take, so that every exit
// path releases them, and the guard that keeps a half-written output away from
// its target path.
#pragma once

#include <unistd.h>  // close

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

// Owns a file descriptor that is only read from, and closes it.
class FdOwner {
 public:
  explicit FdOwner(int fd) : fd_(fd) {}
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Closes an output stream and reports whether everything buffered reached the
// file: a full disk often shows only here. 0 on success, -1 on failure.
int close_output(FilePtr& file);

// Owns one output of a run, so that the target path is never touched unless
// the run succeeded.
//
// A target that is a regular file, or not there yet, is written as a new
// temporary file beside it: created exclusively through a descriptor of the
// target's directory, and renamed over the target through that descriptor by
// commit(). Until then the destructor, or an interrupt or termination signal
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT), removes the temporary through the same
// descriptor, so a directory renamed meanwhile cannot redirect the removal. A
// symbolic link at the target path stays: the file it names is replaced. A new
// output gets the mode a plain create gives (0666 less the umask); a replaced
// one keeps the old file's permission bits.
//
// The rename makes the swap atomic for every run that fails, is interrupted
// or is killed: the path holds the old file or the complete new one. The new
// file is not forced to disk first; it is left to the kernel's writeback, as
// any copy is, so replacing costs what a copy costs.
//
// A target that is not a regular file (a terminal, a pipe, a device) is opened
// in place and never removed.
class OutputGuard {
 public:
  OutputGuard() = default;
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  ~OutputGuard();

  // Opens the output for path with fopen-style mode ("wb"). Null (errno set)
  // when it cannot be created; nothing is left behind then.
  FILE* open(const char* path, const char* mode);
  // Flushes the finished output and closes it.
  // 0 when everything reached the file, else -1 (the temporary stays, to be
  // removed by the destructor).
  int finish(FilePtr& file);
  // Puts the finished temporary in place of the target. 0, or -1 with errno.
  int commit();

 private:
  void discard();

  int dir_fd_ = -1;         // the target's directory; -1 when written in place
  std::string target_name_;  // the target's name in that directory
  std::string temp_name_;    // the temporary's name there; empty once gone
  int signal_slot_ = -1;     // its entry in the list a fatal signal cleans up
};

// Opens the output at path through guard (see OutputGuard::open).
FILE* open_output(const char* path, const char* mode, OutputGuard& guard);

// Finishes the output and puts it in place: 0, else -1 after
// "ERROR: could not write target file: <path>: <reason>" when it could not be written
// completely, or "ERROR: could not replace target file: <path>: <reason>" when
// the rename failed. The target path is untouched on failure.
int commit_output(FilePtr& file, OutputGuard& guard, const char* path);

// True when both paths name one existing file (same device and inode).
bool same_file(const char* a, const char* b);
