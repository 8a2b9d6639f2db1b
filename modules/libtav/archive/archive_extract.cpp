// Extraction: writes every entry of an archive below the working directory.
//
// Entry names are hostile input. A name that is empty, absolute or has a ".."
// component is refused before anything is created for it. The directories of
// a name are walked one component at a time with O_NOFOLLOW, each opened
// relative to the one before, and the file itself is opened relative to its
// parent without following a link: a symbolic link planted anywhere on the
// path cannot carry a write outside the working directory.
#include <fcntl.h>     // openat, O_* flags
#include <sys/stat.h>  // mkdirat
#include <unistd.h>    // close

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "tav_archive.h"
#include "tav_resources.h"

namespace {

// Owns a directory descriptor; AT_FDCWD is never closed.
struct DirFd {
  int fd = AT_FDCWD;
  DirFd() = default;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() { reset(AT_FDCWD); }
  void reset(int next) {
    if (fd >= 0) close(fd);
    fd = next;
  }
};

bool is_unsafe_name(const char* name) {
  if (name[0] == '\0' || name[0] == '/') return true;
  for (const char* component = name; component != nullptr;) {
    const char* slash = strchr(component, '/');
    size_t length = slash != nullptr ? static_cast<size_t>(slash - component) : strlen(component);
    if (length == 2 && component[0] == '.' && component[1] == '.') return true;
    component = slash != nullptr ? slash + 1 : nullptr;
  }
  return false;
}

// Opens the directory component below parent, creating it when missing (with
// the platform's default mode, 0777 less the umask). A component that is a
// symbolic link is not followed. Returns the descriptor or -1 (errno set).
int open_or_make_dir(int parent, const char* component) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, component, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (mkdirat(parent, component, 0777) != 0 && errno != EEXIST) return -1;
  return openat(parent, component, flags);
}

// Walks the directories of path (everything before its last '/'), creating
// the missing ones, and leaves the last in dir. path is cut at each '/' while
// it is walked and restored before the return. Empty and "." components stay
// in the same directory. Returns the offset of the final component, or -1
// with errno set when a directory cannot be made or opened.
long open_parent_dir(char* path, DirFd& dir) {
  char* component = path;
  for (char* slash = strchr(component, '/'); slash != nullptr; slash = strchr(component, '/')) {
    *slash = '\0';
    bool stays = component[0] == '\0' || strcmp(component, ".") == 0;
    int fd = stays ? dir.fd : open_or_make_dir(dir.fd, component);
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

// The directories already walked during one extraction, by the part of the
// entry name before its last '/'. Entries come in hash order, so the files of
// one folder are scattered; without this every file would cost a walk of its
// whole path. A descriptor stays valid for the directory it was opened on,
// so a cached one can never lead outside the working directory.
class ParentDirCache {
 public:
  ParentDirCache() = default;
  ParentDirCache(const ParentDirCache&) = delete;
  ParentDirCache& operator=(const ParentDirCache&) = delete;
  ~ParentDirCache() { clear(); }

  // The cached descriptor of the parent of name (base is the offset of the
  // final component), or -1.
  int find(const char* name, size_t base) const {
    auto found = dirs_.find(std::string(name, base));
    return found == dirs_.end() ? -1 : found->second;
  }
  // Takes ownership of fd.
  void add(const char* name, size_t base, int fd) {
    if (dirs_.size() >= MAX_OPEN) clear();
    dirs_.emplace(std::string(name, base), fd);
  }

 private:
  static constexpr size_t MAX_OPEN = 256;  // well below the usual limit of 1024 descriptors
  void clear() {
    for (auto& [path, fd] : dirs_) close(fd);
    dirs_.clear();
  }
  std::unordered_map<std::string, int> dirs_;
};

// Writes the entry's bytes, those that the archive really holds, from the
// archive file straight into the entry's file. A content that runs past the
// end of the archive leaves what was there in the file and fails. Returns 0
// or -1.
int write_content(const TavArchive* archive, const TavEntry* entry, FILE* out) {
  if (entry->offset > archive->size) return -1;
  uint64_t available = archive->size - entry->offset;
  uint64_t count = entry->length <= available ? entry->length : available;
  // Nothing was written through the unbuffered stream: its descriptor is at
  // the start of the file.
  if (count > 0 && tav_copy_to_fd(archive, entry->offset, count, fileno(out)) != 0) return -1;
  if (count < entry->length) {
    fprintf(stderr, "ERROR: entry runs past the end of the archive in tav_test_callback(): %s\n",
            entry->name);
    return -1;
  }
  return 0;
}

int create_failed(const char* name) {
  int saved_errno = errno;
  fprintf(stderr, "ERROR: could not create file in tav_test_callback()\n");
  errno = saved_errno;
  perror(name);
  return -1;
}

// Opens the entry's file for writing below its parent directory, walking and
// creating the directories first (or taking them from cache, when given).
// Returns the descriptor, or -1 with errno set.
int open_entry_file(const TavEntry* entry, ParentDirCache* cache) {
  char* name = entry->name;
  const char* last_slash = strrchr(name, '/');
  size_t base = last_slash != nullptr ? static_cast<size_t>(last_slash - name) + 1 : 0;
  DirFd walked;
  int parent = AT_FDCWD;
  if (base > 0) {
    parent = cache != nullptr ? cache->find(name, base) : -1;
    if (parent < 0) {
      if (open_parent_dir(name, walked) < 0) return -1;
      parent = walked.fd;
      if (cache != nullptr && walked.fd >= 0) {
        cache->add(name, base, walked.fd);
        walked.fd = AT_FDCWD;  // the cache owns it now
      }
    }
  }
  // Only permission bits: a crafted archive must not make set-user-ID,
  // set-group-ID or sticky files. An existing file keeps its mode.
  return openat(parent, name + base, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(entry->flags & 0777));
}

int extract_entry(TavArchive* archive, const TavEntry* entry, ParentDirCache* cache) {
  if (is_unsafe_name(entry->name)) {
    fprintf(stderr, "ERROR: unsafe entry name in tav_test_callback(): %s\n", entry->name);
    return -1;
  }
  int fd = open_entry_file(entry, cache);
  if (fd < 0) return create_failed(entry->name);
  FilePtr out(fdopen(fd, "wb"));
  if (!out) {
    close(fd);
    return -1;
  }
  // The content goes to the file's descriptor; the stream must hold nothing back.
  setvbuf(out.get(), nullptr, _IONBF, 0);
  if (entry->length == 0) return close_output(out);
  int result = write_content(archive, entry, out.get());
  // A failed flush or close loses data just as a failed write does.
  if (close_output(out) != 0) return -1;
  return result;
}

int cached_extract_callback(TavArchive* archive, const TavEntry* entry, void* cache) {
  return extract_entry(archive, entry, static_cast<ParentDirCache*>(cache));
}

}  // namespace

void make_parent_dirs(char* path) {
  DirFd dir;
  open_parent_dir(path, dir);
}

int tav_test_callback(TavArchive* archive, const TavEntry* entry, void*) {
  return extract_entry(archive, entry, nullptr);
}

int tav_unpack(const char* path) {
  TavArchive* archive = nullptr;
  if (tav_open(path, &archive) != 0) return -1;
  // tav_test_callback's work, with the directories kept open between entries
  ParentDirCache cache;
  int result = tav_enum_items(archive, cached_extract_callback, &cache);
  // Entries written from an archive that changed meanwhile may mix old and new bytes.
  if (result == 0 && tav_check_unchanged(archive) != 0) result = -1;
  tav_dispose(archive);
  return result;
}
