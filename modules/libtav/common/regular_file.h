// Opening the one file through which an operation reads an archive.
//
// An archive is read by offset, measured, and, for the writers, read a second
// time after the output is written: only a regular file allows that. A FIFO
// would block the open until a writer comes and hand each byte over once, a
// device such as /dev/zero never ends, a directory holds no bytes. Such a path
// is refused at once, before anything is read from it.
#pragma once

#include <cstdint>
#include <cstdio>

// The result of open_regular_file for a path that names something other than
// a regular file, or for a standard input that cannot be read; the refusal
// has been reported.
inline constexpr int NOT_A_REGULAR_FILE = -2;

// Opens path with access_flags (O_RDONLY or O_RDWR) and returns the
// descriptor (close-on-exec). A path of exactly "-" opened for reading is
// standard input (see reserve_standard_input); "./-" names a file. -1 when the open failed (errno set, nothing
// reported); NOT_A_REGULAR_FILE after reporting that path is not a regular
// file. The
// open never waits for a FIFO's writer and never makes a terminal the
// controlling one.
int open_regular_file(const char* path, int access_flags);

// open_regular_file(path, O_RDONLY) as a binary read stream. Null when not
// opened: *refused is then true when the refusal was reported, false when the
// open failed (errno set, nothing reported).
FILE* open_regular_stream(const char* path, bool* refused);

// Reports that path is not a regular file.
void report_not_regular_file(const char* path);

// "-" as an archive to read: standard input. The command line reserves it once
// for the run's one input that reads it, with the largest size an archive may
// have. From then on open_regular_file("-", O_RDONLY) opens that input: a
// regular file (a redirection) is read as it is, from its start; anything
// else (a pipe, a socket) is copied once, on the first open, into a private
// unnamed temporary file (make_private_copy, within limit) that every later
// open reads again. A terminal is refused, with a message saying standard
// input is a terminal. Each open returns a descriptor of its own, with
// its own position at 0.
bool is_standard_input(const char* path);
void reserve_standard_input(uint64_t limit);
// True once an input of the run reads standard input: passwords are then
// never read from it.
bool standard_input_reserved();
