// Creation's inputs: the names of a file list and the operands, looked up
// and checked before anything is copied, and the walk of a directory operand,
// which meets, checks and opens each file below it in the pass that copies it.
// Lookups and opens are made ahead of the checks (OpenAhead), which still
// take them one at a time in archive order, so the first refusal in that
// order is the one reported.
//
// An operand is opened as the command line names it, a link included. Below
// a directory operand everything is opened relative to its folder's
// descriptor without following a link, so a folder swapped for a link fails
// the run instead of leading it to files outside the tree. Only a symbolic
// link that is itself a file of the tree is followed, with --dereference,
// to the regular file it leads to.
#include <dirent.h>    // fdopendir, readdir
#include <fcntl.h>     // open, openat, O_NONBLOCK, O_NOFOLLOW
#include <sys/stat.h>  // stat, fstatat, S_ISREG
#include <unistd.h>    // close

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive_internal.h"
#include "create_inputs.h"
#include "diagnostics.h"
#include "regular_file.h"  // report_not_regular_file
#include "output_guard.h"

int report_target_is_input(const char* path) {
  report_error("ERROR: the target file is also an input: %s", path);
  return -1;
}

int report_contents_too_large(const char* path) {
  report_error("ERROR: the archive would exceed %llu bytes with file: %s",
               static_cast<unsigned long long>(TAV_MAX_SIZE), path);
  return -1;
}

int report_open_failure(const char* path, int error) {
  report_message("ERROR: could not open file in tav_concat_file()");
  report_system_error(path, error);
  return -1;
}

int check_output_not_an_input(const FileIdentity& target, int file_count, char** files,
                              OpenAhead& ahead, std::vector<InputStatus>* found) {
  if (!target.known) return 0;
  size_t count = static_cast<size_t>(file_count);
  found->assign(count, InputStatus{0, 0});
  std::vector<AheadRequest> requests;
  for (size_t start = 0; start < count; start += OPEN_AHEAD_RUN) {
    size_t end = std::min(count, start + OPEN_AHEAD_RUN);
    requests.clear();
    for (size_t i = start; i < end; ++i)
      requests.push_back(AheadRequest{AT_FDCWD, files[i], 0, -1, true});
    AheadRun run(ahead, requests.data(), requests.size());
    for (size_t i = start; i < end; ++i) {
      const AheadResult& input = run.take();
      if (input.open_error != 0) continue;
      if (target.is(input.status)) return report_target_is_input(files[i]);
      (*found)[i] = InputStatus{input.status.st_mode, input.status.st_size};
    }
  }
  return 0;
}

namespace {

// An entry's length is a 32-bit field.
bool size_fits(off_t size) { return size >= 0 && static_cast<uint64_t>(size) <= UINT32_MAX; }

int report_file_too_large(const char* path) {
  report_error("ERROR: file too large for an archive (more than %lu bytes): %s",
               static_cast<unsigned long>(UINT32_MAX), path);
  return -1;
}

int report_not_found(const char* path) {
  report_error("ERROR: file not found: %s", path);
  return -1;
}

int report_not_regular(const char* path) {
  report_not_regular_file(path);
  return -1;
}

// Checks the type and the size an input's lookup found. 0, or -1 after the
// message.
int check_input(const char* path, InputStatus known) {
  // A FIFO or a device would block the run or never end; a directory has no
  // content to read, whatever size it reports.
  if (!S_ISREG(known.mode)) return report_not_regular(path);
  if (!size_fits(known.size)) return report_file_too_large(path);
  return 0;
}

// Whether an input named up front is looked up when it is gathered: unless
// the check of the output looked it up already and found no directory
// (whose identity must be the one its walk meets).
bool needs_lookup(InputStatus known) { return known.mode == 0 || S_ISDIR(known.mode); }

// Checks one input named up front: a file, or a directory whose files are
// walked when its turn comes. known is the lookup when it was made already
// (mode not 0), else lookup is the one made now. 0, or -1 after the message.
int add_named(NamedInputs* named, const char* name, InputStatus known, const AheadResult* lookup,
              const FileIdentity& target) {
  if (check_storable_name(name) != 0) return -1;
  NamedInput input{name, known, FileIdentity{}};
  if (lookup != nullptr) {
    if (lookup->open_error != 0) return report_not_found(name);
    const struct stat& status = lookup->status;
    if (target.is(status)) return report_target_is_input(name);
    input.status = InputStatus{status.st_mode, status.st_size};
    if (S_ISDIR(status.st_mode)) input.identity.set(status);
  }
  if (S_ISDIR(input.status.mode)) {
    named->has_directory = true;
  } else if (check_input(name, input.status) != 0) {
    return -1;
  }
  named->inputs.push_back(input);
  return 0;
}

// Reads the next line of in, up to separator (left out) or the end of the
// file, into line. False when nothing is left, and on a read error, which the
// caller tells by ferror: a name cut short by one is never used.
bool read_list_line(FILE* in, int separator, std::string& line) {
  line.clear();
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    if (c == separator) return true;
    line.push_back(static_cast<char>(c));
  }
  return !ferror(in) && !line.empty();
}

