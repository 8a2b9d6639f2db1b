// Escaping for terminals, and the UTF-8 check it rests on: see terminal_text.h.
#include "terminal_text.h"

#include <unistd.h>  // isatty

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p, among the available
// bytes, with its code point in *code_point; 0 when p does not start one (a
// stray continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF, a sequence cut short). available is at least 1.
size_t utf8_sequence(const unsigned char* p, size_t available, uint32_t* code_point) {
  unsigned char lead = p[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  if (lead < 0xC2 || lead > 0xF4) return 0;
  size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length > available) return 0;
  // The second byte's range excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (p[1] < low || p[1] > high) return 0;
  uint32_t value = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if (!is_continuation(p[k])) return 0;
    value = (value << 6) | (p[k] & 0x3Fu);
  }
  *code_point = value;
  return length;
}

// Characters a terminal acts on or that reorder the text around them.
bool is_hidden_control(uint32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9F) ||
         (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_octal(std::string& out, unsigned char byte) {
  char escape[5] = {'\\', static_cast<char>('0' + (byte >> 6)),
                    static_cast<char>('0' + ((byte >> 3) & 7)), static_cast<char>('0' + (byte & 7)),
                    '\0'};
  out += escape;
}

}  // namespace

// errno is kept: messages ask this while they print the error of what failed.
bool is_terminal(FILE* stream) {
  int saved_errno = errno;
  bool terminal = isatty(fileno(stream)) != 0;
  errno = saved_errno;
  return terminal;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    uint32_t code_point = 0;
    size_t length = utf8_sequence(p, left, &code_point);
    if (length == 0) return false;
    p += length;
    left -= length;
  }
  return true;
}

std::string escape_for_terminal(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + strlen(text);
  while (p != end) {
    uint32_t code_point = 0;
    size_t length = utf8_sequence(p, static_cast<size_t>(end - p), &code_point);
    if (length == 0) {
      append_octal(out, *p++);
    } else if (code_point == '\\') {
      out += "\\\\";
      ++p;
    } else if (code_point < 0x20 || code_point == 0x7F || is_hidden_control(code_point)) {
      for (size_t k = 0; k < length; ++k) append_octal(out, *p++);
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return out;
}

std::string printable(FILE* stream, const char* text) {
  int saved_errno = errno;
  std::string shown = is_terminal(stream) ? escape_for_terminal(text) : std::string(text);
  errno = saved_errno;
  return shown;
}

void fput_entry_name(const char* text, FILE* stream, bool escape) {
  if (!escape) {
    fputs(text, stream);
    return;
  }
  fputs(escape_for_terminal(text).c_str(), stream);
}
