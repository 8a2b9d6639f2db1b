#include "output_guard.h"

#include <errno.h>
#include <fcntl.h>         // openat, O_* flags, AT_SYMLINK_NOFOLLOW, O_TMPFILE
#include <limits.h>        // PATH_MAX
#include <linux/openat2.h>  // open_how, RESOLVE_NO_MAGICLINKS, RESOLVE_NO_SYMLINKS
#include <sys/syscall.h>    // SYS_openat2, SYS_getdents64: called directly, the C library may not wrap them
#include <signal.h>      // sigaction, sigprocmask, signal, raise
#include <sys/random.h>  // getrandom: the temporary's unguessable suffix
#include <sys/stat.h>    // fstatat, lstat, stat, fchmod
#include <time.h>        // clock_gettime, when getrandom has nothing
#include <unistd.h>      // readlink, renameat, unlinkat

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>  // std::move

#include "diagnostics.h"  // report_error, report_message
#include "pause_point.h"

int close_output(FilePtr& file) {
  FILE* raw = file.release();
  if (raw == nullptr) return -1;
  int flushed = fflush(raw);
  int had_error = ferror(raw);
  int closed = fclose(raw);
  return (flushed == 0 && had_error == 0 && closed == 0) ? 0 : -1;
}

namespace {

// Temporaries that a fatal signal must not leave behind, in plain static
// storage so the handler uses only async-signal-safe calls (unlinkat, signal,
// raise). Each is named by its directory's descriptor and its name there.
constexpr size_t STAGED_COPY_PIECE = 1 << 20;
constexpr int kMaxPendingOutputs = 8;
constexpr size_t kMaxTempName = 256;
struct PendingTemporary {
  int dir_fd;
  char name[kMaxTempName];
};
PendingTemporary pending[kMaxPendingOutputs];
volatile sig_atomic_t pending_used[kMaxPendingOutputs];
bool cleanup_installed = false;
// Set by keep_signal_handlers: a host program's handlers are its own.
std::atomic<bool> handlers_kept{false};

// Every signal whose default action ends the process and that comes from
// outside it, so none of them can leave a temporary behind. Faults raised by
// the program itself (SIGSEGV, SIGBUS, ...) are not among them, nor SIGXFSZ,
// which is ignored instead (see ignore_file_size_signal).
sigset_t cleanup_signals() {
  static const int kFixed[] = {SIGHUP,  SIGINT,    SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
                               SIGALRM, SIGPIPE,   SIGVTALRM, SIGPROF, SIGIO,   SIGXCPU,
                               SIGPWR,  SIGSTKFLT, SIGSYS};
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kFixed) sigaddset(&set, signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaddset(&set, signo);
  return set;
}

// Staging folders that a fatal signal must remove with what is in them: each
// named by its parent's descriptor and its name there, and open itself.
constexpr int kMaxPendingFolders = 2;
struct PendingFolder {
  int parent_fd;
  int fd;
  char name[kMaxTempName];
};
PendingFolder pending_folders[kMaxPendingFolders];
volatile sig_atomic_t pending_folder_used[kMaxPendingFolders];

// Removes every file in the open folder fd, then the folder (name in
// parent_fd). Only system calls, so a signal handler may use it: the entries
// are read with getdents64 into a buffer on the stack, and read again from the
// start until none is left. A staging folder holds plain files only;
// anything else found in it stays, and so does the folder then.
void empty_and_remove_folder(int parent_fd, int fd, const char* name) {
  alignas(8) char entries[4096];
  for (int round = 0; round < 1000000; ++round) {
    if (lseek(fd, 0, SEEK_SET) != 0) break;
    long got = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (got <= 0) break;
    bool removed = false;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length;
      memcpy(&length, entries + at + 16, sizeof length);
      const char* entry_name = entries + at + 19;
      if (strcmp(entry_name, ".") != 0 && strcmp(entry_name, "..") != 0 &&
          unlinkat(fd, entry_name, 0) == 0)
        removed = true;
      at += length;
    }
    if (!removed) break;
  }
  unlinkat(parent_fd, name, AT_REMOVEDIR);
}

void remove_pending_outputs(int signo) {
  for (int i = 0; i < kMaxPendingOutputs; ++i) {
    if (!pending_used[i]) continue;
    unlinkat(pending[i].dir_fd, pending[i].name, 0);
    pending_used[i] = 0;
  }
  for (int i = 0; i < kMaxPendingFolders; ++i) {
    if (!pending_folder_used[i]) continue;
    const PendingFolder& folder = pending_folders[i];
    empty_and_remove_folder(folder.parent_fd, folder.fd, folder.name);
    pending_folder_used[i] = 0;
  }
  signal(signo, SIG_DFL);
  raise(signo);  // delivered with the default action once the handler returns
}

