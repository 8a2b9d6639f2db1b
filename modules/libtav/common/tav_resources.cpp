#include "tav_resources.h"

#include <errno.h>
#include <fcntl.h>       // openat, O_* flags, AT_SYMLINK_NOFOLLOW
#include <limits.h>      // PATH_MAX
#include <signal.h>      // sigaction, sigprocmask, signal, raise
#include <sys/random.h>  // getrandom: the temporary's unguessable suffix
#include <sys/stat.h>    // fstatat, lstat, stat, fchmod
#include <time.h>        // clock_gettime, when getrandom has nothing
#include <unistd.h>      // close, readlink, renameat, unlinkat

#include <cstdio>
#include <cstring>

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
constexpr int kMaxPendingOutputs = 8;
constexpr size_t kMaxTempName = 256;
struct PendingTemporary {
  int dir_fd;
  char name[kMaxTempName];
};
PendingTemporary pending[kMaxPendingOutputs];
volatile sig_atomic_t pending_used[kMaxPendingOutputs];
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
bool cleanup_installed = false;

void remove_pending_outputs(int signo) {
  for (int i = 0; i < kMaxPendingOutputs; ++i) {
    if (!pending_used[i]) continue;
    unlinkat(pending[i].dir_fd, pending[i].name, 0);
    pending_used[i] = 0;
  }
  signal(signo, SIG_DFL);
  raise(signo);  // delivered with the default action once the handler returns
}

void install_cleanup_handlers() {
  if (cleanup_installed) return;
  cleanup_installed = true;
  for (int signo : kCleanupSignals) {
    struct sigaction previous;
    if (sigaction(signo, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
      continue;  // a signal the caller chose to ignore stays ignored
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
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kCleanupSignals) sigaddset(&set, signo);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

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

// Follows symbolic links at path by their text, so that the temporary is made
// in the directory of the file the last link names. A path that is no link, or
// not there, is left as it is.
int follow_links(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char text[PATH_MAX];
    ssize_t length = readlink(path.c_str(), text, sizeof text);
    if (length < 0) return -1;
    if (static_cast<size_t>(length) >= sizeof text) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::string link(text, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    // A relative link is read from the directory that holds it.
    if (link[0] == '/' || slash == std::string::npos)
      path = link;
    else
      path = path.substr(0, slash + 1) + link;
  }
  errno = ELOOP;
  return -1;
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

}  // namespace

FILE* OutputGuard::open(const char* path, const char* mode) {
  discard();
  // Only a regular file, or a path where nothing is yet, is replaced; anything
  // else (a terminal, a pipe, /dev/stdout) takes the output as it comes.
  struct stat reached;
  bool exists = stat(path, &reached) == 0;
  if (!exists && errno != ENOENT) return nullptr;
  if (exists && !S_ISREG(reached.st_mode)) return fopen(path, mode);

  std::string target = path;
  if (follow_links(target) != 0) return nullptr;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return nullptr;
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return nullptr;

  struct stat old_file;
  bool replacing = fstatat(dir_fd, name.c_str(), &old_file, AT_SYMLINK_NOFOLLOW) == 0;
  // The links' text must lead to the very file the path reaches; where it does
  // not (a link the kernel resolves specially, or one changed meanwhile), the
  // output is written in place.
  bool same_target = replacing ? exists && S_ISREG(old_file.st_mode) &&
                                     old_file.st_dev == reached.st_dev &&
                                     old_file.st_ino == reached.st_ino
                               : !exists && errno == ENOENT;
  if (!same_target) {
    close(dir_fd);
    return fopen(path, mode);
  }
  // A new output is created as a plain create would make it; a replacement is
  // created private and given the old file's bits before anything is written.
  mode_t create_mode = replacing ? 0600 : 0666;

  int fd = -1;
  std::string temp_name;
  {
    CleanupSignalsBlocked blocked;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temp_name = temporary_name(name);
      fd = openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  create_mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) {
      dir_fd_ = dir_fd;
      target_name_ = name;
      temp_name_ = temp_name;
      signal_slot_ = add_pending_output(dir_fd, temp_name);
    }
  }
  if (fd < 0) {
    int saved = errno;
    close(dir_fd);
    errno = saved;
    return nullptr;
  }
  FILE* file = nullptr;
  if (!replacing || fchmod(fd, old_file.st_mode & 0777) == 0) file = fdopen(fd, mode);
  if (file == nullptr) {
    int saved = errno;
    close(fd);
    discard();
    errno = saved;
    return nullptr;
  }
  pause_point(PAUSE_OUTPUT_OPENED);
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
  if (dir_fd_ < 0) return 0;  // written in place, or already committed
  {
    CleanupSignalsBlocked blocked;
    if (renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0) return -1;
    drop_pending_output(signal_slot_);
    signal_slot_ = -1;
    temp_name_.clear();
  }
  close(dir_fd_);
  dir_fd_ = -1;
  return 0;
}

void OutputGuard::discard() {
  if (dir_fd_ < 0) return;
  {
    CleanupSignalsBlocked blocked;
    if (!temp_name_.empty()) unlinkat(dir_fd_, temp_name_.c_str(), 0);
    drop_pending_output(signal_slot_);
    signal_slot_ = -1;
    temp_name_.clear();
  }
  close(dir_fd_);
  dir_fd_ = -1;
}

OutputGuard::~OutputGuard() { discard(); }

FILE* open_output(const char* path, const char* mode, OutputGuard& guard) {
  return guard.open(path, mode);
}

bool same_file(const char* a, const char* b) {
  struct stat sa;
  struct stat sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int commit_output(FilePtr& file, OutputGuard& guard, const char* path) {
  pause_point(PAUSE_BEFORE_COMMIT);
  if (guard.finish(file) != 0) {
    fprintf(stderr, "ERROR: could not write target file: %s: %s\n", path, strerror(errno));
    return -1;
  }
  if (guard.commit() != 0) {
    fprintf(stderr, "ERROR: could not replace target file: %s: %s\n", path, strerror(errno));
    return -1;
  }
  pause_point(PAUSE_COMMITTED);
  return 0;
}
