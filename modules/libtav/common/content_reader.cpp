// The reader behind creation's contents: see content_reader.h.
//
// The files added wait in a ring of WINDOW slots, oldest first. A slot holds
// the file's descriptor and a buffer its bytes are read into; the oldest slot
// is written out once its read is done, so the output keeps the order of the
// additions whatever order the reads complete in.
#include "content_reader.h"

#include <sys/uio.h>  // preadv2, RWF_NOWAIT

#include <algorithm>  // std::min
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>  // std::bad_alloc
#include <system_error>
#include <thread>
#include <utility>  // std::move
#include <vector>

#ifdef TAV_HAVE_LIBURING
#include <liburing.h>
#endif

#include "file_copy.h"
#include "unique_fd.h"

namespace {

// Files waiting at most, and the bytes their buffers may hold together: a
// disk serves a deep queue of small reads far faster than one at a time.
constexpr size_t WINDOW = 256;
constexpr size_t WINDOW_BYTES = 8 << 20;
// Files sent to the async backend without asking the page cache first, once
// it missed a file's bytes.
constexpr size_t COLD_RUN = 256;
// Threads of the pool that stands in for io_uring.
constexpr unsigned THREAD_COUNT = 4;

enum class SlotState { Free, Pending, Ready, Failed };

struct Slot {
  UniqueFd fd;
  uint32_t length = 0;
  uint32_t done = 0;  // bytes in buffer
  uint64_t tag = 0;
  int error = 0;  // errno of a failed read; 0 when the file ended early
  SlotState state = SlotState::Free;
  std::vector<unsigned char> buffer;
};

// Reads the rest of the slot's file in the calling thread; returns the state
// the slot is to take, Ready or Failed, and leaves setting it to the caller.
SlotState read_rest(Slot& slot) {
  size_t wanted = slot.length - slot.done;
  int64_t got = read_file_at(slot.fd.get(), slot.buffer.data() + slot.done, wanted, slot.done);
  if (got < 0) {
    slot.error = errno;
    return SlotState::Failed;
  }
  if (static_cast<size_t>(got) < wanted) {
    slot.error = 0;  // the file ended before its length
    return SlotState::Failed;
  }
  slot.done = slot.length;
  return SlotState::Ready;
}

// A way of keeping reads in flight. submit hands over a slot whose file,
// buffer and progress are set and whose state is Pending; from then on only
// the backend changes the slot until settled says it is done.
class AsyncReads {
 public:
  virtual ~AsyncReads() = default;
  virtual void submit(size_t index) = 0;
  // Starts what submit gathered.
  virtual void flush() = 0;
  // Whether the slot's read is done, without waiting (wait: until it is).
  virtual bool settled(size_t index, bool wait) = 0;
};

// The pool of threads: each takes the next slot from the queue and reads it.
class ThreadReads : public AsyncReads {
 public:
  explicit ThreadReads(std::vector<Slot>& slots) : slots_(slots) {}
  ~ThreadReads() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Null when no thread could be started.
  static std::unique_ptr<AsyncReads> make(std::vector<Slot>& slots) {
    std::unique_ptr<ThreadReads> reads(new (std::nothrow) ThreadReads(slots));
    if (!reads) return nullptr;
    try {
      for (unsigned i = 0; i < THREAD_COUNT; ++i) reads->threads_.emplace_back([r = reads.get()] {
        r->run();
      });
    } catch (const std::system_error&) {
      if (reads->threads_.empty()) return nullptr;
    }
    return reads;
  }

  void submit(size_t index) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(index);
    }
    work_.notify_one();
  }
  void flush() override {}
  bool settled(size_t index, bool wait) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) done_.wait(lock, [&] { return slots_[index].state != SlotState::Pending; });
    return slots_[index].state != SlotState::Pending;
  }

 private:
  void run() {
    for (;;) {
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        index = queue_.front();
        queue_.pop_front();
      }
      // While the slot is Pending nothing else touches its bytes; its state
      // changes under the lock, which publishes the bytes with it.
      SlotState result = read_rest(slots_[index]);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[index].state = result;
      }
      done_.notify_all();
    }
  }

  std::vector<Slot>& slots_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<size_t> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

#ifdef TAV_HAVE_LIBURING

// Reads io_uring gathers before one system call submits them.
constexpr size_t SUBMIT_BATCH = 16;

