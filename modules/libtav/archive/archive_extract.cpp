// Extraction: writes every entry of an archive below the working directory.
//
// Entry names are hostile input. A name that is empty, absolute or has a ".."
// component is refused before anything is created for it. The directories of
// a name are walked one component at a time with O_NOFOLLOW, each opened
// relative to the one before, and the file itself is opened relative to its
// parent without following a link: a symbolic link planted anywhere on the
// path cannot carry a write outside the working directory. Whatever else is
// at an entry's path (a file, a hard link to a file elsewhere, a FIFO, a
// device) is never opened: the name is unlinked and a new file created.
//
// A verified extraction stages instead: every entry is written as a plain file
// into a private staging folder in the working directory, and its path there
// is checked as the direct extraction would meet it (a link or a file where a
// folder must go, a folder where the file must go, a name used both ways by
// the archive). Only when everything is staged and the archive has passed its
// checks are the files moved into place, each with one rename after its
// missing folders are made; a failure before that leaves the working
// directory as it was.
//
// Either way a selection (names from the command line) may limit what is
// written to the entries it chooses; and the contents of the chosen entries
// may go to one descriptor instead, in index order, with no file created.
//
// The direct extraction may run on several threads, each owning whole
// folders: see "Extraction by several workers" below.
#include <fcntl.h>          // openat, O_* flags
#include <sys/resource.h>   // getrlimit
#include <sys/stat.h>       // mkdirat, fstatat
#include <unistd.h>         // unlinkat

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>  // std::move
#include <vector>

#include "archive_internal.h"
#include "diagnostics.h"
#include "file_copy.h"  // copy_file_bytes, read_file_at
#include "output_guard.h"

namespace {

// The folder the calling thread extracts below: the working directory unless
// a TavExtractionRoot names another.
thread_local int extraction_root = AT_FDCWD;

// The deepest folder of a path walked so far: an owned descriptor, or none,
// which stands for the extraction root (never closed here).
struct DirFd {
  UniqueFd owned;
  int get() const { return owned.get() >= 0 ? owned.get() : extraction_root; }
  void reset(int next) { owned.reset(next == extraction_root ? -1 : next); }
  int release() { return owned.release(); }
};

// The directories already walked during one extraction, by the part of the
// entry name before its last '/'. Entries come in hash order, so the files of
// one folder are scattered; without this every file would cost a walk of its
// whole path. A descriptor stays valid for the directory it was opened on,
// so a cached one can never lead outside the working directory.
class ParentDirCache {
 public:
  // sharers: the caches open at the same time, each given an equal part.
  explicit ParentDirCache(size_t sharers = 1) : capacity_(capacity_for_limit() / sharers) {}
  ParentDirCache(const ParentDirCache&) = delete;
  ParentDirCache& operator=(const ParentDirCache&) = delete;
  ~ParentDirCache() { release_all_but(-1); }

  // The cached descriptor of the parent of name (base is the offset of the
  // final component), or -1.
  int find(const char* name, size_t base) const {
    auto found = dirs_.find(std::string(name, base));
    return found == dirs_.end() ? -1 : found->second.get();
  }
  // Takes ownership of fd and returns true, or returns false when the
  // descriptor limit leaves no room for a cache.
  bool add(const char* name, size_t base, int fd) {
    if (capacity_ == 0) return false;
    if (dirs_.size() >= capacity_) release_all_but(-1);
    dirs_.try_emplace(std::string(name, base), fd);
    return true;
  }
  // Closes every cached descriptor except keep, to give descriptors back when
  // the process has run out of them. Returns whether any was closed.
  bool release_all_but(int keep) {
    bool released = false;
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second.get() == keep) {
        ++it;
        continue;
      }
      it = dirs_.erase(it);
      released = true;
    }
    return released;
  }

 private:
  static constexpr size_t MAX_OPEN = 256;
  // Descriptors an entry needs beside the cache: the directories of one walk,
  // the entry's file, the standard streams and whatever the run holds already.
  static constexpr rlim_t RESERVED = 16;

  // At most half of the descriptor limit, less a reserve; running out anyway
  // (descriptors inherited or held elsewhere) empties the cache, see
  // openat_with_room.
  static size_t capacity_for_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_OPEN;
    rlim_t half = limit.rlim_cur / 2;
    if (half <= RESERVED) return 0;
    return half - RESERVED < MAX_OPEN ? static_cast<size_t>(half - RESERVED) : MAX_OPEN;
  }

  size_t capacity_;
  std::unordered_map<std::string, UniqueFd> dirs_;

 public:
  // How many of wanted workers, each with a cache, the descriptor limit
  // leaves room for: the caches take half of it, and each worker needs
  // RESERVED more for its walk and its file (at least 1).
  static size_t workers_for_limit(size_t wanted) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    rlim_t half = limit.rlim_cur / 2;
    rlim_t room = half > RESERVED ? (half - RESERVED) / RESERVED : 0;
    return room < 1 ? 1 : room < wanted ? static_cast<size_t>(room) : wanted;
  }
};

