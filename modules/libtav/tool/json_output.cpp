// Byte strings as JSON strings, and documents streamed to standard output.
#include "json_output.h"

#include <cstdint>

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