// io_uring: each slot's file sits in the registered file slot of the same
// number, so a read names it by that number (IOSQE_FIXED_FILE) and the kernel
// need not look the descriptor up for every read. The registered files are
// updated in runs of consecutive slots, one system call a run, just before
// the reads that use them are submitted.
class UringReads : public AsyncReads {
 public:
  explicit UringReads(std::vector<Slot>& slots) : slots_(slots), registered_(WINDOW, -1) {}
  ~UringReads() override {
    if (!ring_ready_) return;
    // The kernel writes into the slots' buffers until each read completes:
    // every read submitted is waited for before they can go.
    flush();
    while (in_flight_ > 0) {
      io_uring_cqe* cqe = nullptr;
      int result = io_uring_wait_cqe(&ring_, &cqe);
      if (result == -EINTR) continue;
      if (result < 0) break;
      io_uring_cqe_seen(&ring_, cqe);
      --in_flight_;
    }
    io_uring_queue_exit(&ring_);
  }

  // Null when the kernel refuses io_uring (ENOSYS, EPERM under a filter or
  // io_uring_disabled) or registered files.
  static std::unique_ptr<AsyncReads> make(std::vector<Slot>& slots) {
    std::unique_ptr<UringReads> reads(new (std::nothrow) UringReads(slots));
    if (!reads) return nullptr;
    if (io_uring_queue_init(static_cast<unsigned>(WINDOW), &reads->ring_, 0) != 0) return nullptr;
    reads->ring_ready_ = true;
    if (io_uring_register_files(&reads->ring_, reads->registered_.data(),
                                static_cast<unsigned>(WINDOW)) != 0)
      return nullptr;
    return reads;
  }

  void submit(size_t index) override {
    registered_[index] = slots_[index].fd.get();
    stale_.push_back(index);
    queue_read(index);
    if (unsubmitted_ >= SUBMIT_BATCH) flush();
  }

  void flush() override {
    if (!update_registered()) return;
    while (unsubmitted_ > 0) {
      int submitted = io_uring_submit(&ring_);
      if (submitted == -EINTR || submitted == -EAGAIN) continue;
      if (submitted <= 0) {
        fail_pending(submitted < 0 ? -submitted : EIO);
        return;
      }
      unsubmitted_ -= std::min(unsubmitted_, static_cast<size_t>(submitted));
      in_flight_ += static_cast<size_t>(submitted);
    }
  }

  bool settled(size_t index, bool wait) override {
    if (wait && unsubmitted_ > 0) flush();
    while (slots_[index].state == SlotState::Pending) {
      io_uring_cqe* cqe = nullptr;
      int result = wait ? io_uring_wait_cqe(&ring_, &cqe) : io_uring_peek_cqe(&ring_, &cqe);
      if (result == -EINTR) continue;
      if (result != 0) {
        if (!wait) return false;
        // The ring itself failed: the read cannot be told apart from the
        // others still in flight, so the slot fails as a read error.
        slots_[index].error = -result;
        slots_[index].state = SlotState::Failed;
        return true;
      }
      complete(cqe);
    }
    return true;
  }

 private:
  // A free submission entry, after submitting those waiting when none is.
  io_uring_sqe* next_sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
      flush();
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void queue_read(size_t index) {
    io_uring_sqe* sqe = next_sqe();
    Slot& slot = slots_[index];
    if (sqe == nullptr) {
      slot.error = EBUSY;
      slot.state = SlotState::Failed;
      return;
    }
    io_uring_prep_read(sqe, static_cast<int>(index), slot.buffer.data() + slot.done,
                       slot.length - slot.done, slot.done);
    sqe->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe_set_data64(sqe, index);
    ++unsubmitted_;
  }

  void complete(io_uring_cqe* cqe) {
    uint64_t data = io_uring_cqe_get_data64(cqe);
    int result = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    --in_flight_;
    size_t index = static_cast<size_t>(data);
    Slot& slot = slots_[index];
    if (slot.state != SlotState::Pending) return;  // failed with the ring
    if (result == -EAGAIN || result == -EINTR) {
      queue_read(index);
    } else if (result < 0) {
      slot.error = -result;
      slot.state = SlotState::Failed;
    } else if (result == 0) {
      slot.error = 0;  // the file ended before its length
      slot.state = SlotState::Failed;
    } else {
      slot.done += static_cast<uint32_t>(result);
      if (slot.done < slot.length) queue_read(index);
      else slot.state = SlotState::Ready;
    }
    if (slot.state == SlotState::Pending) flush();
  }

  // Puts the files of the slots submitted since the last update into their
  // registered slots, one call per run of consecutive slots. False when the
  // kernel refused: the reads waiting for them are failed.
  bool update_registered() {
    size_t start = 0;
    while (start < stale_.size()) {
      size_t end = start + 1;
      while (end < stale_.size() && stale_[end] == stale_[end - 1] + 1) ++end;
      unsigned first = static_cast<unsigned>(stale_[start]);
      int result = io_uring_register_files_update(&ring_, first, registered_.data() + first,
                                                  static_cast<unsigned>(end - start));
      if (result < 0) {
        stale_.clear();
        fail_pending(-result);
        return false;
      }
      start = end;
    }
    stale_.clear();
    return true;
  }