// openat, tried once more after closing the cached directories (all but keep)
// when the process is out of descriptors. cache may be null.
int openat_with_room(ParentDirCache* cache, int keep, int dir, const char* name, int flags,
                     mode_t mode = 0) {
  int fd = openat(dir, name, flags, mode);
  if (fd < 0 && errno == EMFILE && cache != nullptr && cache->release_all_but(keep))
    fd = openat(dir, name, flags, mode);
  return fd;
}

// Opens the directory component below parent, creating it when missing (with
// the platform's default mode, 0777 less the umask). A component that is a
// symbolic link is not followed, and nothing else that is not a directory is
// opened. Returns the descriptor or -1 (errno set).
int open_or_make_dir(int parent, const char* component, ParentDirCache* cache) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat_with_room(cache, parent, parent, component, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (mkdirat(parent, component, 0777) != 0 && errno != EEXIST) return -1;
  return openat_with_room(cache, parent, parent, component, flags);
}

// Walks the directories of path (everything before its last '/'), creating
// the missing ones, and leaves the last in dir. path is cut at each '/' while
// it is walked and restored before the return. Empty and "." components stay
// in the same directory. Returns the offset of the final component, or -1
// with errno set when a directory cannot be made or opened.
long make_parent_dirs(char* path, DirFd& dir, ParentDirCache* cache) {
  char* component = path;
  for (char* slash = strchr(component, '/'); slash != nullptr; slash = strchr(component, '/')) {
    *slash = '\0';
    bool stays = is_dropped_component(component, strlen(component));
    int fd = stays ? dir.get() : open_or_make_dir(dir.get(), component, cache);
    int saved_errno = errno;
    *slash = '/';
    if (!stays) {
      if (fd < 0) {
        errno = saved_errno;
        return -1;
      }
      dir.reset(fd);
    }
    component = slash + 1;
  }
  return component - path;
}

// Replacing an entry's path gives up after this many rounds of finding
// something there, removing it and finding something again.
constexpr int MAX_REPLACE_ATTEMPTS = 4;

