// Text from an archive or a command line on a terminal. Entry names, channel
// names, product versions and paths are whatever bytes they hold: printed as
// they are, they could move the cursor, clear lines, retitle the window or
// reverse the direction of what follows, so a report could show what the
// archive does not say. On a terminal such text is escaped; to a pipe or a
// file it goes out unchanged, since scripts read it there.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// True when stream is a terminal. Neither this nor printable changes errno.
bool is_terminal(FILE* stream);

// True when bytes are well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view bytes);

// text with every byte a terminal could act on written as a \ooo octal
// escape: control bytes (below 0x20, and 0x7f), bytes that are not part of
// valid UTF-8 (raw 0x80 to 0x9f among them), and each byte of the characters
// U+0080 to U+009F (C1 controls), U+202A to U+202E and U+2066 to U+2069
// (direction overrides and isolates). A backslash becomes \\, so the escaped
// text cannot be mistaken for bytes that look like an escape.
std::string escape_for_terminal(const char* text);

// text as it is printed on stream: escaped when stream is a terminal, else
// unchanged. For printf-style messages: printable(stderr, path).c_str().
std::string printable(FILE* stream, const char* text);

// Writes text to stream, escaped when escape is set.
void fput_entry_name(const char* text, FILE* stream, bool escape);