void install_cleanup_handlers() {
  if (cleanup_installed || handlers_kept.load()) return;
  cleanup_installed = true;
  sigset_t set = cleanup_signals();
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&set, signo) != 1) continue;
    // Only a signal left at its default action is taken over: one the caller
    // chose to ignore stays ignored (nohup), and one a host program handles
    // itself (a fuzzer's timer, a profiler) keeps its handler.
    struct sigaction previous;
    if (sigaction(signo, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
        previous.sa_handler != SIG_DFL)
      continue;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = remove_pending_outputs;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
}

// Holds off the cleanup signals while the list and the file system are
// brought into step (a temporary created but not yet listed, or renamed but
// still listed).
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() {
    sigset_t set = cleanup_signals();
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// A write past the file size limit then fails with EFBIG, which is reported
// and cleaned up like any failed write, instead of ending the run with the
// temporary left behind.
void ignore_file_size_signal() {
  if (!handlers_kept.load()) signal(SIGXFSZ, SIG_IGN);
}

// Call with the cleanup signals blocked. -1 when the list is full: the
// temporary is then still removed on every ordinary path, only not on a signal.
int add_pending_output(int dir_fd, const std::string& name) {
  install_cleanup_handlers();
  for (int i = 0; i < kMaxPendingOutputs; ++i) {
    if (pending_used[i]) continue;
    pending[i].dir_fd = dir_fd;
    memcpy(pending[i].name, name.c_str(), name.size() + 1);
    pending_used[i] = 1;
    return i;
  }
  return -1;
}

void drop_pending_output(int slot) {
  if (slot >= 0) pending_used[slot] = 0;
}

// As add_pending_output, for a staging folder.
int add_pending_folder(int parent_fd, int fd, const std::string& name) {
  install_cleanup_handlers();
  for (int i = 0; i < kMaxPendingFolders; ++i) {
    if (pending_folder_used[i]) continue;
    pending_folders[i].parent_fd = parent_fd;
    pending_folders[i].fd = fd;
    memcpy(pending_folders[i].name, name.c_str(), name.size() + 1);
    pending_folder_used[i] = 1;
    return i;
  }
  return -1;
}

void drop_pending_folder(int slot) {
  if (slot >= 0) pending_folder_used[slot] = 0;
}

// ".<target>.tmp" and six random letters; the target part is cut short so the
// name stays within the longest name a directory entry can have.
std::string temporary_name(const std::string& target_name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char noise[6];
  if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                        (static_cast<unsigned long>(getpid()) << 16);
    for (unsigned char& byte : noise) {
      byte = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005UL + 1442695040888963407UL;
      mix ^= mix >> 29;
    }
  }
  std::string name(1, '.');
  name.append(target_name, 0, 200);
  name.append(".tmp");
  for (unsigned char byte : noise) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

// The path's last component and the directory before it, as written.
void split_path(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool usable_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when resolving path went through a descriptor link of /proc
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N): the kernel refuses to resolve
// such a path when told to stay away from them.
bool reached_through_descriptor(const char* path) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)));
  if (fd.get() >= 0) return false;
  if (errno == ELOOP) return true;
  // A kernel without openat2: the usual spellings of such paths.
  return strncmp(path, "/dev/std", 8) == 0 || strncmp(path, "/dev/fd/", 8) == 0 ||
         strncmp(path, "/proc/", 6) == 0;
}

// Opens a directory without following any symbolic link on the way; where
// the kernel cannot do that, with its links followed (the caller checks what
// it finds there).
int open_directory_without_links(const std::string& dir) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return static_cast<int>(fd);
}