// Checks the leaf of an entry's path in dir, its folder there now: what the
// direct extraction refuses to replace (a folder, a symbolic link) fails here.
// 0, or -1 with errno.
int check_existing_leaf(int dir, const char* leaf) {
  struct stat existing;
  if (fstatat(dir, leaf, &existing, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (S_ISLNK(existing.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  return 0;
}

// Creates the entry's file below parent as a new file. Whatever is at the name
// already is never opened: a hard link would carry the content to a file
// elsewhere, a FIFO or a device would block or swallow it, another user's file
// would keep its owner. It is unlinked and the file created anew, with the
// entry's mode less the umask, as a plain create gives: nothing of the old
// file, its permission bits included, is handed on (another user who
// pre-created the name must not choose the mode of what is extracted there).
// A directory or a symbolic link at the name fails the entry. Returns the
// descriptor, or -1 with errno set.
int create_entry_file(int parent, const char* leaf, mode_t mode, ParentDirCache* cache) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < MAX_REPLACE_ATTEMPTS; ++attempt) {
    int fd = openat_with_room(cache, parent, parent, leaf, flags, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
    // Gone meanwhile: check_existing_leaf passes and the next attempt creates it.
    if (check_existing_leaf(parent, leaf) != 0) return -1;
    if (unlinkat(parent, leaf, 0) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Reports what failed, then the entry's name with the system's reason for
// errno. Returns -1.
int report_entry_error(const char* what, const char* name) {
  int saved_errno = errno;
  report_error("ERROR: %s", what);
  report_error("%s: %s", name, strerror(saved_errno));
  return -1;
}

int create_failed(const char* name) {
  return report_entry_error("could not create file in tav_test_callback()", name);
}

int write_failed(const char* name) {
  return report_entry_error("could not write file in tav_test_callback()", name);
}

int report_past_the_end(const char* name) {
  report_error("ERROR: entry runs past the end of the archive in tav_test_callback(): %s", name);
  return -1;
}

// Copies the n bytes at offset of the archive into out_fd. A failed read of
// the archive is reported at once, or, with read_failure (on a worker
// thread), kept there for the thread that reports. 0, or -1 (errno set for a
// failed write).
int copy_content(const TavArchive* archive, uint64_t offset, uint64_t n, int out_fd,
                 TavReadFailure* read_failure) {
  if (read_failure == nullptr) return tav_copy_to_fd(archive, offset, n, out_fd);
  return tav_copy_to_fd_unreported(archive, offset, n, out_fd, read_failure);
}

// Writes the entry's bytes, those that the archive really holds, from the
// archive file straight into the entry's file. A content that runs past the
// end of the archive leaves what was there in the file and fails. Returns 0 or
// -1, with its message given (a failed read of the archive: see copy_content).
int write_content(const TavArchive* archive, const TavEntry* entry, int out_fd,
                  TavReadFailure* read_failure) {
  if (entry->offset > archive->size()) return report_past_the_end(entry->name);
  uint64_t available = archive->size() - entry->offset;
  uint64_t count = entry->length <= available ? entry->length : available;
  // The file was just created: its descriptor is at its start.
  if (count > 0 && copy_content(archive, entry->offset, count, out_fd, read_failure) != 0) {
    bool read_failed = read_failure != nullptr ? read_failure->happened
                                               : tav_failure_reported(archive);
    return read_failed ? -1 : write_failed(entry->name);
  }
  if (count < entry->length) return report_past_the_end(entry->name);
  return 0;
}

// The directory that holds name's final component (at offset *base),
// walked and created as needed (or taken from cache, when given); walked owns
// it unless the cache does. -1 with errno set when a directory cannot be made
// or opened; the extraction root for a name without a '/'.
int open_parent_dir(char* name, ParentDirCache* cache, DirFd& walked, size_t* base) {
  const char* last_slash = strrchr(name, '/');
  *base = last_slash != nullptr ? static_cast<size_t>(last_slash - name) + 1 : 0;
  if (*base == 0) return extraction_root;
  int parent = cache != nullptr ? cache->find(name, *base) : -1;
  if (parent >= 0) return parent;
  if (make_parent_dirs(name, walked, cache) < 0) return -1;
  parent = walked.get();
  if (cache != nullptr && walked.owned.get() >= 0 && cache->add(name, *base, walked.get()))
    walked.release();  // the cache owns it now
  return parent;
}

// Only permission bits: a crafted archive must not make set-user-ID,
// set-group-ID or sticky files.
mode_t entry_mode(const TavEntry* entry) { return static_cast<mode_t>(entry->flags & 0777); }

// Opens the entry's file for writing below its parent directory, walking and
// creating the directories first (or taking them from cache, when given).
// Returns the descriptor, or -1 with errno set.
int open_entry_file(const TavEntry* entry, ParentDirCache* cache) {
  DirFd walked;
  size_t base = 0;
  int parent = open_parent_dir(entry->name, cache, walked, &base);
  if (parent == -1) return -1;
  return create_entry_file(parent, entry->name + base, entry_mode(entry), cache);
}

int report_unsafe_name(const char* name) {
  report_error("ERROR: unsafe entry name in tav_test_callback(): %s", name);
  return -1;
}

// Writes the entry's content into fd, just created, and closes it.
int fill_entry_file(TavArchive* archive, const TavEntry* entry, UniqueFd fd,
                    TavReadFailure* read_failure = nullptr) {
  // The content goes straight to the descriptor; no stream holds anything back.
  int result = entry->length == 0 ? 0 : write_content(archive, entry, fd.get(), read_failure);
  // A failed close loses data just as a failed write does.
  if (fd.close_checked() != 0) return result != 0 ? result : write_failed(entry->name);
  return result;
}

int extract_entry(TavArchive* archive, const TavEntry* entry, ParentDirCache* cache,
                  TavReadFailure* read_failure = nullptr) {
  if (is_unsafe_name(entry->name)) return report_unsafe_name(entry->name);
  UniqueFd fd(open_entry_file(entry, cache));
  if (fd.get() < 0) return create_failed(entry->name);
  return fill_entry_file(archive, entry, std::move(fd), read_failure);
}

}  // namespace

// ---- Staging ----

// One staged entry: its file in the staging folder and its name in the archive.
struct StagedEntry {
  std::string staged_name;
  std::string name;
};

class TavStaging {
 public:
  StagingFolder folder;
  dev_t folder_device = 0;
  std::vector<StagedEntry> entries;
  // The paths the entries staged so far will make, in their plain spelling
  // (no empty or "." components): folders that are missing now, and files.
  std::unordered_set<std::string> planned_dirs;
  std::unordered_set<std::string> planned_files;
  // The existing folders (plain spelling, "" the extraction root) that passed
  // check_existing_folder: each is checked once per run, not once per entry.
  std::unordered_set<std::string> checked_folders;
  // The entries to stage, or null for all.
  const TavSelection* chosen = nullptr;
};

void tav_discard_staging(TavStaging* staging) { delete staging; }

TavExtractionRoot::TavExtractionRoot(int dir_fd) : previous_(extraction_root) {
  extraction_root = dir_fd;
}

TavExtractionRoot::~TavExtractionRoot() { extraction_root = previous_; }

namespace {

// The plain spelling of a path: components joined by '/'.
void append_component(std::string* path, const std::string& component) {
  if (!path->empty()) *path += '/';
  *path += component;
}

// Checks dir, the deepest folder of an entry's path that exists now, where
// placing the entry makes a folder or renames its file: one the run may not
// write fails, and so does one on another file system than the staging folder
// (a rename cannot cross it). 0, or -1 with errno.
int check_existing_folder(const TavStaging& staging, int dir) {
  struct stat folder;
  if (fstatat(dir, "", &folder, AT_EMPTY_PATH) != 0) return -1;  // AT_FDCWD too
  if (folder.st_dev != staging.folder_device) {
    errno = EXDEV;
    return -1;
  }
  if (faccessat(dir, "", W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 && errno != EINVAL &&
      errno != ENOSYS)
    return -1;
  return 0;
}

// Checks the path of the entry named name as the direct extraction would meet
// it, without making anything, and records what placing it will make: 0, or
// -1 with the errno that the direct extraction would fail with.
int check_destination(TavStaging* staging, const char* name) {
  std::string plain;
  DirFd walked;  // the deepest folder of the path that exists
  std::string walked_plain;  // its plain spelling
  bool exists = true;
  const char* component = name;
  for (const char* slash = strchr(component, '/'); slash != nullptr;
       slash = strchr(component, '/')) {
    std::string part(component, static_cast<size_t>(slash - component));
    component = slash + 1;
    if (is_dropped_component(part.data(), part.size())) continue;
    append_component(&plain, part);
    if (staging->planned_files.count(plain) != 0) {
      errno = ENOTDIR;
      return -1;
    }
    if (exists) {
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      int fd = openat(walked.get(), part.c_str(), flags);
      if (fd < 0 && errno != ENOENT) return -1;
      if (fd < 0) {
        exists = false;
      } else {
        walked.reset(fd);
        walked_plain = plain;
      }
    }
    if (!exists) staging->planned_dirs.insert(plain);
  }
  std::string leaf(component);
  if (leaf.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (leaf == ".") {
    errno = EISDIR;
    return -1;
  }
  append_component(&plain, leaf);
  if (staging->planned_dirs.count(plain) != 0) {
    errno = EISDIR;
    return -1;
  }
  if (staging->checked_folders.count(walked_plain) == 0) {
    if (check_existing_folder(*staging, walked.get()) != 0) return -1;
    staging->checked_folders.insert(walked_plain);
  }
  if (exists && check_existing_leaf(walked.get(), leaf.c_str()) != 0) return -1;
  staging->planned_files.insert(plain);
  return 0;
}

int stage_entry(TavArchive* archive, const TavEntry* entry, void* user) {
  TavStaging* staging = static_cast<TavStaging*>(user);
  if (staging->chosen != nullptr && !staging->chosen->chooses(entry->name)) return 0;
  if (is_unsafe_name(entry->name)) return report_unsafe_name(entry->name);
  if (check_destination(staging, entry->name) != 0) return create_failed(entry->name);
  std::string staged_name = std::to_string(staging->entries.size());
  UniqueFd fd(openat(staging->folder.fd(), staged_name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry_mode(entry)));
  if (fd.get() < 0) return create_failed(entry->name);
  staging->entries.push_back(StagedEntry{staged_name, entry->name});
  return fill_entry_file(archive, entry, std::move(fd));
}

}  // namespace

int tav_staging_begin(TavStagingPtr* out, const TavSelection* chosen) {
  out->reset();
  TavStagingPtr staging(new TavStaging);
  struct stat folder;
  if (staging->folder.create(".tav-staging-", extraction_root) != 0 ||
      fstat(staging->folder.fd(), &folder) != 0)
    return -1;
  staging->folder_device = folder.st_dev;
  if (chosen != nullptr && !chosen->chooses_all()) staging->chosen = chosen;
  *out = std::move(staging);
  return 0;
}

int tav_staging_plan(TavStaging* staging, const char* name, std::string* staged_name) {
  if (staging->chosen != nullptr && !staging->chosen->chooses(name)) return 0;
  if (is_unsafe_name(name) || check_destination(staging, name) != 0) return -1;
  *staged_name = std::to_string(staging->entries.size());
  staging->entries.push_back(StagedEntry{*staged_name, name});
  return 1;
}

int tav_staging_folder(const TavStaging* staging) { return staging->folder.fd(); }

namespace {

// Names the entry that could not be placed, then those placed before it.
int report_place_failure(const TavStaging& staging, size_t failed) {
  report_entry_error("could not move the extracted file into place",
                     staging.entries[failed].name.c_str());
  if (failed == 0) {
    report_message("ERROR: no entry was placed");
    return -1;
  }
  report_error("ERROR: %zu of the %zu entries are in place already:", failed,
               staging.entries.size());
  for (size_t k = 0; k < failed; ++k) report_message(staging.entries[k].name);
  return -1;
}

}  // namespace

int tav_test_callback(TavArchive* archive, const TavEntry* entry, void* cache) {
  return extract_entry(archive, entry, static_cast<ParentDirCache*>(cache));
}

namespace {

// The user value of the extraction's enumeration with a selection.
struct ChosenExtraction {
  ParentDirCache* cache;
  const TavSelection* chosen;
};

int extract_chosen(TavArchive* archive, const TavEntry* entry, void* user) {
  ChosenExtraction* extraction = static_cast<ChosenExtraction*>(user);
  if (!extraction->chosen->chooses(entry->name)) return 0;
  return extract_entry(archive, entry, extraction->cache);
}

// ---- Extraction by several workers ----
//
// The main thread first enumerates the chosen entries (the enumeration claims
// their contents and finds a collision as it would for one thread) and sorts
// them by the folder that holds their file. Each worker thread then owns whole
// folders: it extracts their entries in enumeration order, with a cache of
// its own, so no two threads create in one folder at a time. Entries of
// different folders have nothing to do with each other as long as no path is
// used both as a file and as a folder by the archive; an archive that does
// that, or that has all its files in one folder, is extracted by one thread.
//
// A failure is meant to look as it would on one thread: the first failing
// entry in enumeration order is reported (a worker keeps the messages of its
// failure instead of printing them), no entry after the first failure known
// is started, and every entry before the one reported is complete.

// The chosen entries in enumeration order, the folder of each, and what the
// check of paths used both ways needs.
struct ExtractionPlan {
  const TavSelection* chosen = nullptr;
  std::vector<TavEntry> entries;
  std::vector<uint32_t> folder_of;  // per entry
  // The folders that hold files (placed spelling; "" the working directory),
  // numbered in order of first appearance, and the load of each.
  std::unordered_map<std::string, uint32_t> folders;
  std::vector<uint64_t> folder_load;
  // Every folder the paths of the entries walk through, placed.
  std::unordered_set<std::string> walked;
  std::string scratch;  // the name being looked at, and where it places
  std::string placed;
};

// A worker's share of an entry: creating a file costs about as much as
// copying this many bytes.
constexpr uint64_t ENTRY_LOAD = 64 * 1024;

// Records every folder on the path to placed_folder (itself included).
void add_walked_folders(ExtractionPlan* plan, const std::string& placed_folder) {
  for (size_t slash = placed_folder.find('/'); slash != std::string::npos;
       slash = placed_folder.find('/', slash + 1))
    plan->walked.insert(placed_folder.substr(0, slash));
  plan->walked.insert(placed_folder);
}

int plan_entry(TavArchive*, const TavEntry* entry, void* user) {
  ExtractionPlan* plan = static_cast<ExtractionPlan*>(user);
  if (plan->chosen != nullptr && !plan->chosen->chooses(entry->name)) return 0;
  // A name that is refused touches nothing: any folder will do.
  const char* last_slash = is_unsafe_name(entry->name) ? nullptr : strrchr(entry->name, '/');
  plan->scratch.assign(entry->name,
                       last_slash != nullptr ? static_cast<size_t>(last_slash - entry->name) : 0);
  placed_name(plan->scratch.c_str(), &plan->placed);
  auto found = plan->folders.find(plan->placed);
  uint32_t folder;
  if (found != plan->folders.end()) {
    folder = found->second;
  } else {
    folder = static_cast<uint32_t>(plan->folder_load.size());
    plan->folders.emplace(plan->placed, folder);
    plan->folder_load.push_back(0);
    if (!plan->placed.empty()) add_walked_folders(plan, plan->placed);
  }
  plan->entries.push_back(*entry);
  plan->folder_of.push_back(folder);
  plan->folder_load[folder] += ENTRY_LOAD + entry->length;
  return 0;
}

// Whether the path of an entry is a folder that another entry's path walks
// through (or ends in "/" or "/.", naming a folder itself).
bool uses_a_path_both_ways(ExtractionPlan* plan) {
  for (const TavEntry& entry : plan->entries) {
    if (is_unsafe_name(entry.name)) continue;
    placed_name(entry.name, &plan->placed);
    if (plan->walked.count(plan->placed) != 0) return true;
  }
  return false;
}

// One worker: the plan's entries it owns, in enumeration order, and its first
// failure.
struct Worker {
  std::vector<uint32_t> entries;
  uint64_t load = 0;
  static constexpr uint32_t NO_FAILURE = UINT32_MAX;
  uint32_t failed = NO_FAILURE;
  Diagnostics messages;  // those of the failed entry
  TavReadFailure read_failure;
};

// Gives each folder to the worker with the least load so far, the heaviest
// folders first, and lists each worker's entries in enumeration order.
std::vector<Worker> assign_folders(const ExtractionPlan& plan, size_t worker_count) {
  std::vector<uint32_t> by_load(plan.folder_load.size());
  for (uint32_t f = 0; f < by_load.size(); ++f) by_load[f] = f;
  std::stable_sort(by_load.begin(), by_load.end(), [&plan](uint32_t a, uint32_t b) {
    return plan.folder_load[a] > plan.folder_load[b];
  });
  std::vector<Worker> workers(worker_count);
  std::vector<uint32_t> worker_of(by_load.size());
  for (uint32_t folder : by_load) {
    size_t lightest = 0;
    for (size_t w = 1; w < worker_count; ++w)
      if (workers[w].load < workers[lightest].load) lightest = w;
    worker_of[folder] = static_cast<uint32_t>(lightest);
    workers[lightest].load += plan.folder_load[folder];
  }
  for (uint32_t k = 0; k < plan.entries.size(); ++k)
    workers[worker_of[plan.folder_of[k]]].entries.push_back(k);
  return workers;
}

// What the workers share: the archive, the plan, and the first failing entry
// known so far (its place in the plan).
struct SharedExtraction {
  TavArchive* archive;
  const ExtractionPlan* plan;
  size_t cache_sharers;
  int root;  // the folder extraction works below, as the calling thread has it
  std::atomic<uint32_t> first_failure{Worker::NO_FAILURE};
};

// Lowers the shared first failure to k unless an earlier one is known.
void note_failure(SharedExtraction* shared, uint32_t k) {
  uint32_t known = shared->first_failure.load();
  while (k < known && !shared->first_failure.compare_exchange_weak(known, k)) {
  }
}

// Extracts a worker's entries until one fails or one comes after a failure
// known elsewhere; an entry before every failure is always extracted.
void run_worker(SharedExtraction* shared, Worker* worker) {
  DiagnosticsScope scope(worker->messages);
  TavExtractionRoot root(shared->root);
  ParentDirCache cache(shared->cache_sharers);
  for (uint32_t k : worker->entries) {
    if (k > shared->first_failure.load(std::memory_order_relaxed)) return;
    worker->messages.messages.clear();
    if (extract_entry(shared->archive, &shared->plan->entries[k], &cache,
                      &worker->read_failure) != 0) {
      worker->failed = k;
      note_failure(shared, k);
      return;
    }
  }
}

// Runs the workers, one on the calling thread, and waits for all. A worker
// whose thread cannot be started runs on the calling thread afterwards.
void run_workers(SharedExtraction* shared, std::vector<Worker>& workers) {
  std::vector<std::thread> threads;
  std::vector<Worker*> left;
  for (size_t w = 1; w < workers.size(); ++w) {
    try {
      threads.emplace_back(run_worker, shared, &workers[w]);
    } catch (const std::system_error&) {
      left.push_back(&workers[w]);
    }
  }
  run_worker(shared, &workers[0]);
  for (Worker* worker : left) run_worker(shared, worker);
  for (std::thread& thread : threads) thread.join();
}

// Extracts the plan's entries on one thread, in order. -1 at the first
// failure (reported), else 0.
int extract_in_order(TavArchive* archive, const ExtractionPlan& plan) {
  ParentDirCache cache;
  for (const TavEntry& entry : plan.entries)
    if (extract_entry(archive, &entry, &cache) != 0) return -1;
  return 0;
}

// Extracts the plan's entries with up to jobs workers. -1 after the messages
// of the first failing entry, else 0.
int extract_planned(TavArchive* archive, ExtractionPlan* plan, unsigned jobs) {
  size_t worker_count =
      ParentDirCache::workers_for_limit(std::min<size_t>(jobs, plan->folder_load.size()));
  if (worker_count <= 1 || uses_a_path_both_ways(plan)) return extract_in_order(archive, *plan);
  std::vector<Worker> workers = assign_folders(*plan, worker_count);
  SharedExtraction shared{archive, plan, worker_count, extraction_root};
  run_workers(&shared, workers);
  const uint32_t first = shared.first_failure.load();
  if (first == Worker::NO_FAILURE) return 0;
  for (const Worker& worker : workers) {
    if (worker.failed != first) continue;
    for (const std::string& message : worker.messages.messages) report_message(message);
    tav_report_read_failure(archive, worker.read_failure);
  }
  return -1;
}

// tav_unpack_archive with more than one job: the plan, then its entries. A
// failure of the enumeration itself (a collision, an index that cannot be
// read) is reported once every entry before it is written, as one thread
// would meet it.
int unpack_in_parallel(TavArchive* archive, const TavSelection* chosen, unsigned jobs) {
  ExtractionPlan plan;
  if (chosen != nullptr && !chosen->chooses_all()) plan.chosen = chosen;
  Diagnostics enumeration_messages;
  int enumerated;
  {
    DiagnosticsScope scope(enumeration_messages);
    enumerated = tav_enum_items(archive, plan_entry, &plan);
  }
  int result = extract_planned(archive, &plan, jobs);
  if (result != 0) return result;
  for (const std::string& message : enumeration_messages.messages) report_message(message);
  return enumerated;
}

}  // namespace

int tav_unpack(const char* path, const TavSelection* chosen, unsigned jobs) {
  TavArchivePtr archive;
  if (tav_open(path, &archive) != 0) return -1;
  // Every name must choose an entry before anything is written.
  if (chosen != nullptr && chosen->check_found(archive.get(), path) != 0) return -1;
  return tav_unpack_archive(archive.get(), path, chosen, jobs);
}

int tav_unpack_archive(TavArchive* archive, const char* path, const TavSelection* chosen,
                       unsigned jobs) {
  // The directories stay open between entries.
  ParentDirCache cache;
  int result;
  if (jobs > 1) {
    result = unpack_in_parallel(archive, chosen, jobs);
  } else if (chosen == nullptr || chosen->chooses_all()) {
    result = tav_enum_items(archive, tav_test_callback, &cache);
  } else {
    ChosenExtraction extraction{&cache, chosen};
    result = tav_enum_items(archive, extract_chosen, &extraction);
  }
  // Entries written from an archive that changed meanwhile may mix old and new bytes.
  if (result == 0 && tav_check_unchanged(archive) != 0) result = -1;
  // An index that cannot be parsed is the one failure that prints nothing on
  // its own (the listing shows it as an empty archive).
  if (result != 0 && !archive->index_parsed())
    report_error("ERROR: not a TAV archive, or its index is damaged: %s", path);
  return result;
}

namespace {

// The user value of tav_write_contents's walk.
struct ContentsOutput {
  const TavSelection* chosen;
  int out_fd;
};

int write_chosen_content(TavArchive* archive, const TavEntry* entry, void* user) {
  ContentsOutput* output = static_cast<ContentsOutput*>(user);
  if (!output->chosen->chooses(entry->name) || entry->length == 0) return 0;
  // Only what the archive really holds is written; a content running past
  // its end fails after that part, as the extraction does.
  if (entry->offset > archive->size()) return report_past_the_end(entry->name);
  uint64_t available = archive->size() - entry->offset;
  uint64_t count = entry->length <= available ? entry->length : available;
  if (count > 0 && tav_copy_to_fd(archive, entry->offset, count, output->out_fd) != 0) {
    if (tav_failure_reported(archive)) return -1;
    report_error("ERROR: could not write to standard output: %s", strerror(errno));
    return -1;
  }
  if (count < entry->length) return report_past_the_end(entry->name);
  return 0;
}

}  // namespace

int tav_write_contents(TavArchive* archive, const char* path, const TavSelection& chosen,
                       int out_fd) {
  // The whole index is checked first (a collision anywhere fails it), so a
  // walk in index order may follow without claims of its own.
  int status = tav_check_index(archive);
  if (status < 0)
    report_error("ERROR: not a TAV archive, or its index is damaged: %s", path);
  // A collision ends -x with 1, as the extraction's does.
  if (status != 0) return status < 0 ? -1 : 1;
  ContentsOutput output{&chosen, out_fd};
  if (tav_walk_index(archive, write_chosen_content, &output) != 0) return -1;
  return tav_check_unchanged(archive) == 0 ? 0 : -1;
}

int tav_stage_archive(TavArchive* archive, const char* path, TavStagingPtr* out,
                      const TavSelection* chosen) {
  out->reset();
  TavStagingPtr staging(new TavStaging);
  struct stat folder;
  if (staging->folder.create(".tav-staging-", extraction_root) != 0 ||
      fstat(staging->folder.fd(), &folder) != 0) {
    report_error("ERROR: could not make a staging folder in the working directory: %s",
                 strerror(errno));
    return -1;
  }
  staging->folder_device = folder.st_dev;
  if (chosen != nullptr && !chosen->chooses_all()) staging->chosen = chosen;
  int result = tav_enum_items(archive, stage_entry, staging.get());
  if (result == 0 && tav_check_unchanged(archive) != 0) result = -1;
  if (result != 0 && !archive->index_parsed())
    report_error("ERROR: not a TAV archive, or its index is damaged: %s", path);
  if (result == 0) *out = std::move(staging);
  return result;
}

int tav_place_staged(TavStaging* staging) {
  ParentDirCache cache;
  for (size_t k = 0; k < staging->entries.size(); ++k) {
    StagedEntry& entry = staging->entries[k];
    DirFd walked;
    size_t base = 0;
    int parent = open_parent_dir(entry.name.data(), &cache, walked, &base);
    if (parent == -1 || renameat(staging->folder.fd(), entry.staged_name.c_str(), parent,
                                 entry.name.c_str() + base) != 0)
      return report_place_failure(*staging, k);
  }
  staging->folder.remove();
  return 0;
}