// How reading a file list ended, after the names it gave: a failure is
// reported once every name before it has been checked.
struct ListEnd {
  enum { Whole, NulInName, ReadFailed } how = Whole;
  int error = 0;  // errno of a failed read
};

const char* shown_list_name(const TavFileList& list) {
  return strcmp(list.path, "-") == 0 ? "standard input" : list.path;
}

// Reads the names of a file list into named->listed. Names end at a line
// end, or at a NUL byte for a NUL-separated list; empty names are skipped,
// and nothing else in a name is interpreted. 0 (with how it ended in end),
// or -1 after the message when the list cannot be opened.
int read_listed_names(NamedInputs* named, const TavFileList& list, ListEnd* end) {
  FilePtr opened;
  if (strcmp(list.path, "-") != 0) {
    opened.reset(fopen(list.path, "rb"));
    if (!opened) {
      report_error("ERROR: could not open file list: %s: %s", shown_list_name(list),
                   strerror(errno));
      return -1;
    }
  }
  FILE* in = opened ? opened.get() : stdin;
  int separator = list.null_separated ? '\0' : '\n';
  std::string line;
  while (read_list_line(in, separator, line)) {
    if (line.empty()) continue;
    // A NUL inside a line cannot be part of a path: most likely a list of
    // NUL-separated names read without --null.
    if (line.find('\0') != std::string::npos) {
      end->how = ListEnd::NulInName;
      return 0;
    }
    named->listed.push_back(line);
  }
  if (ferror(in)) *end = ListEnd{ListEnd::ReadFailed, errno};
  return 0;
}

// Reports how a file list failed. -1.
int report_list_end(const TavFileList& list, const ListEnd& end) {
  if (end.how == ListEnd::NulInName)
    report_error("ERROR: a name in the file list holds a NUL byte (pass --null): %s",
                 shown_list_name(list));
  else
    report_error("ERROR: could not read file list: %s: %s", shown_list_name(list),
                 strerror(end.error));
  return -1;
}

}  // namespace