// Finds the directory entry that holds the open regular file fd, reached
// through path: the path's own last component when that is the file itself,
// else the name under which the kernel opened it. Checked against the file's
// device and inode, so a link or file put at a name meanwhile is never taken
// for it. The directory's descriptor, or -1 when no entry holds the file now.
UniqueFd locate_entry(const char* path, int fd, const struct stat& file, std::string* name) {
  std::string dir;
  split_path(path, &dir, name);
  if (usable_name(*name)) {
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat found;
    if (dir_fd.get() >= 0 &&
        fstatat(dir_fd.get(), name->c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(found.st_mode) && same_inode(found, file))
      return dir_fd;
  }
  // Through a symbolic link: where the kernel itself put the open file.
  char opened[PATH_MAX];
  std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = readlink(fd_path.c_str(), opened, sizeof opened);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof opened || opened[0] != '/')
    return UniqueFd();
  split_path(std::string(opened, static_cast<size_t>(length)), &dir, name);
  if (!usable_name(*name)) return UniqueFd();
  UniqueFd dir_fd(open_directory_without_links(dir));
  struct stat found;
  if (dir_fd.get() >= 0 && fstatat(dir_fd.get(), name->c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(found.st_mode) && same_inode(found, file))
    return dir_fd;
  return UniqueFd();
}

// The run's own descriptor that a descriptor link at path stands for: the
// number the path ends in (/dev/fd/N, /proc/self/fd/N, /dev/stdout), else any
// of the run's descriptors open for writing on the same file. -1 when none.
int own_descriptor_for(const char* path, const struct stat& file, int probe_fd) {
  auto fits = [&](int fd) {
    struct stat st;
    if (fd < 0 || fd == probe_fd || fstat(fd, &st) != 0 || !same_inode(st, file)) return false;
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  };
  std::string text = path;
  int named = -1;
  if (text == "/dev/stdin") named = 0;
  if (text == "/dev/stdout") named = 1;
  if (text == "/dev/stderr") named = 2;
  size_t slash = text.rfind('/');
  std::string last = text.substr(slash + 1);
  if (named < 0 && !last.empty() && last.size() < 8 &&
      last.find_first_not_of("0123456789") == std::string::npos) {
    std::string own_pid = "/proc/" + std::to_string(getpid()) + "/fd/";
    std::string before = text.substr(0, slash + 1);
    if (before == "/dev/fd/" || before == "/proc/self/fd/" || before == "/proc/thread-self/fd/" ||
        before == own_pid)
      named = std::stoi(last);
  }
  if (fits(named)) return named;
  for (int fd = 0; fd < 256; ++fd)
    if (fits(fd)) return fd;
  return -1;
}

// Opens for writing the very file fd refers to (through /proc, which reopens
// that file without looking at any name; where /proc is missing, through path,
// accepted only when it still reaches the same file).
int reopen_for_writing(int fd, const char* path, const struct stat& file, int flags) {
  std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
  int out = ::open(fd_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags);
  if (out >= 0 || (errno != ENOENT && errno != ENOTDIR)) return out;
  UniqueFd by_path(::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | flags));
  struct stat reached;
  if (by_path.get() >= 0 && (fstat(by_path.get(), &reached) != 0 || !same_inode(reached, file))) {
    by_path.reset();
    errno = EAGAIN;
    return -1;
  }
  return by_path.release();
}

