// What every --json printer shares: byte strings as JSON strings, the
// document's text, and a document whose last member is an array streamed one
// element per line, so that a listing of any length is never held in memory.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // the JSON values and their serialiser

// Members keep the order in which they were set.
using Json = nlohmann::ordered_json;

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Standard base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Sets object[key] to bytes as a string. Bytes that are not valid UTF-8 are
// written with U+FFFD in place of the invalid ones, and object[key_base64]
// then holds the exact bytes.
void set_byte_string(Json& object, const std::string& key, std::string_view bytes);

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
