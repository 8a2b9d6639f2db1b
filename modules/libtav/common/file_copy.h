// Moving bytes from one file to another without passing them through user
// space where the kernel can do it (copy_file_range, or splice through a pipe
// when source and target sit at different offsets within a page), and plain
// read/write where it refuses (another file system, a pipe or a terminal as
// target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Statuses of the copies below, the same as the stream copy helpers use.
constexpr int FILE_COPY_OK = 0;
constexpr int FILE_COPY_READ_FAILED = -1;   // read error, or the source ended early
constexpr int FILE_COPY_WRITE_FAILED = -2;

// Copies length bytes from in_fd at *in_offset to out_fd at out_fd's own
// position. *in_offset advances past what was read (in_fd's position is not
// used or moved); *copied is the number of bytes that reached out_fd, which
// on failure is also where, from the start of the region, the copy stopped.
int copy_file_bytes(int in_fd, uint64_t* in_offset, int out_fd, uint64_t length,
                    uint64_t* copied);

// The same between streams: from source's position to target's position. The
// target is flushed first, and afterwards both streams stand just past the
// bytes moved, so stdio reads and writes can carry on.
int copy_stream_bytes(FILE* source, FILE* target, uint64_t length, uint64_t* copied);

// Reads up to length bytes at offset, retrying interrupted and short reads
// until length bytes are in or the file ends. Returns the count read, or -1.
int64_t read_file_at(int fd, void* buffer, size_t length, uint64_t offset);

// Writes all length bytes at fd's position. 0, or -1 with *written the bytes
// that did go out.
int write_file_all(int fd, const void* buffer, size_t length, size_t* written);

// Moves a stream's position to where its descriptor stands after writes made
// straight to the descriptor. A descriptor that cannot seek (a pipe) is left
// as it is: stdio keeps no position for it.
int resync_stream_position(FILE* stream);
