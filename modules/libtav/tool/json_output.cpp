// Byte strings as JSON strings, and documents streamed to standard output.
#include "json_output.h"

#include <plbase64.h>  // PL_Base64Encode

#include <cstdint>
#include <stdexcept>  // std::length_error

std::string base64_encode(std::string_view bytes) {
  // PL_Base64Encode reads a length of 0 as "up to the first NUL", and counts
  // lengths in 32 bits.
  if (bytes.empty()) return std::string();
  if (bytes.size() > UINT32_MAX / 4 * 3) throw std::length_error("base64_encode");
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  PL_Base64Encode(bytes.data(), static_cast<uint32_t>(bytes.size()), text.data());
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
