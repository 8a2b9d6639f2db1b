// The content area against real signatures. Signature bytes are not signed,
// and against a threshold a slot that no trusted key verifies may hold
// anything: an entry whose content lies in such a slot is refused by
// verification, by verified extraction (nothing written) and, as a source, by
// -s and --digest. The JSON report says why each archive failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // reading the reports

#include "nss_fixture.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::index_only_entry;
using tavtest::read_file;
using tavtest::run_tav;
using tavtest::signing_db;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

constexpr uint32_t kSlot = 256;
// Where slot 2's bytes begin in an archive of three 256-byte slots.
constexpr uint32_t kThirdSlotBytes = 20 + 2 * (8 + kSlot) + 8;
const std::string kScript = "#!/bin/sh\necho planted\n";

std::string pem_of(const std::string& nickname) { return signing_db().identity(nickname).cert_pem; }

// The shared example archive with three slots: slots 0 and 1 signed (with
// openssl) by signer0 and signer1, slot 2 holding a shell script. With
// planted, the index also lists install.sh, whose content is that script.
std::string three_slot_archive(bool planted) {
  FixtureArchive a = tavtest::shared_example_archive();
  a.signatures.assign(3, {2, std::string(kSlot, '\0')});
  if (planted)
    a.entries.push_back(
        index_only_entry(kThirdSlotBytes, static_cast<uint32_t>(kScript.size()), 0755, "install.sh"));
  std::string bytes = a.bytes();
  std::string data = tavtest::signed_data(bytes);
  bytes.replace(28, kSlot, tavtest::openssl_sign(signing_db().identity("signer0"), data));
  bytes.replace(28 + 8 + kSlot, kSlot, tavtest::openssl_sign(signing_db().identity("signer1"), data));
  bytes.replace(kThirdSlotBytes, kScript.size(), kScript);
  return bytes;
}

const std::string kRefusal = "ERROR: entry install.sh lies outside the content area\n";

std::vector<std::string> trust_three() {
  return {"--threshold", "2", "--cert", pem_of("signer0"), "--cert", pem_of("signer1"),
          "--cert", pem_of("signer2")};
}

TEST(ContentAreaSigned, PlantedSlotIsNotExtractedUnderAThreshold) {
  TempDir dir;
  for (bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "planted" : "control");
    const std::string name = planted ? "planted" : "control";
    write_file(dir.file(name + ".tav"), three_slot_archive(planted));
    std::filesystem::create_directory(dir.file(name));
    std::vector<std::string> args = {"-C", dir.file(name)};
    for (const std::string& a : trust_three()) args.push_back(a);
    args.insert(args.end(), {"-x", dir.file(name + ".tav")});
    ToolResult r = run_tav(args);
    if (!planted) {
      // The slot no key verifies does not matter to the threshold.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(dir.file("control/docs/a.txt")), "hello");
      continue;
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kRefusal + "ERROR: nothing extracted: the archive did not verify: " +
                         dir.file("planted.tav") + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("planted")));
  }
}

TEST(ContentAreaSigned, VerificationRefusesWithNamesFilesOrAThreshold) {
  TempDir dir;
  std::string archive = dir.file("planted.tav");
  write_file(archive, three_slot_archive(true));
  std::vector<std::vector<std::string>> trusts = {
      tavtest::with_certificates(signing_db().dir, {"signer0", "signer1", "signer2"}, {}),
      {"--cert", pem_of("signer0"), "--cert", pem_of("signer1"), "--cert", pem_of("signer2")},
      trust_three()};
  for (std::vector<std::string> args : trusts) {
    SCOPED_TRACE(args[0]);
    args.insert(args.end(), {"-v", archive});
    ToolResult r = run_tav(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRefusal);
  }
}

// Each failed archive carries the reason of its failure; a passed one none.
TEST(ContentAreaSigned, JsonReportGivesEachFailureItsReason) {
  TempDir dir;
  write_file(dir.file("planted.tav"), three_slot_archive(true));
  write_file(dir.file("control.tav"), three_slot_archive(false));
  std::vector<std::string> args = {"--json"};
  for (const std::string& a : trust_three()) args.push_back(a);
  args.insert(args.end(), {"-v", dir.file("control.tav"), dir.file("planted.tav")});
  ToolResult both = run_tav(args);
  EXPECT_EQ(both.status, 255);
  // Too few keys: signer2 verifies nothing, signer0 verifies slot 0.
  ToolResult missed = run_tav({"--json", "--threshold", "2", "--cert", pem_of("signer0"), "--cert",
                               pem_of("signer2"), "-v", dir.file("control.tav")});
  EXPECT_EQ(missed.status, 255);
  for (const ToolResult* r : {&both, &missed}) {
    std::string why;
    EXPECT_TRUE(tavtest::validate_json_against_schema(r->out, &why)) << why << "\n" << r->out;
  }
  nlohmann::json report = nlohmann::json::parse(both.out);
  ASSERT_EQ(report.at("archives").size(), 2u);
  EXPECT_TRUE(report["archives"][0].at("passed").get<bool>());
  EXPECT_FALSE(report["archives"][0].contains("reason"));
  EXPECT_FALSE(report["archives"][1].at("passed").get<bool>());
  EXPECT_EQ(report["archives"][1].at("reason"), "an entry lies outside the content area");
  EXPECT_EQ(nlohmann::json::parse(missed.out)["archives"][0].at("reason"),
            "Only 1 of the 2 trusted keys required verified a signature.");
}

// -s moves every content offset by the slots it adds, in 32-bit arithmetic:
// an entry past the end of the file would wrap into the signer's own slot.
// --digest of an archive whose entry lies in its slot would be signed for
// nothing a reader accepts.
TEST(ContentAreaSigned, SigningAndDigestRefuseTheSource) {
  TempDir dir;
  FixtureArchive source = tavtest::shared_example_archive();
  source.entries.push_back(index_only_entry(0xFFFFFF00u, 64, 0755, "install.sh"));
  write_file(dir.file("in.tav"), source.bytes());
  write_file(dir.file("out.tav"), "previous output");
  ToolResult signed_run = run_tav(
      tavtest::with_certificates(signing_db().dir, {"signer0"}, {"-s", dir.file("in.tav"),
                                                                 dir.file("out.tav")}));
  EXPECT_EQ(signed_run.status, 255);
  EXPECT_EQ(signed_run.err, kRefusal);
  EXPECT_EQ(read_file(dir.file("out.tav")), "previous output");

  FixtureArchive prepared = tavtest::shared_example_archive();
  prepared.signatures = {{2, std::string(kSlot, '\0')}};
  prepared.entries.push_back(index_only_entry(28, 16, 0755, "install.sh"));
  write_file(dir.file("prepared.tav"), prepared.bytes());
  ToolResult digest = run_tav({"--digest", dir.file("prepared.tav")});
  EXPECT_EQ(digest.status, 255);
  EXPECT_EQ(digest.out, "");
  EXPECT_EQ(digest.err, kRefusal);
}

}  // namespace
