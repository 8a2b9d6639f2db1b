// The guard that keeps a half-written output away from its target path, the
// staging folder of a verified extraction, and the stamp that tells whether a
// source changed while it was read.
#pragma once

#include <sys/stat.h>  // struct stat, dev_t, ino_t

#include <cstdio>
#include <string>

#include "owners.h"  // FilePtr, UniqueFd

// Closes an output stream and reports whether everything buffered reached the
// file: a full disk often shows only here. 0 on success, -1 on failure.
int close_output(FilePtr& file);

// Owns one output of a run, so that the target path is never touched unless
// the run succeeded.
//
// The path is first opened for writing, without truncation, so that the
// kernel follows its symbolic links with its own checks and refuses what a
// plain write would refuse (a read-only file, a directory, a link that a
// shared folder protects). Then:
//
// - A regular file, or nothing yet, is written as a new temporary file beside
//   the file the path reaches: created exclusively through a descriptor of
//   that file's directory, and renamed over it through that descriptor by
//   commit(). The directory entry is checked against the file the kernel
//   opened, so a link planted meanwhile is replaced, never followed. Until
//   the rename the destructor, or any signal that would end the run, removes
//   the temporary through the same descriptor, so a directory renamed
//   meanwhile cannot redirect the removal. A symbolic link at the path stays:
//   the file it names is replaced (one naming nothing yet gets that file
//   made). A new output gets the mode a plain create gives (0666 less the
//   umask); a replaced one keeps the old file's permission bits, and its owner
//   and group where the run may set them (as root).
// - A regular file reached through a descriptor (/dev/stdout, /dev/fd/N,
//   /proc/self/fd/N), or one with no directory entry to swap, is never
//   replaced: the output is put together in an unnamed file and copied by
//   commit() through that descriptor, at its position (so an appending
//   redirection appends, and what a shell wrote before stays).
// - "-" is standard output: the output is put together in an unnamed file and
//   copied there by commit(), so a failed run writes nothing; a terminal is
//   refused (ENOTTY).
// - A terminal, a pipe or a device is written as the output comes and never
//   removed. An output that needs to seek refuses one that cannot (ESPIPE).
//
// The rename makes the swap atomic for every run that fails, is interrupted
// or is killed: the path holds the old file or the complete new one. The new
// file is not forced to disk first; it is left to the kernel's writeback, as
// any copy is, so replacing costs what a copy costs.
//
// SIGXFSZ is ignored once an output is opened, so a write past the file size
// limit fails (EFBIG) and is reported.
class OutputGuard {
 public:
  OutputGuard() = default;
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  ~OutputGuard();

  // Opens the output for path with fopen-style mode ("wb"); needs_seek for a
  // writer that seeks back in its output. Null (errno set) when it cannot be
  // created; nothing is left behind then.
  FILE* open(const char* path, const char* mode, bool needs_seek = false);
  // Flushes the finished output and closes it.
  // 0 when everything reached the file, else -1 (the temporary stays, to be
  // removed by the destructor).
  int finish(FilePtr& file);
  // Puts the finished output in place of the target. 0, or -1 with errno.
  int commit();
  // The output is "-": copied to standard output by commit().
  bool to_standard_output() const { return to_standard_output_; }

 private:
  int open_new(const char* path, const char* mode, FILE** file);
  FILE* open_existing(const char* path, const char* mode, bool needs_seek, UniqueFd fd,
                      bool made_here);
  FILE* replace_in(UniqueFd dir_fd, const std::string& name, const struct stat* old,
                   const char* mode);
  FILE* stage(UniqueFd out, bool truncate, const char* mode);
  int copy_staged();
  int copy_staged_through();
  FILE* open_standard_output(const char* mode);
  void discard();

  UniqueFd dir_fd_;          // the target's directory; -1 when not replaced
  std::string target_name_;  // the target's name in that directory
  std::string temp_name_;    // the temporary's name there; empty once gone
  int signal_slot_ = -1;     // its entry in the list a fatal signal cleans up
  bool made_target_ = false;  // the target was made empty through a link here
  dev_t made_device_ = 0;
  ino_t made_inode_ = 0;
  UniqueFd staged_fd_;       // the unnamed file a copied output is put together in
  UniqueFd through_fd_;      // where commit() copies it to
  bool truncate_through_ = false;
  bool to_standard_output_ = false;
};

// Opens the output at path through guard (see OutputGuard::open).
FILE* open_output(const char* path, const char* mode, OutputGuard& guard,
                  bool needs_seek = false);

// Reports an output that open_output could not open, with what failed, its
// path and the system's reason (a plainer line for one that cannot seek);
// returns -1.
int report_output_open_failure(const char* what, const char* path);

// Finishes the output and puts it in place: 0, else -1 after reporting, with
// the path and the system's reason, that the output could not be written
// completely or that the rename over the target failed. The target path is
// untouched on failure.
int commit_output(FilePtr& file, OutputGuard& guard, const char* path);

// A new folder in the working directory for the files of a verified
// extraction, kept there until everything has been checked and then moved into
// place by rename (so they sit on the destination's file system). Created with
// mode 0700 under an unpredictable name, and holding plain files only. Until
// remove() it is removed with what is left in it by the destructor and by any
// signal that would end the run and is left at its default action (as the
// guard's temporaries are); a SIGKILL can leave it behind.
// From the call on, nothing here changes a signal's handler: temporaries are
// not removed on a fatal signal and SIGXFSZ is left as it is. For a library
// in a host program, whose handlers are its own.
void keep_signal_handlers();
// Whether keep_signal_handlers has been called.
bool signal_handlers_kept();

class StagingFolder {
 public:
  StagingFolder() = default;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  // Makes "<prefix>XXXXXX" (six random characters) in the folder open as
  // in_dir (the working directory for AT_FDCWD): 0, or -1 with errno.
  int create(const char* prefix, int in_dir);
  // The folder's descriptor, for files made and renamed relative to it.
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Removes the files left in it, then the folder.
  void remove();

 private:
  UniqueFd parent_fd_;  // the working directory when the folder was made
  UniqueFd fd_;
  std::string name_;
  int signal_slot_ = -1;  // its entry in the list a fatal signal cleans up
};

// What a source looked like when it was opened. A writer compares it with the
// file once more before it puts its output in place: a source written
// meanwhile (a different size or modification time) may have given it parts
// of two versions.
struct SourceStamp {
  off_t size = -1;
  struct timespec modified = {0, 0};
};

// Takes the stamp of an open source: 0, or -1 when it cannot be read.
int take_source_stamp(FILE* source, SourceStamp* stamp);
// 0 when the source still matches its stamp; else reports that the archive
// changed while it was read and returns -1.
int check_source_unchanged(FILE* source, const SourceStamp& stamp);

// True when both paths name one existing file (same device and inode).
bool same_file(const char* a, const char* b);
