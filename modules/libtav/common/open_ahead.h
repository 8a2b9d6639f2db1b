// Opens, and for small files reads, the inputs of a run of files ahead of the
// one being written, in worker threads, so that the system calls of many
// small files (open, status, read, close) share the processors, and a cold
// cache has many lookups waiting for the disk at once instead of one.
//
// The caller hands over a run of requests and takes the results back in the
// same order, one at a time; whoever takes a result acts on it (checks it,
// stores it) exactly as if it had opened the file itself at that moment.
// While it waits for a result that no worker has taken up yet, the caller
// does the next request itself, so a run never waits on a thread that is
// not there. At most WINDOW files are open ahead of the caller at any time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "unique_fd.h"

// One file to open: name, relative to the folder open as dir (AT_FDCWD for a
// name as given), with the open flags given. known_size is the size of a
// file looked up already (its bytes are read when they fit), or -1 to have
// the opened file's status taken (fstat) and its bytes read when it is a
// regular file that small. A lookup only (look_up) opens nothing: it takes
// the status of what name leads to, following a link, as stat does.
struct AheadRequest {
  int dir;
  const char* name;
  int flags;
  int64_t known_size;
  bool look_up = false;
};

// What was found: an open or lookup that failed (open_error, errno), a
// status that failed (stat_error), or the open file (after a lookup, none). When the whole content was read
// (has_bytes), fd is closed already and bytes/length hold it; otherwise fd
// is open and still to be read from its start.
struct AheadResult {
  int open_error = 0;
  int stat_error = 0;
  struct stat status {};
  UniqueFd fd;
  bool has_bytes = false;
  const unsigned char* bytes = nullptr;
  uint32_t length = 0;
};

class OpenAhead {
 public:
  // Files of at most read_limit bytes are read by whoever opens them, with
  // what the page cache holds at once (a file that must wait for the disk is
  // left open for the caller's reader); read_limit 0 reads nothing.
  explicit OpenAhead(uint32_t read_limit);
  ~OpenAhead();
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;

  // Starts a run of count requests; they and their names stay the caller's
  // and must outlive the run. A run before it must have ended: every result
  // taken, or end_run called.
  void start(const AheadRequest* requests, size_t count);
  // The next result of the run, waiting for it. It stays valid, and the
  // caller may move its fd out, until the next take or end_run.
  AheadResult& take();
  // Ends the run: nothing more is opened, the files open ahead are closed.
  void end_run();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// One run of an OpenAhead, ended when it goes out of scope, whatever way the
// caller leaves: the requests, which it must outlive, are never used after.
class AheadRun {
 public:
  AheadRun(OpenAhead& ahead, const AheadRequest* requests, size_t count) : ahead_(ahead) {
    ahead_.start(requests, count);
  }
  ~AheadRun() { ahead_.end_run(); }
  AheadRun(const AheadRun&) = delete;
  AheadRun& operator=(const AheadRun&) = delete;

  AheadResult& take() { return ahead_.take(); }

 private:
  OpenAhead& ahead_;
};

// The most requests one run should hold: a caller with more (a list of a
// million names) hands them over in runs of this many, so that memory
// follows the run, not the number of files.
constexpr size_t OPEN_AHEAD_RUN = 4096;

// Below this many files, a run is opened by its caller alone: starting a
// thread would cost more than it saves.
constexpr size_t OPEN_AHEAD_MIN_RUN = 16;