  // Fails every read not yet done when the ring refuses work: the run ends
  // with a read failure. Reads already submitted still complete (what they
  // bring is ignored once their slots have failed), and the destructor waits
  // for them.
  void fail_pending(int error) {
    for (Slot& slot : slots_)
      if (slot.state == SlotState::Pending) {
        slot.error = error;
        slot.state = SlotState::Failed;
      }
    unsubmitted_ = 0;
  }

  std::vector<Slot>& slots_;
  io_uring ring_{};
  std::vector<int> registered_;
  std::vector<size_t> stale_;
  size_t unsubmitted_ = 0;
  size_t in_flight_ = 0;     // submitted, not yet completed
  bool ring_ready_ = false;  // the ring is torn down only when it was made
};

#endif  // TAV_HAVE_LIBURING

std::unique_ptr<AsyncReads> make_uring_reads(std::vector<Slot>& slots) {
#ifdef TAV_HAVE_LIBURING
  return UringReads::make(slots);
#else
  (void)slots;
  return nullptr;
#endif
}

}  // namespace

ReadBackend read_backend_for_run() {
  const char* forced = getenv("TAV_TEST_READ_BACKEND");
  if (forced == nullptr) return ReadBackend::Automatic;
  if (strcmp(forced, "plain") == 0) return ReadBackend::Plain;
  if (strcmp(forced, "threads") == 0) return ReadBackend::Threads;
  if (strcmp(forced, "uring") == 0) return ReadBackend::Uring;
  return ReadBackend::Automatic;
}

bool uring_usable() {
  std::vector<Slot> slots(WINDOW);
  return make_uring_reads(slots) != nullptr;
}

struct ContentReader::State {
  State(FILE* output, ReadBackend chosen) : out(output), backend(chosen) {}

  FILE* out;
  ReadBackend backend;
  ReadBackend used = ReadBackend::Plain;
  std::vector<Slot> slots = std::vector<Slot>(WINDOW);
  size_t head = 0;   // the oldest slot in use
  size_t count = 0;  // slots in use
  size_t bytes = 0;  // their lengths together
  bool nowait_works = true;
  size_t cold_files = 0;  // files still to send to the backend unasked
  bool async_tried = false;
  int failure = FILE_COPY_OK;  // once set, every later call returns it
  uint64_t failed_tag = 0;
  // Declared after the slots, so that it ends first: its reads use them.
  std::unique_ptr<AsyncReads> async;

  ~State() {
    // The reads end before the slots close their files.
    async.reset();
  }

  bool start_async() {
    if (async) return true;
    if (async_tried) return false;
    async_tried = true;
    if (backend != ReadBackend::Threads) {
      async = make_uring_reads(slots);
      if (async) used = ReadBackend::Uring;
    }
    if (!async) {
      async = ThreadReads::make(slots);
      if (async) used = ReadBackend::Threads;
    }
    return async != nullptr;
  }

  // Starts reading the slot: at once when the page cache holds its bytes or
  // the backend is Plain, else by the async backend.
  void start(size_t index) {
    Slot& slot = slots[index];
    bool later = backend == ReadBackend::Threads || backend == ReadBackend::Uring;
    if (backend == ReadBackend::Automatic && nowait_works && cold_files > 0) {
      // Reads missing from the cache come in runs: after one, the next
      // files go straight to the backend, and the cache is asked again
      // after a while.
      --cold_files;
      later = true;
    } else if (backend == ReadBackend::Automatic && nowait_works) {
      iovec part{slot.buffer.data(), slot.length};
      ssize_t got = preadv2(slot.fd.get(), &part, 1, 0, RWF_NOWAIT);
      if (got == static_cast<ssize_t>(slot.length)) {
        slot.done = slot.length;
        slot.state = SlotState::Ready;
        return;
      }
      if (got == 0) {  // ended before its length
        slot.state = SlotState::Failed;
        return;
      }
      if (got > 0) slot.done = static_cast<uint32_t>(got);
      if (got < 0 && errno != EAGAIN) {
        // A file system that cannot tell (EOPNOTSUPP) is read as before;
        // other errors are the read's own, which the plain read repeats.
        if (errno == EOPNOTSUPP || errno == EINVAL) nowait_works = false;
      } else {
        // Not (all) in the cache: asking the cache first costs more than it
        // saves for the files that follow, which are likely cold too.
        later = true;
        cold_files = COLD_RUN;
      }
    }
    if (later && start_async()) {
      slot.state = SlotState::Pending;
      async->submit(index);
      return;
    }
    slot.state = read_rest(slot);
  }

