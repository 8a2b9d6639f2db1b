// Byte strings as JSON strings, and documents streamed to standard output.
#include "json_output.h"

#include <cstdint>

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t size = bytes.size();
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    // The bytes after the lead byte lie in 0x80..0xBF; the lead byte narrows
    // the range of the second one to rule out overlong forms, surrogates and
    // values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (in_range(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (length > size - i) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[i + k]);
      if (!(k == 1 ? in_range(byte, low, high) : in_range(byte, 0x80, 0xBF))) return false;
    }
    i += length;
  }
  return true;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                           uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                           uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    text += ALPHABET[group >> 18];
    text += ALPHABET[(group >> 12) & 63];
    text += ALPHABET[(group >> 6) & 63];
    text += ALPHABET[group & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) group |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    text += ALPHABET[group >> 18];
    text += ALPHABET[(group >> 12) & 63];
    text += rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

void set_byte_string(Json& object, const std::string& key, std::string_view bytes) {
  // The string keeps the bytes as they are; json_text replaces what is not
  // UTF-8 when it writes the document.
  object[key] = std::string(bytes);
  if (!is_valid_utf8(bytes)) object[key + "_base64"] = base64_encode(bytes);
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonStreamedArray::JsonStreamedArray(FILE* out, const Json& head, const char* array_key)
    : out_(out) {
  // head is an object: its text without the closing brace, then the array.
  std::string text = json_text(head);
  text.pop_back();
  if (!head.empty()) text += ',';
  text += json_text(array_key);
  text += ":[";
  fwrite(text.data(), 1, text.size(), out_);
}

void JsonStreamedArray::add(const Json& element) {
  fputs(empty_ ? "\n" : ",\n", out_);
  empty_ = false;
  const std::string text = json_text(element);
  fwrite(text.data(), 1, text.size(), out_);
}

void JsonStreamedArray::finish() { fputs(empty_ ? "]}\n" : "\n]}\n", out_); }
