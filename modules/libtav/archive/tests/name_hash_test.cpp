// The bucket hash against the reference values of release 1.0.3, which cover
// every input length from 0 to 128 and so every branch of the function.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "archive_internal.h"
#include "testsupport.h"  // source_dir

namespace {

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(NameHash, MatchesEveryReferenceValue) {
  std::ifstream in(std::string(tavtest::source_dir()) +
                   "/modules/libtav/archive/tests/data/cityhash64-v1.0.3.tsv");
  ASSERT_TRUE(in) << "reference data missing";
  std::string line;
  int checked = 0;
  bool lengths_seen[129] = {};
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string length_text, hex, expected_text;
    std::getline(fields, length_text, '\t');
    std::getline(fields, hex, '\t');
    std::getline(fields, expected_text, '\t');
    std::string input = from_hex(hex);
    ASSERT_EQ(input.size(), std::stoul(length_text)) << line;
    uint64_t expected = std::stoull(expected_text, nullptr, 16);
    EXPECT_EQ(city_hash64(input.data(), input.size()), expected) << "length " << input.size();
    if (input.size() <= 128) lengths_seen[input.size()] = true;
    ++checked;
  }
  EXPECT_GE(checked, 129);
  for (int n = 0; n <= 128; ++n) EXPECT_TRUE(lengths_seen[n]) << "no reference value of length " << n;
}

TEST(NameHash, BucketIsLowByte) {
  EXPECT_EQ(name_bucket("", 0), 79u);
  EXPECT_EQ(name_bucket("a", 1), 250u);
  EXPECT_EQ(name_bucket("b", 1), 13u);
  EXPECT_EQ(name_bucket("abc", 3), 49u);
  // The length alone bounds the name: what follows it does not count.
  EXPECT_EQ(name_bucket("abcdef", 3), 49u);
}

// The hash reads words at arbitrary offsets; a name that does not start on an
// aligned address must hash like the same bytes anywhere else.
TEST(NameHash, IndependentOfAlignment) {
  std::string name(200, 'x');
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string shifted = "?" + name;
  for (size_t n : {5u, 15u, 31u, 63u, 65u, 129u, 200u})
    EXPECT_EQ(city_hash64(name.data(), n), city_hash64(shifted.data() + 1, n)) << n;
}

}  // namespace