  // Writes out the oldest slots whose reads are done, waiting for them when
  // wait is set, until none is left or (without wait) the oldest is still
  // being read.
  int write_done(bool wait) {
    if (wait && async) async->flush();
    while (count > 0 && failure == FILE_COPY_OK) {
      Slot& slot = slots[head];
      if (async && !async->settled(head, wait)) break;
      if (slot.state == SlotState::Failed) {
        failed_tag = slot.tag;
        errno = slot.error;
        failure = FILE_COPY_READ_FAILED;
        break;
      }
      if (slot.length > 0 && fwrite(slot.buffer.data(), slot.length, 1, out) != 1)
        failure = FILE_COPY_WRITE_FAILED;
      slot.fd.reset();
      slot.state = SlotState::Free;
      head = (head + 1) % WINDOW;
      --count;
      bytes -= slot.length;
    }
    return failure;
  }

  // The next slot, Ready and empty, for a file of length bytes, once the
  // window has room for it; null after a failure, which failure then holds.
  Slot* take_slot(uint32_t length, uint64_t tag) {
    // The oldest must be out before its slot is taken again.
    while ((count == WINDOW || bytes + length > WINDOW_BYTES) && failure == FILE_COPY_OK)
      write_done(true);
    if (failure != FILE_COPY_OK) return nullptr;
    Slot& slot = slots[(head + count) % WINDOW];
    slot.length = length;
    slot.done = 0;
    slot.tag = tag;
    slot.error = 0;
    slot.state = SlotState::Ready;
    ++count;
    bytes += length;
    return &slot;
  }

  // Moves a large file by the kernel, after everything before it.
  int copy_large(int fd, uint32_t length, uint64_t tag) {
    if (write_done(true) != FILE_COPY_OK) return failure;
    // Past the stream: flushed first, and told where its descriptor stands after.
    if (fflush(out) != 0) return failure = FILE_COPY_WRITE_FAILED;
    uint64_t in_offset = 0;
    uint64_t copied = 0;
    int status = copy_file_bytes(fd, &in_offset, fileno(out), length, &copied);
    if (status == FILE_COPY_OK && resync_stream_position(out) != 0)
      status = FILE_COPY_WRITE_FAILED;
    if (status == FILE_COPY_READ_FAILED) failed_tag = tag;
    return failure = status;
  }
};

ContentReader::ContentReader(FILE* out, ReadBackend backend)
    : state_(new State(out, backend)) {}

ContentReader::~ContentReader() = default;

int ContentReader::add(int fd, uint32_t length, uint64_t tag) {
  UniqueFd file(fd);
  State& s = *state_;
  if (s.failure != FILE_COPY_OK) return s.failure;
  if (length >= KERNEL_COPY_MIN_LENGTH) return s.copy_large(file.get(), length, tag);
  Slot* slot = s.take_slot(length, tag);
  if (slot == nullptr) return s.failure;
  slot->fd = std::move(file);
  if (length > 0) {
    try {
      if (slot->buffer.size() < length) slot->buffer.resize(length);
      s.start(static_cast<size_t>(slot - s.slots.data()));
    } catch (const std::bad_alloc&) {
      slot->error = ENOMEM;
      slot->state = SlotState::Failed;
    }
  }
  return s.write_done(false);
}

int ContentReader::add_bytes(const void* bytes, uint32_t length, uint64_t tag) {
  State& s = *state_;
  if (s.failure != FILE_COPY_OK) return s.failure;
  if (s.count == 0) {
    // Nothing waits before it: straight into the stream.
    if (length > 0 && fwrite(bytes, length, 1, s.out) != 1) s.failure = FILE_COPY_WRITE_FAILED;
    return s.failure;
  }
  Slot* slot = s.take_slot(length, tag);
  if (slot == nullptr) return s.failure;
  try {
    if (slot->buffer.size() < length) slot->buffer.resize(length);
    if (length > 0) memcpy(slot->buffer.data(), bytes, length);
  } catch (const std::bad_alloc&) {
    slot->error = ENOMEM;
    slot->state = SlotState::Failed;
  }
  return s.write_done(false);
}

int ContentReader::finish() {
  State& s = *state_;
  while (s.count > 0 && s.failure == FILE_COPY_OK) s.write_done(true);
  return s.failure;
}

uint64_t ContentReader::failed_tag() const { return state_->failed_tag; }

ReadBackend ContentReader::backend_used() const { return state_->used; }
