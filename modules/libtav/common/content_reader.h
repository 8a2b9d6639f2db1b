// Copies the contents of many input files, one after the other, into one
// output stream, keeping the output in the order the files were given while
// their reads may complete in any order.
//
// A file whose bytes are in the page cache is read at once, as a plain loop
// would; one whose bytes must come from the disk is handed to a backend that
// keeps many such reads in flight (io_uring with the files in registered
// slots, or a small pool of threads where io_uring is missing or refused),
// and its bytes wait in a reorder buffer until every file before it is out.
// The reads in flight are bounded by a window of slots, so memory follows
// the window, never the number of files. Large files go past the stream and
// are moved by the kernel (copy_file_bytes), after everything before them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

// From this size on a file's content is moved by the kernel, without passing
// through user space; below it, many files share one buffered write.
constexpr uint32_t KERNEL_COPY_MIN_LENGTH = 64 * 1024;

// How reads are carried out. Automatic reads what the page cache holds at
// once and sends the rest to io_uring, else to threads; the others force one
// way for every small file, for tests (TAV_TEST_READ_BACKEND).
enum class ReadBackend { Automatic, Plain, Threads, Uring };

// The backend TAV_TEST_READ_BACKEND names ("plain", "threads", "uring"), or
// Automatic when it names none.
ReadBackend read_backend_for_run();

// True when this build has io_uring and the kernel lets this process use it.
bool uring_usable();

class ContentReader {
 public:
  // Writes to out, which stays the caller's; backend as above.
  ContentReader(FILE* out, ReadBackend backend);
  ~ContentReader();
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  // Copies exactly length bytes of the file open as fd, from its start, to
  // the output after every file added before. fd is taken over and closed
  // once read. tag identifies the file to the caller when its read fails.
  // A read error or an early end of the file fails: bytes beyond length are
  // not copied. Returns FILE_COPY_OK, FILE_COPY_READ_FAILED (failed_tag()
  // names the file; nothing after it is written) or FILE_COPY_WRITE_FAILED
  // (errno set). The failure may be that of a file added earlier.
  int add(int fd, uint32_t length, uint64_t tag);
  // The same for a file read already: its length bytes are copied at once
  // (or written when nothing waits before them).
  int add_bytes(const void* bytes, uint32_t length, uint64_t tag);
  // Writes out every file added: FILE_COPY_OK, or a failure as add gives.
  int finish();

  uint64_t failed_tag() const;
  // The backend that carried the reads the page cache could not serve at
  // once (Plain when none was needed), for tests.
  ReadBackend backend_used() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};
