/*
 * Pauses at a test's named point: the environment is read on the first call, and the first
 * matching arrival announces the name on the test's descriptor, then waits for one byte.
 */
#include "pause_point.h"

#include <errno.h>
#include <unistd.h>  // read, write

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct PauseRequest {
  const char* point = nullptr;  // null: no pause asked for, or already taken
  int fd = -1;
};

PauseRequest read_request() {
  PauseRequest request;
  const char* point = getenv("TAV_TEST_PAUSE_AT");
  const char* fd_text = getenv("TAV_TEST_PAUSE_FD");
  if (point == nullptr || fd_text == nullptr || *point == '\0') return request;
  char* end = nullptr;
  long fd = strtol(fd_text, &end, 10);
  // Text that isn't a whole number from 0 to 1048576 leaves pausing off.
  if (end == fd_text || *end != '\0' || fd < 0 || fd > 1 << 20) return request;
  request.point = point;
  request.fd = static_cast<int>(fd);
  return request;
}

}  // namespace

void pause_point(const char* name) {
  static PauseRequest request = read_request();
  if (request.point == nullptr || strcmp(request.point, name) != 0) return;
  // Cleared before writing, so even a failed write never pauses twice.
  request.point = nullptr;  // once per run
  std::string line = std::string(name) + "\n";
  ssize_t written;
  do {
    written = write(request.fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return;
  char go;
  // End of file or an error other than EINTR also ends the wait.
  while (read(request.fd, &go, 1) < 0 && errno == EINTR) {
  }
}
