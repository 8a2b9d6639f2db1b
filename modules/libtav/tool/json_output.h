// What every --json printer shares: byte strings as JSON strings, the
// document's text, and a document whose last member is an array streamed one
// element per line, so that a listing of any length is never held in memory.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // the JSON values and their serialiser

#include "terminal_text.h"  // is_valid_utf8

// Members keep the order in which they were set.
using Json = nlohmann::ordered_json;

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Sets object[key] to bytes as a string. Bytes that are not valid UTF-8 are
// written with U+FFFD in place of the invalid ones, and object[key_base64]
// then holds the exact bytes. For the ordered documents of the listings as
// for the key-sorted one of the verification report.
template <typename JsonObject>
void set_byte_string(JsonObject& object, const std::string& key, std::string_view bytes) {
  // The string keeps the bytes as they are; the serialiser replaces what is
  // not UTF-8 when it writes the document.
  object[key] = std::string(bytes);
  if (!is_valid_utf8(bytes)) object[key + "_base64"] = base64_encode(bytes);
}

// The compact text of value (invalid UTF-8 replaced by U+FFFD).
std::string json_text(const Json& value);

// Prints head's members, then array_key with the elements added one by one,
// each on a line of its own, and ends the document with a line break.
class JsonStreamedArray {
 public:
  JsonStreamedArray(FILE* out, const Json& head, const char* array_key);
  void add(const Json& element);
  void finish();

 private:
  FILE* out_;
  bool empty_ = true;
};