int gather_named_inputs(const TavFileList* list, int file_count, char** files,
                        const std::vector<InputStatus>& found, const FileIdentity& target,
                        OpenAhead& ahead, NamedInputs* named) {
  ListEnd list_end;
  if (list != nullptr && read_listed_names(named, *list, &list_end) != 0) return -1;
  // Every name in archive order, the list's first, with what is known of it;
  // those not looked up yet are looked up ahead of their checks, a run of
  // names at a time.
  const size_t listed = named->listed.size();
  const size_t total = listed + static_cast<size_t>(file_count);
  auto name_at = [&](size_t i) {
    return i < listed ? named->listed[i].c_str() : files[i - listed];
  };
  auto known_at = [&](size_t i) {
    return i < listed || found.empty() ? InputStatus{0, 0} : found[i - listed];
  };
  std::vector<AheadRequest> requests;
  for (size_t start = 0; start < total; start += OPEN_AHEAD_RUN) {
    size_t end = std::min(total, start + OPEN_AHEAD_RUN);
    requests.clear();
    for (size_t i = start; i < end; ++i)
      if (needs_lookup(known_at(i)))
        requests.push_back(AheadRequest{AT_FDCWD, name_at(i), 0, -1, true});
    AheadRun run(ahead, requests.data(), requests.size());
    for (size_t i = start; i < end; ++i) {
      if (i == listed && list_end.how != ListEnd::Whole) return report_list_end(*list, list_end);
      InputStatus known = known_at(i);
      const AheadResult* lookup = needs_lookup(known) ? &run.take() : nullptr;
      if (add_named(named, name_at(i), known, lookup, target) != 0) return -1;
    }
  }
  if (total == listed && list_end.how != ListEnd::Whole) return report_list_end(*list, list_end);
  return 0;
}

// ---- The walk of a directory operand ----

namespace {

// The output found below a directory operand (`tav -c dist/app.tav dist` run
// a second time) is not an input: it is left out, and the run goes on. Not an
// error, so no "ERROR: " prefix.
void note_output_left_out(const char* path) {
  report_error("tav: leaving out %s: it is the archive being written", path);
}

// The refusal of a symbolic link below a directory without --dereference: the
// line every entry that is no regular file gets, then what would store it.
int report_link_not_followed(const char* path) {
  report_not_regular_file(path);
  report_error("ERROR: %s is a symbolic link; --dereference stores what links point to", path);
  return -1;
}

// Why a symbolic link below a directory cannot be stored with --dereference:
// the lookup through it failed with error. -1 after the message.
int report_link_unfollowable(const char* path, int error) {
  if (error == ENOENT || error == ENOTDIR)
    report_error("ERROR: symbolic link leads nowhere: %s", path);
  else if (error == ELOOP)
    report_error("ERROR: symbolic link loop: %s", path);
  else
    report_error("ERROR: could not follow symbolic link: %s: %s", path, strerror(error));
  return -1;
}

int report_link_not_to_a_file(const char* path, mode_t mode) {
  if (S_ISDIR(mode))
    report_error("ERROR: symbolic link leads to a folder (folders are never followed): %s", path);
  else
    report_error("ERROR: symbolic link leads to no regular file: %s", path);
  return -1;
}

int report_directory_error(const std::string& path) {
  report_error("ERROR: could not read directory: %s: %s", path.c_str(), strerror(errno));
  return -1;
}

// One name met in a directory, with its type (the S_IFMT bits of a mode).
// TARGET_MARK marks the output file itself.
struct TreeChild {
  size_t name_offset;  // into the listing's names
  mode_t type;
};
constexpr mode_t TARGET_MARK = 0;

struct TreeListing {
  std::vector<char> names;  // each NUL-terminated
  std::vector<TreeChild> children;
};

// Whether a comes before b in the bytewise order of the paths below the
// directory: a child directory sorts as its name followed by "/", the first
// byte of every path below it. Names within one directory differ and hold no
// "/", so this is a strict order.
bool child_before(const char* names, const TreeChild& a, const TreeChild& b) {
  auto x = reinterpret_cast<const unsigned char*>(names + a.name_offset);
  auto y = reinterpret_cast<const unsigned char*>(names + b.name_offset);
  while (*x != '\0' && *x == *y) {
    ++x;
    ++y;
  }
  unsigned next_a = *x != '\0' ? *x : (S_ISDIR(a.type) ? '/' : 0u);
  unsigned next_b = *y != '\0' ? *y : (S_ISDIR(b.type) ? '/' : 0u);
  return next_a < next_b;
}

// The path to open a directory whose entry names begin with prefix: prefix
// without its trailing "/", "." for the empty prefix of the operand ".".
std::string directory_path(const std::string& prefix) {
  size_t end = prefix.find_last_not_of('/');
  if (end == std::string::npos) return prefix.empty() ? "." : "/";
  return prefix.substr(0, end + 1);
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The type of a directory entry as the listing tells it, or 0 when the file
// system does not tell.
mode_t listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// Opens the directory name below parent, never through a symbolic link:
// whatever else than a directory is found there fails the run as it would
// have if the listing had shown it. path is the directory's path for the
// messages. The descriptor, or -1 after the message.
int open_subdirectory(int parent, const char* name, const std::string& path) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ELOOP || errno == ENOTDIR) return report_not_regular(path.c_str());
  return report_directory_error(path);
}

