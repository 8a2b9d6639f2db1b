// Creation's inputs and their names, apart from the writer of the archive
// (archive_create.cpp):
// - the names an archive may store and the check that no two of them land
//   on one path when extracted (create_names.cpp);
// - the inputs named up front, by a file list and the operands, looked up
//   and checked before anything is copied, and the walk of a directory
//   operand, which checks and opens each file below it as it meets it and
//   hands it to the writer in the same pass (create_inputs.cpp).
#pragma once

#include <sys/stat.h>   // struct stat, mode_t, off_t
#include <sys/types.h>  // dev_t, ino_t

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "open_ahead.h"
#include "tav_archive.h"  // TavFileList

// ---- Names ----

// Refuses a name that extraction would not place below its working
// directory: the archive could be made but never unpacked. 0, or -1 after
// the message.
int check_storable_name(const char* name);

// Refuses two of names (in index order) that extraction would write to the
// same path, the later silently replacing the earlier; of all such pairs the
// one whose second name comes first is reported. 0, or -1 after the message.
int check_distinct_places(const std::vector<const char*>& names);

// ---- Inputs ----

// A file as the file system knows it, whatever name reaches it.
struct FileIdentity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;

  void set(const struct stat& status) {
    known = true;
    device = status.st_dev;
    inode = status.st_ino;
  }
  bool is(const struct stat& status) const {
    return known && status.st_dev == device && status.st_ino == inode;
  }
};

// The archive being written: the file at the output path when it exists
// already, and the new output being written beside it. Neither is an input.
struct OutputFiles {
  FileIdentity target;
  FileIdentity temporary;

  bool is_output(const struct stat& status) const {
    return target.is(status) || temporary.is(status);
  }
};

// What one lookup of an input found: its type and permission bits, and its
// size. A mode of 0 means the input was not looked up yet.
struct InputStatus {
  mode_t mode;
  off_t size;
};

// An input named up front, by the file list or as an operand, as its lookup
// found it: a regular file, or a directory whose files are walked when its
// turn comes (identity is then the directory the lookup found).
struct NamedInput {
  const char* name;
  InputStatus status;
  FileIdentity identity;
};

struct NamedInputs {
  std::deque<std::string> listed;  // the names read from the file list
  std::vector<NamedInput> inputs;  // in archive order
  bool has_directory = false;
};

// Before the output is opened: when an output exists already, the operands
// are looked up and refused when one is that file (`tav -c out.tav *` run a
// second time would store the output inside itself). found keeps what each
// lookup (made ahead by ahead) found, so that no operand is looked up twice. 0, or -1 after the
// message.
int check_output_not_an_input(const FileIdentity& target, int file_count, char** files,
                              OpenAhead& ahead, std::vector<InputStatus>* found);

// Reads the file list (when given) and looks up each listed name and each
// operand, in that order (the lookups made ahead by ahead), checking its
// name, its type and its size. 0, or
// -1 after the message.
int gather_named_inputs(const TavFileList* list, int file_count, char** files,
                        const std::vector<InputStatus>& found, const FileIdentity& target,
                        OpenAhead& ahead, NamedInputs* named);

// Reports an input whose content would take the archive past TAV_MAX_SIZE.
int report_contents_too_large(const char* path);
int report_target_is_input(const char* path);
// Reports an input that could not be opened, with the system's reason.
int report_open_failure(const char* path, int error);

// A regular file ready to copy: what fstat found on it and either its open
// descriptor (which the visit may move out) or its whole content, and its
// entry name. 0, or -1 after the message.
using TreeFileVisit = std::function<int(AheadResult& file, const char* name)>;

// Walks the directory operand input in the bytewise order of the paths below
// it and hands each regular file (with dereference, also the file a symbolic
// link leads to) to visit as it is met, opened relative to its folder's
// descriptor, the files of a folder opened ahead by ahead. The operand is
// opened as named and must still be the directory its lookup found; every
// folder and file below it is opened without following a link. Anything else
// than a regular file or a folder fails the run; the output itself is left
// out with a note. 0, or -1 after the message.
int walk_directory_operand(const NamedInput& input, const OutputFiles& output, bool dereference,
                           OpenAhead& ahead, const TreeFileVisit& visit);