// Whether this run may write the regular file fd refers to: the kernel's own
// answer for the run's effective IDs (a read-only file or file system says
// no), asked without opening the file, so its watchers see no write.
bool writable(int fd, const char* path, const struct stat& file) {
  if (faccessat(fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  UniqueFd probe(reopen_for_writing(fd, path, file, O_NONBLOCK));  // an older kernel
  return probe.get() >= 0;
}

// An unnamed file for an output that is put in place by copying: gone with
// the run, whatever ends it.
int make_staging_file() {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = std::string(dir) + "/.tav-output-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

int write_everything(int fd, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

FILE* OutputGuard::open(const char* path, const char* mode, bool needs_seek) {
  discard();
  ignore_file_size_signal();
  if (strcmp(path, "-") == 0) {
    FILE* staged = open_standard_output(mode);
    if (staged != nullptr) pause_point(PAUSE_OUTPUT_OPENED);
    return staged;
  }
  // The kernel follows the path's links, with its own checks (protected
  // links in shared folders among them); what it reaches is only located
  // here, not opened, so nothing is truncated or touched.
  FILE* file = nullptr;
  for (int attempt = 0; attempt < 3 && file == nullptr; ++attempt) {
    UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) {
      int status = open_new(path, mode, &file);
      if (status < 0) return nullptr;
      if (status == 0) break;
      continue;  // something appeared at the path meanwhile: look again
    }
    if (fd.get() < 0) return nullptr;
    file = open_existing(path, mode, needs_seek, std::move(fd), false);
    if (file == nullptr) return nullptr;
  }
  if (file == nullptr) {
    errno = EAGAIN;
    return nullptr;
  }
  pause_point(PAUSE_OUTPUT_OPENED);
  return file;
}

// Nothing at path, or a symbolic link to nothing. 0 with *file set, 1 when
// the path no longer looks so, -1 with errno.
int OutputGuard::open_new(const char* path, const char* mode, FILE** file) {
  std::string dir;
  std::string name;
  split_path(path, &dir, &name);
  if (!usable_name(name)) {
    errno = EISDIR;
    return -1;
  }
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return -1;
  struct stat found;
  if (fstatat(dir_fd.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return -1;
    *file = replace_in(std::move(dir_fd), name, nullptr, mode);
    return *file != nullptr ? 0 : -1;
  }
  dir_fd.reset();
  if (!S_ISLNK(found.st_mode)) return 1;
  // A link to nothing yet: the kernel creates the file it names, as a plain
  // create would, and the output then replaces that new file.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.get() < 0) return -1;
  *file = open_existing(path, mode, false, std::move(fd), true);
  return *file != nullptr ? 0 : -1;
}

// probe is the file at path as the kernel reached it (opened with O_PATH, or
// for writing); it is closed here.
FILE* OutputGuard::open_existing(const char* path, const char* mode, bool needs_seek,
                                 UniqueFd probe, bool made_here) {
  const int fd = probe.get();
  struct stat file;
  if (fstat(fd, &file) != 0) return nullptr;
  if (S_ISDIR(file.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  if (!S_ISREG(file.st_mode)) {
    // A terminal, a pipe, a device: written as it comes.
    UniqueFd direct(reopen_for_writing(fd, path, file, O_NONBLOCK));
    if (direct.get() < 0 && errno == ENXIO && !needs_seek)  // a FIFO nobody reads yet
      direct.reset(reopen_for_writing(fd, path, file, 0));
    if (direct.get() < 0) {
      if (errno == ENXIO) errno = ESPIPE;
      return nullptr;
    }
    int flags = fcntl(direct.get(), F_GETFL);
    if ((needs_seek && lseek(direct.get(), 0, SEEK_CUR) < 0) || flags < 0 ||
        fcntl(direct.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return nullptr;
    }
    return stream_owning(std::move(direct), mode);
  }
  // A file the user may not write is refused, as a plain write refuses it.
  if (!writable(fd, path, file)) return nullptr;
  if (reached_through_descriptor(path)) {
    // The file behind one of the run's descriptors (or another process's):
    // written at that descriptor's position, never replaced, so what the
    // shell wrote before and writes after stays.
    int own = own_descriptor_for(path, file, fd);
    UniqueFd out(own >= 0 ? dup(own) : reopen_for_writing(fd, path, file, 0));
    if (out.get() < 0) return nullptr;
    return stage(std::move(out), own < 0, mode);
  }
  std::string name;
  UniqueFd dir_fd = locate_entry(path, fd, file, &name);
  if (dir_fd.get() < 0) {
    // No directory entry to swap: written in place through the file reached,
    // once complete.
    UniqueFd out(reopen_for_writing(fd, path, file, 0));
    if (out.get() < 0) return nullptr;
    return stage(std::move(out), true, mode);
  }
  if (made_here) {
    made_target_ = true;
    made_device_ = file.st_dev;
    made_inode_ = file.st_ino;
  }
  return replace_in(std::move(dir_fd), name, &file, mode);
}

// A temporary beside name in dir_fd (which the guard now owns), to be renamed
// over it; old is the file there now, or null for none.
FILE* OutputGuard::replace_in(UniqueFd dir_fd, const std::string& name, const struct stat* old,
                              const char* mode) {
  // A new output is created as a plain create would make it; a replacement is
  // created private and given the old file's owner and bits before anything
  // is written.
  mode_t create_mode = old != nullptr ? 0600 : 0666;
  dir_fd_ = std::move(dir_fd);
  target_name_ = name;
  UniqueFd fd;
  {
    CleanupSignalsBlocked blocked;
    std::string temp_name;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
      temp_name = temporary_name(name);
      fd.reset(openat(dir_fd_.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      create_mode));
      if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() >= 0) {
      temp_name_ = temp_name;
      signal_slot_ = add_pending_output(dir_fd_.get(), temp_name);
    }
  }
  FILE* file = nullptr;
  if (fd.get() >= 0 && old != nullptr) {
    // Root keeps another user's file theirs, as writing it in place would.
    if (old->st_uid != geteuid() || old->st_gid != getegid())
      (void)!fchown(fd.get(), old->st_uid, old->st_gid);
    if (fchmod(fd.get(), old->st_mode & 0777) != 0) fd.reset();
  }
  if (fd.get() >= 0) file = stream_owning(std::move(fd), mode);
  if (file == nullptr) {
    int saved = errno;
    discard();
    errno = saved;
  }
  return file;
}

// "-": the whole output is put together in an unnamed file and copied to
// standard output by commit(), so a run that fails writes nothing there. A
// terminal is refused (ENOTTY).
FILE* OutputGuard::open_standard_output(const char* mode) {
  if (isatty(STDOUT_FILENO)) {
    errno = ENOTTY;
    return nullptr;
  }
  UniqueFd out(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  if (out.get() < 0) return nullptr;
  FILE* file = stage(std::move(out), false, mode);
  if (file != nullptr) to_standard_output_ = true;
  return file;
}

// The output goes to an unnamed file first and is copied to out (owned from
// here on) by commit(): from out's position, or over its whole content when
// truncate is set.
FILE* OutputGuard::stage(UniqueFd out, bool truncate, const char* mode) {
  UniqueFd staging(make_staging_file());
  UniqueFd writer(staging.get() >= 0 ? dup(staging.get()) : -1);
  FILE* file = writer.get() >= 0 ? stream_owning(std::move(writer), mode) : nullptr;
  if (file == nullptr) return nullptr;
  staged_fd_ = std::move(staging);
  through_fd_ = std::move(out);
  truncate_through_ = truncate;
  return file;
}

int OutputGuard::finish(FilePtr& file) {
  FILE* raw = file.get();
  if (raw == nullptr) return -1;
  bool flushed = fflush(raw) == 0 && ferror(raw) == 0;
  int closed = close_output(file);
  return (flushed && closed == 0) ? 0 : -1;
}

int OutputGuard::commit() {
  if (staged_fd_.get() >= 0) return copy_staged();
  if (dir_fd_.get() < 0) return 0;  // written as it came, or already committed
  {
    CleanupSignalsBlocked blocked;
    if (renameat(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), target_name_.c_str()) != 0)
      return -1;
    drop_pending_output(signal_slot_);
    signal_slot_ = -1;
    temp_name_.clear();
  }
  made_target_ = false;
  dir_fd_.reset();
  return 0;
}

int OutputGuard::copy_staged() {
  struct stat staged;
  if (fstat(staged_fd_.get(), &staged) != 0) return -1;
  // A reader of standard output that went away fails the copy (EPIPE) rather
  // than ending the run without a word.
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  const bool pipe_ignored =
      to_standard_output_ && !handlers_kept.load() && sigaction(SIGPIPE, &ignore, &previous) == 0;
  int result = copy_staged_through();
  int saved = errno;
  if (pipe_ignored) sigaction(SIGPIPE, &previous, nullptr);
  errno = saved;
  return result;
}

int OutputGuard::copy_staged_through() {
  struct stat staged;
  if (fstat(staged_fd_.get(), &staged) != 0) return -1;
  if (truncate_through_ &&
      (ftruncate(through_fd_.get(), 0) != 0 || lseek(through_fd_.get(), 0, SEEK_SET) < 0))
    return -1;
  MallocPtr<unsigned char> piece(static_cast<unsigned char*>(malloc(STAGED_COPY_PIECE)));
  if (piece == nullptr) return -1;
  uint64_t total = static_cast<uint64_t>(staged.st_size);
  uint64_t done = 0;
  while (done < total) {
    size_t want = total - done < STAGED_COPY_PIECE ? static_cast<size_t>(total - done)
                                                   : STAGED_COPY_PIECE;
    ssize_t got = pread(staged_fd_.get(), piece.get(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    if (write_everything(through_fd_.get(), piece.get(), static_cast<size_t>(got)) != 0) return -1;
    done += static_cast<uint64_t>(got);
  }
  staged_fd_.reset();
  through_fd_.reset();
  return 0;
}

void OutputGuard::discard() {
  to_standard_output_ = false;
  staged_fd_.reset();
  through_fd_.reset();
  if (dir_fd_.get() < 0) return;
  {
    CleanupSignalsBlocked blocked;
    if (!temp_name_.empty()) unlinkat(dir_fd_.get(), temp_name_.c_str(), 0);
    drop_pending_output(signal_slot_);
    signal_slot_ = -1;
    temp_name_.clear();
  }
  // The file made through a link to nothing goes again, if it is still the
  // one made.
  struct stat made;
  if (made_target_ &&
      fstatat(dir_fd_.get(), target_name_.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
      made.st_dev == made_device_ && made.st_ino == made_inode_ && made.st_size == 0)
    unlinkat(dir_fd_.get(), target_name_.c_str(), 0);
  made_target_ = false;
  dir_fd_.reset();
}

OutputGuard::~OutputGuard() { discard(); }

FILE* open_output(const char* path, const char* mode, OutputGuard& guard, bool needs_seek) {
  return guard.open(path, mode, needs_seek);
}

int report_output_open_failure(const char* what, const char* path) {
  if (errno == ENOTTY && strcmp(path, "-") == 0) {
    report_error("ERROR: %s: standard output is a terminal, not a place for an archive", what);
    return -1;
  }
  if (errno == ESPIPE)
    report_error("ERROR: %s: %s: the output must be a file that can be seeked, not a pipe or "
                 "terminal", what, path);
  else
    report_error("ERROR: %s: %s: %s", what, path, strerror(errno));
  return -1;
}

namespace {

// mkdtemp relative to the folder open as dir: "<prefix>" and six random
// characters, made with mode 0700. 0, or -1 with errno.
int make_temporary_folder_at(int dir, std::string* name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t stem = name->size() - 6;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char noise[6];
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) return -1;
    for (size_t i = 0; i < sizeof noise; ++i) (*name)[stem + i] = kLetters[noise[i] % 62];
    if (mkdirat(dir, name->c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

void keep_signal_handlers() { handlers_kept.store(true); }

bool signal_handlers_kept() { return handlers_kept.load(); }

int StagingFolder::create(const char* prefix, int in_dir) {
  remove();
  UniqueFd parent(::openat(in_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return -1;
  CleanupSignalsBlocked blocked;
  std::string name = std::string(prefix) + "XXXXXX";
  if (in_dir == AT_FDCWD ? mkdtemp(name.data()) == nullptr
                         : make_temporary_folder_at(parent.get(), &name) != 0)
    return -1;
  UniqueFd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // mkdtemp's 0700 less a umask that may take the owner's bits too.
  if (fd.get() < 0 || fchmod(fd.get(), 0700) != 0) {
    int saved = errno;
    fd.reset();
    unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    errno = saved;
    return -1;
  }
  // The handler's list holds copies of the numbers; the folder owns the descriptors.
  signal_slot_ = add_pending_folder(parent.get(), fd.get(), name);
  parent_fd_ = std::move(parent);
  fd_ = std::move(fd);
  name_ = name;
  return 0;
}

void StagingFolder::remove() {
  if (fd_.get() < 0) return;
  {
    CleanupSignalsBlocked blocked;
    empty_and_remove_folder(parent_fd_.get(), fd_.get(), name_.c_str());
    drop_pending_folder(signal_slot_);
    signal_slot_ = -1;
  }
  fd_.reset();
  parent_fd_.reset();
  name_.clear();
}

StagingFolder::~StagingFolder() { remove(); }

int take_source_stamp(FILE* source, SourceStamp* stamp) {
  struct stat st;
  if (fstat(fileno(source), &st) != 0) return -1;
  stamp->size = st.st_size;
  stamp->modified = st.st_mtim;
  return 0;
}

int check_source_unchanged(FILE* source, const SourceStamp& stamp) {
  struct stat st;
  if (fstat(fileno(source), &st) == 0 && st.st_size == stamp.size &&
      st.st_mtim.tv_sec == stamp.modified.tv_sec && st.st_mtim.tv_nsec == stamp.modified.tv_nsec)
    return 0;
  report_message("ERROR: TAV file changed while it was read");
  return -1;
}

bool same_file(const char* a, const char* b) {
  // "-" is standard input or output, never a file by that name.
  if (strcmp(a, "-") == 0 || strcmp(b, "-") == 0) return false;
  struct stat sa;
  struct stat sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int commit_output(FilePtr& file, OutputGuard& guard, const char* path) {
  pause_point(PAUSE_BEFORE_COMMIT);
  const bool to_standard_output = guard.to_standard_output();
  if (guard.finish(file) != 0) {
    report_error("ERROR: could not write target file: %s: %s", path, strerror(errno));
    return -1;
  }
  if (guard.commit() != 0) {
    if (to_standard_output) {
      report_error("ERROR: could not write to standard output: %s", strerror(errno));
      return -1;
    }
    report_error("ERROR: could not replace target file: %s: %s", path, strerror(errno));
    return -1;
  }
  pause_point(PAUSE_COMMITTED);
  return 0;
}
