// A private copy of an input: the bytes read once from a descriptor, kept in
// an unnamed file that no other process can open or change. An operation that
// checks an input and then uses it reads both times from the copy, so what it
// uses is exactly what it checked, whatever happens to the input meanwhile
// (rewritten in place with its times set back, or served differently on a
// second read).
#pragma once

#include <cstdint>

// Copies everything readable from fd, from its position to its end, into an
// unnamed temporary file: opened with O_TMPFILE in $TMPDIR (else /tmp), or,
// where that file system refuses unnamed files, made with mkstemp there and
// unlinked at once. fd may be a regular file or a pipe. More than limit bytes
// fail the copy (a regular file larger than that is refused before anything is
// read). Returns the copy's descriptor, read-write at offset 0, owned by the
// caller; or -1 after reporting what failed. source_name names
// the input in messages.
int make_private_copy(int fd, const char* source_name, uint64_t limit);