// One walk: what it needs at every folder.
struct TreeWalk {
  const OutputFiles& output;
  bool dereference;
  OpenAhead& ahead;
  const TreeFileVisit& visit;
};

// Reads the names of the directory open as fd with their types; the
// directory stream made of fd is left in dir, to open the children relative
// to it. A name is looked up (without following a symbolic link) only when
// the listing does not give its type or it may be the output: the run's own
// temporary output is left out, and the target is marked. 0, or -1 after the
// message.
int read_directory(const TreeWalk& walk, UniqueFd& fd, const std::string& prefix,
                   TreeListing* listing, std::unique_ptr<DIR, DirCloser>* dir) {
  std::string path = directory_path(prefix);
  dir->reset(fdopendir(fd.get()));
  // Reported before fd closes, so errno is still fdopendir's.
  if (!*dir) return report_directory_error(path);
  fd.release();  // the directory stream owns it now
  const OutputFiles& output = walk.output;
  for (;;) {
    errno = 0;
    const struct dirent* found = readdir(dir->get());
    if (found == nullptr) break;
    const char* name = found->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    mode_t type = listed_type(found->d_type);
    bool may_be_output = (output.target.known && found->d_ino == output.target.inode) ||
                         (output.temporary.known && found->d_ino == output.temporary.inode);
    if (type == 0 || may_be_output) {
      struct stat status;
      if (fstatat(dirfd(dir->get()), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return report_not_found((prefix + name).c_str());
      if (S_ISREG(status.st_mode) && output.temporary.is(status)) continue;
      type = output.target.is(status) ? TARGET_MARK : status.st_mode & S_IFMT;
    }
    listing->children.push_back(TreeChild{listing->names.size(), type});
    listing->names.insert(listing->names.end(), name, name + strlen(name) + 1);
  }
  if (errno != 0) return report_directory_error(path);
  return 0;
}

// Checks the regular file found in a directory listing, as opened (without
// following a link) relative to its folder, and hands it to the visit; path
// is its entry name. The type, size and permission bits stored are those of
// what was opened.
int visit_file(const TreeWalk& walk, AheadResult& file, const char* path) {
  if (check_storable_name(path) != 0) return -1;
  if (file.open_error != 0) {
    // A link where the listing showed a file: refused as the listing would have.
    if (file.open_error == ELOOP) return report_not_regular(path);
    if (file.open_error == ENOENT) return report_not_found(path);
    return report_open_failure(path, file.open_error);
  }
  if (file.stat_error != 0) return report_open_failure(path, file.stat_error);
  if (walk.output.is_output(file.status)) return report_target_is_input(path);
  if (check_input(path, InputStatus{file.status.st_mode, file.status.st_size}) != 0) return -1;
  return walk.visit(file, path);
}

// Visits a run of regular files of the directory open as dir, opened ahead
// of the one being checked. 0, or -1 after the message.
int visit_files(const TreeWalk& walk, int dir, const char* names, const TreeChild* children,
                size_t count, std::string& prefix) {
  std::vector<AheadRequest> requests(count);
  for (size_t i = 0; i < count; ++i)
    requests[i] = AheadRequest{dir, names + children[i].name_offset,
                               O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, -1};
  AheadRun run(walk.ahead, requests.data(), count);
  size_t prefix_length = prefix.size();
  for (size_t i = 0; i < count; ++i) {
    AheadResult& file = run.take();
    prefix += requests[i].name;
    int result = visit_file(walk, file, prefix.c_str());
    prefix.resize(prefix_length);
    if (result != 0) return -1;
  }
  return 0;
}

// The same for a symbolic link with --dereference: it is followed from its
// folder to what it leads to, which a lookup first checks is a regular file,
// so that no device is ever opened; what was opened must be one too.
int visit_link(const TreeWalk& walk, int dir, const char* name, const char* path) {
  if (check_storable_name(path) != 0) return -1;
  struct stat status;
  if (fstatat(dir, name, &status, 0) != 0) return report_link_unfollowable(path, errno);
  if (!S_ISREG(status.st_mode)) return report_link_not_to_a_file(path, status.st_mode);
  if (walk.output.is_output(status)) {
    note_output_left_out(path);
    return 0;
  }
  AheadResult file;
  file.fd.reset(openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd.get() < 0) return report_link_unfollowable(path, errno);
  if (fstat(file.fd.get(), &file.status) != 0) return report_open_failure(path, errno);
  if (!S_ISREG(file.status.st_mode)) return report_link_not_to_a_file(path, file.status.st_mode);
  if (walk.output.is_output(file.status)) return report_target_is_input(path);
  if (!size_fits(file.status.st_size)) return report_file_too_large(path);
  return walk.visit(file, path);
}

// Visits every regular file below the directory open as fd, whose entry
// names begin with prefix, in the bytewise order of the paths below it, so
// that one tree always gives the same archive whatever order the file system
// lists it in. prefix is extended while the walk goes deeper and restored
// before the return.
int walk_directory(const TreeWalk& walk, UniqueFd& fd, std::string& prefix) {
  TreeListing listing;
  std::unique_ptr<DIR, DirCloser> dir;
  if (read_directory(walk, fd, prefix, &listing, &dir) != 0) return -1;
  const char* names = listing.names.data();
  std::sort(listing.children.begin(), listing.children.end(),
            [names](const TreeChild& a, const TreeChild& b) { return child_before(names, a, b); });
  size_t prefix_length = prefix.size();
  int parent = dirfd(dir.get());
  const std::vector<TreeChild>& children = listing.children;
  for (size_t at = 0; at < children.size(); ++at) {
    const TreeChild& child = children[at];
    if (S_ISREG(child.type)) {
      size_t end = at + 1;
      while (end < children.size() && end - at < OPEN_AHEAD_RUN && S_ISREG(children[end].type))
        ++end;
      if (visit_files(walk, parent, names, &children[at], end - at, prefix) != 0) return -1;
      at = end - 1;
      continue;
    }
    const char* name = names + child.name_offset;
    prefix += name;
    int result = 0;
    if (child.type == TARGET_MARK) {
      note_output_left_out(prefix.c_str());
    } else if (S_ISDIR(child.type)) {
      UniqueFd child_fd(open_subdirectory(parent, name, prefix));
      prefix += '/';
      result = child_fd.get() < 0 ? -1 : walk_directory(walk, child_fd, prefix);
    } else if (S_ISLNK(child.type) && walk.dereference) {
      result = visit_link(walk, parent, name, prefix.c_str());
    } else if (S_ISLNK(child.type)) {
      result = report_link_not_followed(prefix.c_str());
    } else {
      result = report_not_regular(prefix.c_str());
    }
    prefix.resize(prefix_length);
    if (result != 0) return -1;
  }
  return 0;
}

}  // namespace

int walk_directory_operand(const NamedInput& input, const OutputFiles& output, bool dereference,
                           OpenAhead& ahead, const TreeFileVisit& visit) {
  std::string prefix = strcmp(input.name, ".") == 0 ? "" : input.name;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  UniqueFd fd(open(input.name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0)
    return report_directory_error(directory_path(prefix));
  if (!input.identity.is(status)) {
    report_error("ERROR: the folder was replaced while the archive was made: %s", input.name);
    return -1;
  }
  TreeWalk walk{output, dereference, ahead, visit};
  return walk_directory(walk, fd, prefix);
}
