/*
 * Gives each fuzzing process one private scratch folder, made on the first scratch_dir call and
 * removed by an exit handler; every other helper builds its paths inside it. Targets clear it per
 * input, write inputs with put_file, and plant a known previous output whose survival
 * holds_previous_output later checks. fail turns broken checks into a sanitizer report and abort.
 */
#include "fuzz_support.h"

#include <dirent.h>             // opendir, readdir
#include <fcntl.h>              // open
#include <sanitizer/common_interface_defs.h>  // __sanitizer_report_error_summary
#include <sys/stat.h>           // lstat, mkdir
#include <unistd.h>             // getpid, write

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "unique_fd.h"

namespace tavfuzz {

namespace {

std::string make_scratch() {
  // /dev/shm keeps the per-input file traffic in memory; TMPDIR is the fallback.
  std::string base = "/dev/shm";
  struct stat st;
  if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const char* tmp = getenv("TMPDIR");
    base = tmp != nullptr ? tmp : "/tmp";
  }
  std::string dir = base + "/tav-fuzz-" + std::to_string(getpid());
  // Clears a folder left by an earlier process with the same pid, so mkdir can succeed; without
  // the folder no target can run, hence the abort.
  std::filesystem::remove_all(dir);
  if (mkdir(dir.c_str(), 0700) != 0) {
    perror(dir.c_str());
    abort();
  }
  return dir;
}

void remove_scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_dir(), ignored);
}

}  // namespace

const std::string& scratch_dir() {
  // Never destroyed: the exit handler that removes the folder still needs it.
  static const std::string* dir = [] {
    auto* made = new std::string(make_scratch());
    atexit(remove_scratch);
    return made;
  }();
  return *dir;
}

std::string scratch_path(const char* name) { return scratch_dir() + "/" + name; }

void clear_scratch() {
  for (const auto& entry : std::filesystem::directory_iterator(scratch_dir())) {
    std::error_code ignored;
    // Errors are ignored so one entry that cannot be removed does not stop the next input.
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::string put_file(const char* name, const uint8_t* data, size_t size) {
  std::string path = scratch_path(name);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (fd.get() < 0) fail("cannot create a scratch file");
  size_t done = 0;
  // write may store fewer bytes than asked, so it loops; a return of 0 or -1, EINTR included,
  // fails at once.
  while (done < size) {
    ssize_t n = write(fd.get(), data + done, size - done);
    if (n <= 0) fail("cannot write a scratch file");
    done += static_cast<size_t>(n);
  }
  return path;
}

std::string put_file(const char* name, const std::string& bytes) {
  return put_file(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// An unreadable path gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

namespace {
const char kPreviousOutput[] = "previous output, kept unless a run succeeds\n";
}

std::string plant_previous_output(const char* name) {
  return put_file(name, std::string(kPreviousOutput));
}

bool holds_previous_output(const std::string& path) {
  return read_file(path) == kPreviousOutput;
}

int open_descriptor_count() {
  // The count includes ".", ".." and opendir's own descriptor, so only two counts compared against
  // each other mean anything.
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

void fail(const char* what) {
  __sanitizer_report_error_summary(what);
  abort();
}

}  // namespace tavfuzz
