#include "tav_resources.h"

#include <sys/stat.h>  // lstat, stat

#include <cstdio>

int close_output(FilePtr& file) {
  FILE* raw = file.release();
  if (raw == nullptr) return -1;
  int flushed = fflush(raw);
  int had_error = ferror(raw);
  int closed = fclose(raw);
  return (flushed == 0 && had_error == 0 && closed == 0) ? 0 : -1;
}

OutputGuard::~OutputGuard() {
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
