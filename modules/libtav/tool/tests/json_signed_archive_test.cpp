// tav --json -T on an archive signed by tav with real keys from the shared
// certificate database: the document validates and lists what the archive holds.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>  // parsing the documents

#include "json_listing.h"
#include "nss_fixture.h"
#include "testsupport.h"

using nlohmann::json;
using tavtest::listed_entries;
using tavtest::parse_valid;
using tavtest::read_index;
using tavtest::run_tav;
using tavtest::TempDir;
using tavtest::write_file;

namespace {

// Signatures made by tav with real keys: their lengths follow the key sizes.
TEST(JsonSignedArchiveTest, RealSignaturesShowTheirKeySizes) {
  const tavtest::NssDatabase& db = tavtest::signing_db();
  TempDir dir;
  auto options = tavtest::in_dir(dir.path().string());
  write_file(dir.file("f"), "content");
  ASSERT_EQ(run_tav({"-H", "c", "-V", "1", "-c", "u.tav", "f"}, options).status, 0);
  auto sign = run_tav({"-d", db.dir, "-n0", "signer0", "-n1", "rsa3072", "-s", "u.tav", "s.tav"},
                      options);
  ASSERT_EQ(sign.status, 0) << sign.err;
  auto result = run_tav({"--json", "-T", "s.tav"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  json header = parse_valid(result.out).at("header");
  EXPECT_EQ(header.at("signature_count"), 2);
  EXPECT_EQ(header.at("signatures"),
            json::parse(R"([{"index":0,"algorithm_id":2,"length":256,"bits":2048,"empty":false},
                            {"index":1,"algorithm_id":2,"length":384,"bits":3072,"empty":false}])"));
  EXPECT_EQ(listed_entries(parse_valid(result.out)),
            read_index(tavtest::read_file(dir.file("s.tav"))));
}

}  // namespace
