// Opening ahead: see open_ahead.h.
//
// The requests of a run are claimed in order, by the workers and by the
// caller alike, under one lock; each claimed request owns the slot of its
// number modulo WINDOW until the caller has taken its result and moved on,
// so no two requests ever share a slot. The system calls themselves are made
// outside the lock.
#include "open_ahead.h"

#include <fcntl.h>    // openat
#include <sys/uio.h>  // preadv2, RWF_NOWAIT

#include <algorithm>  // std::min
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>  // std::bad_alloc
#include <system_error>
#include <thread>
#include <vector>

#include "file_copy.h"  // read_file_at
#include "processor_count.h"

namespace {

// Files open ahead of the caller at most.
constexpr size_t WINDOW = 64;
// Threads once a read had to wait for the disk, to keep lookups waiting for
// it in flight together (the reads of the files' bytes are then the caller's
// reader's). Until then, one fewer than the usable processors, the caller
// being the last. Measured on a virtual disk: 4 threads did better than 1,
// 16 or 32.
constexpr unsigned COLD_THREADS = 4;

struct Slot {
  AheadResult result;
  std::vector<unsigned char> buffer;
  bool done = false;
};

// Opens the request's file into slot, takes its status when asked, and reads
// it whole when it is small enough and its bytes are in the page cache.
// Sets *cold when they were not; once that happened in a run, no file is
// read here any more (read_limit is then 0): a read that cannot be served at
// once still starts the disk's work and can wait for room in its queue, and
// the caller's reader keeps many such reads in flight far better. Where the
// file system cannot tell what its cache holds, *nowait_works is cleared and
// the file read as a plain read.
void open_file(Slot& slot, const AheadRequest& request, uint32_t read_limit, bool* cold,
               std::atomic<bool>* nowait_works) {
  AheadResult& result = slot.result;
  result = AheadResult{};
  if (request.look_up) {
    if (fstatat(request.dir, request.name, &result.status, 0) != 0) result.open_error = errno;
    return;
  }
  int fd = openat(request.dir, request.name, request.flags);
  if (fd < 0) {
    result.open_error = errno;
    return;
  }
  result.fd.reset(fd);
  int64_t size = request.known_size;
  if (size < 0) {
    if (fstat(fd, &result.status) != 0) {
      result.stat_error = errno;
      return;
    }
    if (!S_ISREG(result.status.st_mode)) return;
    size = result.status.st_size;
  }
  if (read_limit == 0 || size < 0 || size > read_limit) return;
  uint32_t length = static_cast<uint32_t>(size);
  if (length > 0) {
    try {
      if (slot.buffer.size() < length) slot.buffer.resize(length);
    } catch (const std::bad_alloc&) {
      return;  // left to the caller's reader
    }
    iovec part{slot.buffer.data(), length};
    int64_t got = -1;
    if (nowait_works->load(std::memory_order_relaxed)) {
      got = preadv2(fd, &part, 1, 0, RWF_NOWAIT);
      if (got < 0 && (errno == EOPNOTSUPP || errno == EINVAL))
        nowait_works->store(false, std::memory_order_relaxed);
    }
    if (!nowait_works->load(std::memory_order_relaxed)) got = read_file_at(fd, slot.buffer.data(), length, 0);
    // Anything but the whole file (a read that would wait, a file shorter
    // than its size, a file system that cannot tell) is left open to the
    // caller's reader, which reads it from its start and reports its errors.
    if (got != static_cast<int64_t>(length)) {
      if (got < 0 && errno == EAGAIN) *cold = true;
      return;
    }
  }
  result.fd.reset();
  result.has_bytes = true;
  result.bytes = slot.buffer.data();
  result.length = length;
}

}  // namespace

struct OpenAhead::State {
  explicit State(uint32_t largest_read) : read_limit(largest_read) {}

