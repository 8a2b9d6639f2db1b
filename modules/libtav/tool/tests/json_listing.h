// Reading --json documents in the tests: the listing's entries as the
// document gives them and as the test itself reads them from an archive's
// index, in the order a listing visits them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // parsing the documents

#include "archive_internal.h"  // name_bucket: the listing order
#include "testsupport.h"

namespace tavtest {

inline constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

struct ListedEntry {
  std::string name;
  uint64_t size;
  uint64_t mode;
  uint64_t offset;
  bool operator==(const ListedEntry&) const = default;
};

inline void PrintTo(const ListedEntry& e, std::ostream* os) {
  *os << testing::PrintToString(e.name) << " size " << e.size << " mode " << e.mode
      << " offset " << e.offset;
}

// The test's own reading of an archive's index, in the order a listing
// visits entries: by bucket of the name, index order within a bucket.
inline std::vector<ListedEntry> read_index(const std::string& bytes) {
  std::vector<ListedEntry> entries;
  const size_t index_offset = tavtest::get_be32(bytes, 4);
  const size_t end = index_offset + 4 + tavtest::get_be32(bytes, index_offset);
  for (size_t pos = index_offset + 4; pos < end;) {
    ListedEntry entry;
    entry.offset = tavtest::get_be32(bytes, pos);
    entry.size = tavtest::get_be32(bytes, pos + 4);
    entry.mode = tavtest::get_be32(bytes, pos + 8);
    const size_t name_end = bytes.find('\0', pos + 12);
    entry.name = bytes.substr(pos + 12, name_end - pos - 12);
    entries.push_back(entry);
    pos = name_end + 1;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    return name_bucket(a.name.c_str()) < name_bucket(b.name.c_str());
  });
  return entries;
}

inline std::string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) throw std::runtime_error("not base64: " + text);
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return bytes;
}

// The exact bytes of object[key]: the string itself when it stands alone, or
// the decoded key_base64, in which case the string must show the replacement
// character for what was not UTF-8.
inline std::string byte_string(const nlohmann::json& object, const std::string& key) {
  const std::string text = object.at(key).get<std::string>();
  if (!object.contains(key + "_base64")) return text;
  EXPECT_NE(text.find(kReplacementCharacter), std::string::npos) << key << ": " << text;
  return base64_decode(object.at(key + "_base64").get<std::string>());
}

// The document tav printed, once the validator accepted it.
inline nlohmann::json parse_valid(const std::string& text) {
  std::string why;
  EXPECT_TRUE(tavtest::validate_json_against_schema(text, &why)) << why << "\n" << text;
  return nlohmann::json::parse(text);
}

// The documents tav printed, once the validator (started once for all of
// them) accepted each.
inline std::vector<nlohmann::json> parse_all_valid(const std::vector<std::string>& texts) {
  std::vector<std::string> refusals = tavtest::schema_refusals(texts);
  std::vector<nlohmann::json> documents;
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(refusals[i], "") << texts[i];
    documents.push_back(nlohmann::json::parse(texts[i]));
  }
  return documents;
}

inline std::vector<ListedEntry> listed_entries(const nlohmann::json& document) {
  std::vector<ListedEntry> entries;
  for (const nlohmann::json& e : document.at("entries"))
    entries.push_back({byte_string(e, "name"), e.at("size").get<uint64_t>(),
                       e.at("mode").get<uint64_t>(), e.at("offset").get<uint64_t>()});
  return entries;
}

}  // namespace tavtest
