/*
 * Closes output streams and checks that their buffered bytes reached the file. An OutputGuard
 * removes a file this run opened unless commit() is called. While armed, it also keeps the path in
 * one of eight fixed slots; on SIGINT, SIGTERM, SIGHUP or SIGQUIT a handler unlinks the regular
 * files named there and re-raises the signal. open_output arms a guard, and commit_output closes
 * the stream before disarming it.
 */
#include "tav_resources.h"

#include <signal.h>    // sigaction, signal, raise
#include <sys/stat.h>  // lstat, stat
#include <unistd.h>    // unlink

#include <cstdio>
#include <cstring>

int close_output(FilePtr& file) {
  FILE* raw = file.release();
  // A stream that was already released counts as a failed close.
  if (raw == nullptr) return -1;
  int flushed = fflush(raw);
  int had_error = ferror(raw);
  int closed = fclose(raw);
  return (flushed == 0 && had_error == 0 && closed == 0) ? 0 : -1;
}

namespace {

// Outputs that a fatal signal must not leave behind, in plain static storage
// so the handler uses only async-signal-safe calls (lstat, unlink, signal, raise).
constexpr int kMaxPendingOutputs = 8;
constexpr size_t kMaxPendingPath = 4096;
char pending_paths[kMaxPendingOutputs][kMaxPendingPath];
volatile sig_atomic_t pending_used[kMaxPendingOutputs];
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
bool cleanup_installed = false;

void remove_pending_outputs(int signo) {
  for (int i = 0; i < kMaxPendingOutputs; ++i) {
    if (!pending_used[i]) continue;
    struct stat st;
    // lstat keeps a symlink or a non-regular file now at the path from being unlinked.
    if (lstat(pending_paths[i], &st) == 0 && S_ISREG(st.st_mode)) unlink(pending_paths[i]);
    pending_used[i] = 0;
  }
  // Restoring the default action first lets the re-raised signal end the process as it would have
  // without the handler.
  signal(signo, SIG_DFL);
  raise(signo);  // delivered with the default action once the handler returns
}

void install_cleanup_handlers() {
  // Installed on the first pending output of the process, never again.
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

int add_pending_output(const char* path) {
  // A path too long for a slot, or a full table, gives -1. The guard still removes the file on a
  // normal exit, but a signal will not.
  if (strlen(path) >= kMaxPendingPath) return -1;
  install_cleanup_handlers();
  for (int i = 0; i < kMaxPendingOutputs; ++i) {
    if (pending_used[i]) continue;
    strcpy(pending_paths[i], path);
    pending_used[i] = 1;
    return i;
  }
  return -1;
}

void drop_pending_output(int slot) {
  if (slot >= 0) pending_used[slot] = 0;
}

}  // namespace

void OutputGuard::arm(const char* path) {
  path_ = path;
  armed_ = true;
  // Dropping the old slot first keeps a guard that is armed again to a single slot.
  drop_pending_output(signal_slot_);
  signal_slot_ = add_pending_output(path);
}

void OutputGuard::commit() {
  armed_ = false;
  drop_pending_output(signal_slot_);
  signal_slot_ = -1;
}

OutputGuard::~OutputGuard() {
  drop_pending_output(signal_slot_);
  if (!armed_) return;
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) remove(path_.c_str());
}

FILE* open_output(const char* path, const char* mode, OutputGuard& guard) {
  FILE* file = fopen(path, mode);
  if (file != nullptr) guard.arm(path);
  return file;
}

bool same_file(const char* a, const char* b) {
  struct stat sa;
  struct stat sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int commit_output(FilePtr& file, OutputGuard& guard, const char* path) {
  if (close_output(file) != 0) {
    fprintf(stderr, "ERROR: could not write target file: %s\n", path);
    return -1;
  }
  guard.commit();
  return 0;
}