  const uint32_t read_limit;
  std::atomic<bool> nowait_works{true};
  std::mutex mutex;
  std::condition_variable work;  // the workers wait here for requests
  std::condition_variable done;  // the caller waits here for a result
  std::vector<Slot> slots = std::vector<Slot>(WINDOW);
  const AheadRequest* requests = nullptr;
  size_t count = 0;    // requests in the run
  size_t claimed = 0;  // requests claimed so far
  size_t next = 0;     // the request whose result is taken next
  size_t limit = 0;    // requests below it may be claimed
  size_t busy = 0;     // claimed and not yet done
  bool holding = false;         // the result of next - 1 is out with the caller
  bool caller_waiting = false;  // for the result of next, or for busy to reach 0
  bool cold = false;
  bool quit = false;
  unsigned idle = 0;
  std::vector<std::thread> threads;

  size_t window_end() const {
    size_t base = holding ? next - 1 : next;
    return std::min(count, base + WINDOW);
  }

  // Adds workers up to wanted; a worker that cannot be started is left out,
  // the caller doing its share.
  void add_threads(unsigned wanted) {
    while (threads.size() < wanted) {
      try {
        threads.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  // Claims the next request and carries it out; called and returns with the
  // lock held.
  void carry_out_next(std::unique_lock<std::mutex>& lock) {
    size_t index = claimed++;
    ++busy;
    const AheadRequest request = requests[index];
    Slot& slot = slots[index % WINDOW];
    const uint32_t largest_read = cold ? 0 : read_limit;
    lock.unlock();
    bool found_cold = false;
    open_file(slot, request, largest_read, &found_cold, &nowait_works);
    lock.lock();
    slot.done = true;
    --busy;
    if (found_cold) cold = true;
    if (caller_waiting && (index == next || busy == 0)) done.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (!quit && claimed >= limit) {
        ++idle;
        work.wait(lock);
        --idle;
      }
      if (quit) return;
      carry_out_next(lock);
    }
  }

  // Gives the held result's slot back: its file, unless moved out, closes.
  void release_held() {
    if (!holding) return;
    Slot& slot = slots[(next - 1) % WINDOW];
    slot.result.fd.reset();
    slot.done = false;
    holding = false;
  }

  // Lets the workers claim up to the end of the window, waking them when
  // enough has come free to be worth a wake-up.
  void open_window() {
    limit = window_end();
    if (idle > 0 && claimed < limit && (limit - claimed >= WINDOW / 4 || limit == count))
      work.notify_all();
  }
};

OpenAhead::OpenAhead(uint32_t read_limit) : state_(new State(read_limit)) {}

OpenAhead::~OpenAhead() {
  end_run();
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quit = true;
  }
  s.work.notify_all();
  for (std::thread& thread : s.threads) thread.join();
}

void OpenAhead::start(const AheadRequest* requests, size_t count) {
  end_run();
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.requests = requests;
  s.count = count;
  if (count >= OPEN_AHEAD_MIN_RUN) {
    unsigned processors = usable_processor_count();
    s.add_threads(s.cold ? COLD_THREADS : (processors > 1 ? processors - 1 : 1));
  }
  s.open_window();
}

AheadResult& OpenAhead::take() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.release_held();
  s.open_window();
  size_t index = s.next;
  Slot& slot = s.slots[index % WINDOW];
  while (!slot.done) {
    if (s.cold && !s.threads.empty() && s.threads.size() < COLD_THREADS) {
      s.add_threads(COLD_THREADS);
      s.work.notify_all();
    }
    // Rather than wait, the caller does the next request itself: its own
    // when no worker took it up, else one further on while the cache is
    // warm (once reads wait for the disk, it only waits, to keep its own
    // reader fed).
    if (s.claimed < s.limit && (s.claimed == index || !s.cold)) {
      s.carry_out_next(lock);
      continue;
    }
    s.caller_waiting = true;
    s.done.wait(lock);
    s.caller_waiting = false;
  }
  ++s.next;
  s.holding = true;
  return slot.result;
}

void OpenAhead::end_run() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.limit = s.claimed;  // nothing more is claimed
  while (s.busy > 0) {
    s.caller_waiting = true;
    s.done.wait(lock);
    s.caller_waiting = false;
  }
  for (Slot& slot : s.slots) {
    slot.result.fd.reset();
    slot.done = false;
  }
  s.requests = nullptr;
  s.count = s.claimed = s.next = s.limit = 0;
  s.holding = false;
}
