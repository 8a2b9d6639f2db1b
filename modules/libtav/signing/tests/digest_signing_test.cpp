// Signing through the digest: --prepare, --digest, --sign-digest, then -I for
// each slot gives, byte for byte, what -s gives with the same keys in the
// same order. The digest is checked against openssl's SHA-384 of the signed
// data cut out by the test's own reader; refused inputs leave the previous
// output as it was; keys behind a password come from --password-file.
#include <sys/stat.h>  // chmod

#include <gtest/gtest.h>

#include "nss_fixture.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::NssDatabase;
using tavtest::protected_db;
using tavtest::read_file;
using tavtest::run_program;
using tavtest::run_tav;
using tavtest::signing_db;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

// Three entries: a 70000-byte pattern, a short text and an empty file, with distinct modes. Only
// the new format gets product info.
std::string unsigned_archive(bool old_format) {
  FixtureArchive a;
  a.old_format = old_format;
  if (!old_format) a.product_info = {{"release", "3.1"}};
  a.entries = {{"bin/app", tavtest::byte_pattern(70000, 1), 0755},
               {"README", "read me\n", 0644},
               {"empty", "", 0600}};
  return a.bytes();
}

std::string sha384_hex(const std::string& data) {
  TempDir scratch;
  write_file(scratch.file("data"), data);
  ToolResult r = run_program({"openssl", "dgst", "-sha384", "-r", scratch.file("data")});
  EXPECT_EQ(r.status, 0) << r.err;
  // With -r, openssl prints the hex digest first. SHA-384 is 48 bytes, so the first 96 characters
  // are the digest, and the newline matches what --digest prints.
  return r.out.substr(0, 96) + "\n";
}

struct KeySet {
  const char* label;
  std::vector<std::string> nicknames;
  bool old_format;
};

void PrintTo(const KeySet& c, std::ostream* os) { *os << c.label; }

class DigestSigningEqualityTest : public ::testing::TestWithParam<KeySet> {};

TEST_P(DigestSigningEqualityTest, PrepareDigestSignImportEqualsSigning) {
  const KeySet& c = GetParam();
  TempDir dir;
  write_file(dir.file("u.tav"), unsigned_archive(c.old_format));
  // Builds -s with one -n per nickname in the given order. It also builds the matching
  // comma-separated bit sizes in the same order, so bits 3072 and 2048 give "3072,2048".
  std::vector<std::string> sign_args{"-d", signing_db().dir};
  std::string sizes;
  for (const std::string& nickname : c.nicknames) {
    sign_args.insert(sign_args.end(), {"-n", nickname});
    int bits = signing_db().identity(nickname).key_bits;
    sizes += (sizes.empty() ? "" : ",") + std::to_string(bits);
  }
  sign_args.insert(sign_args.end(), {"-s", dir.file("u.tav"), dir.file("reference.tav")});
  ToolResult s = run_tav(sign_args);
  ASSERT_EQ(s.status, 0) << s.err;

  // --prepare with those sizes must run silently and lay out slots of the same sizes that -s
  // fills.
  ToolResult p = run_tav({"--prepare", sizes, dir.file("u.tav"), dir.file("prepared.tav")});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out + p.err, "");
  std::string prepared = read_file(dir.file("prepared.tav"));
  std::string reference = read_file(dir.file("reference.tav"));
  // Equal sizes show that each prepared slot is exactly as long as the signature -s wrote there.
  ASSERT_EQ(prepared.size(), reference.size());
  // Only the signature bytes differ: the prepared slots hold zeros.
  EXPECT_EQ(tavtest::signed_data(prepared), tavtest::signed_data(reference));
  // The same slots sized from the certificates themselves.
  std::vector<std::string> from_certificates;
  for (const std::string& nickname : c.nicknames)
    from_certificates.insert(from_certificates.end(),
                             {"--cert", signing_db().identity(nickname).cert_pem});
  // --cert options come before --prepare, and each certificate supplies one slot's size in order.
  from_certificates.insert(from_certificates.end(),
                           {"--prepare", dir.file("u.tav"), dir.file("by-cert.tav")});
  ToolResult pc = run_tav(from_certificates);
  ASSERT_EQ(pc.status, 0) << pc.err;
  EXPECT_EQ(pc.out + pc.err, "");
  // Comparing with == keeps a mismatch from printing both whole archives.
  EXPECT_TRUE(read_file(dir.file("by-cert.tav")) == prepared)
      << "--prepare with certificates differs from --prepare with their key sizes";

  ToolResult d = run_tav({"--digest", dir.file("prepared.tav")});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  // The digest must equal SHA-384 over the signed data as the test's own reader cuts it from the
  // prepared archive.
  EXPECT_EQ(d.out, sha384_hex(tavtest::signed_data(prepared)));
  write_file(dir.file("digest.txt"), d.out);

  std::string current = dir.file("prepared.tav");
  for (size_t i = 0; i < c.nicknames.size(); ++i) {
    std::string signature = dir.file("sig" + std::to_string(i) + ".b64");
    // The first slot's digest comes through standard input.
    tavtest::RunOptions options;
    std::string digest_source = dir.file("digest.txt");
    if (i == 0) {
      // The leading spaces and the extra newline show that white space around the 96 digits is
      // accepted when the digest is read from standard input ("-").
      options.input = "  " + d.out + "\n";
      digest_source = "-";
    }
    ToolResult g = run_tav({"-d", signing_db().dir, "-n", c.nicknames[i], "--sign-digest",
                            digest_source, signature},
                           options);
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.out + g.err, "");
    std::string next = dir.file("step" + std::to_string(i) + ".tav");
    // -n<i> picks slot i for the import. Each import writes a new file from the previous one, so
    // the slots fill one by one.
    ToolResult imported =
        run_tav({"-n" + std::to_string(i), "-I", current, signature, next});
    ASSERT_EQ(imported.status, 0) << imported.err;
    current = next;
  }
  // Byte equality with -s needs each slot's signature to come out the same for the same key and
  // signed data.
  EXPECT_TRUE(read_file(current) == reference) << "the imported archive differs from -s's";
  // The final archive must also verify with all the keys in slot order.
  std::vector<std::string> verify_args{"-d", signing_db().dir};
  for (const std::string& nickname : c.nicknames) verify_args.insert(verify_args.end(), {"-n", nickname});
  verify_args.insert(verify_args.end(), {"-v", current});
  ToolResult v = run_tav(verify_args);
  EXPECT_EQ(v.status, 0) << v.err;
}

// Eight slots is the most --prepare accepts (see the nine-slot refusal). Nicknames may repeat. The
// last case prepares from an old-format source.
INSTANTIATE_TEST_SUITE_P(
    Keys, DigestSigningEqualityTest,
    ::testing::Values(
        KeySet{"one_slot", {"rsa3072"}, false},
        KeySet{"two_slots", {"rsa4096", "signer0"}, false},
        KeySet{"eight_slots_mixed",
               {"signer0", "rsa3072", "rsa4096", "signer1", "rsa4096", "signer2", "rsa3072",
                "signer3"},
               false},
        KeySet{"two_slots_old_format_source", {"signer0", "rsa3072"}, true}),
    tavtest::CaseLabel());

// A signature made by openssl from the digest alone goes in with -I and
// verifies, as any digest signer's would.
TEST(DigestSigningTest, SignatureFromAnyDigestSignerVerifies) {
  TempDir dir;
  write_file(dir.file("u.tav"), unsigned_archive(false));
  // This import only succeeds if signer4's signature fills the 2048-bit slot exactly.
  ASSERT_EQ(run_tav({"--prepare", "2048", dir.file("u.tav"), dir.file("p.tav")}).status, 0);
  ToolResult d = run_tav({"--digest", dir.file("p.tav")});
  ASSERT_EQ(d.status, 0) << d.err;
  // Under sh -c, $0 is the 96 hex digits without the newline. xxd -r -p turns them into 48 raw
  // bytes, pkeyutl signs them as an already computed SHA-384 digest, and base64 encodes the
  // result.
  ToolResult raw = run_program({"sh", "-c",
                                "printf '%s' \"$0\" | xxd -r -p > \"$1\" && openssl pkeyutl -sign "
                                "-inkey \"$2\" -pkeyopt digest:sha384 -in \"$1\" | base64 > \"$3\"",
                                d.out.substr(0, 96), dir.file("digest.bin"),
                                signing_db().identity("signer4").private_key_pem,
                                dir.file("sig.b64")});
  ASSERT_EQ(raw.status, 0) << raw.err;
  // -n0 imports into slot 0, the only slot that was prepared.
  ToolResult i = run_tav({"-n0", "-I", dir.file("p.tav"), dir.file("sig.b64"), dir.file("s.tav")});
  ASSERT_EQ(i.status, 0) << i.err;
  ToolResult v = run_tav({"-d", signing_db().dir, "-n", "signer4", "-v", dir.file("s.tav")});
  EXPECT_EQ(v.status, 0) << v.err;
}

// ---- Refused inputs: each leaves the previous output as it was ----

struct Refusal {
  const char* label;
  std::vector<std::string> args;  // {dir} is replaced by the scratch folder
  std::string source;             // written to {dir}/in.tav
  std::string digest_text;        // written to {dir}/digest.txt
  std::string err;                // {dir} replaced as in args
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

// Replaces every "{dir}", searching from the start after each replacement.
std::string in_dir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// 96 hex digits, the well-formed digest that the refusal cases shorten, lengthen or spoil.
const std::string kDigest(96, 'a');
// A source with one zeroed slot, as --prepare leaves it: already signed.
std::string with_one_slot() {
  // A new-format archive with one slot of 256 zero bytes, which --prepare still refuses as signed.
  FixtureArchive a;
  a.product_info = {{"release", "3.1"}};
  a.signatures = {{2, std::string(256, '\0')}};
  a.entries = {{"a", "hello", 0644}};
  return a.bytes();
}
// The "{sizes}" placeholder is filled by size_error with the exact list given on the command line.
const std::string kSizeError =
    "ERROR: --prepare: not a key size: {sizes} (sizes are 2048 to 16384 bits, in steps of 8, "
    "separated by commas)\n";
const std::string kNotADigest =
    "ERROR: {dir}/digest.txt does not hold a SHA-384 digest: 96 hex digits are expected, with "
    "only white space around them\n";

// Replaces the first "{sizes}"; 7 is the placeholder's length.
std::string size_error(const std::string& sizes) {
  std::string text = kSizeError;
  return text.replace(text.find("{sizes}"), 7, sizes);
}

std::vector<std::string> prepare(const std::string& sizes) {
  return {"--prepare", sizes, "{dir}/in.tav", "{dir}/out"};
}
std::vector<std::string> sign_digest() {
  // "{db}" must be a whole argument and becomes the signing database's directory, unlike "{dir}",
  // which is replaced inside text.
  return {"-d", "{db}", "-n", "signer0", "--sign-digest", "{dir}/digest.txt", "{dir}/out"};
}

class DigestRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(DigestRefusalTest, FailsWithItsReasonAndKeepsThePreviousOutput) {
  const Refusal& c = GetParam();
  TempDir dir;
  std::string base = dir.path().string();
  write_file(dir.file("in.tav"), c.source);
  write_file(dir.file("digest.txt"), c.digest_text);
  // The output is filled beforehand so the test can show that a refused run leaves it untouched.
  write_file(dir.file("out"), "previous output");
  std::vector<std::string> args;
  for (const std::string& a : c.args)
    args.push_back(a == "{db}" ? signing_db().dir : in_dir(a, base));
  ToolResult r = run_tav(args);
  // Every refusal exits with status 255, prints nothing on standard output and gives exactly its
  // error text.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, in_dir(c.err, base));
  EXPECT_EQ(read_file(dir.file("out")), "previous output");
  // The source archive is never modified either.
  EXPECT_EQ(read_file(dir.file("in.tav")), c.source);
}

// Size cases: 2050 is not a multiple of 8, 1024 is below range and 16392 is one step above 16384.
// 0x800 is refused even though its value is 2048, and a trailing comma gives an empty size. In the
// certificate case --cert follows the file names, and "not a certificate" in digest.txt serves as
// the certificate file. Each malformed digest gets the same message.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DigestRefusalTest,
    ::testing::Values(
        Refusal{"prepare_size_not_in_steps_of_8", prepare("2050"), unsigned_archive(false), "",
                size_error("2050")},
        Refusal{"prepare_size_below_2048", prepare("2048,1024"), unsigned_archive(false), "",
                size_error("2048,1024")},
        Refusal{"prepare_size_above_16384", prepare("16392"), unsigned_archive(false), "",
                size_error("16392")},
        Refusal{"prepare_size_not_a_number", prepare("2048,0x800"), unsigned_archive(false), "",
                size_error("2048,0x800")},
        Refusal{"prepare_empty_size", prepare("2048,"), unsigned_archive(false), "",
                size_error("2048,")},
        Refusal{"prepare_nine_slots", prepare("2048,2048,2048,2048,2048,2048,2048,2048,2048"),
                unsigned_archive(false), "",
                "ERROR: --prepare: at most 8 signature slots: "
                "2048,2048,2048,2048,2048,2048,2048,2048,2048\n"},
        Refusal{"prepare_signed_source", prepare("2048"), with_one_slot(), "",
                "ERROR: TAV is already signed\n"},
        Refusal{"prepare_sizes_and_certificates",
                {"--cert", "{dir}/c.pem", "--prepare", "2048", "{dir}/in.tav", "{dir}/out"},
                unsigned_archive(false), "",
                "ERROR: --prepare takes either key sizes or --cert files, not both\n"},
        Refusal{"prepare_certificate_file_without_one",
                {"--prepare", "{dir}/in.tav", "{dir}/out", "--cert", "{dir}/digest.txt"},
                unsigned_archive(false), "not a certificate\n",
                "ERROR: certificate file {dir}/digest.txt holds no certificate: it cannot be "
                "decoded\n"},
        Refusal{"digest_old_format", {"--digest", "{dir}/in.tav"}, unsigned_archive(true), "",
                "ERROR: {dir}/in.tav is in the old format and has no signature slots: run "
                "--prepare first\n"},
        Refusal{"digest_no_slots", {"--digest", "{dir}/in.tav"}, unsigned_archive(false), "",
                "ERROR: {dir}/in.tav has no signature slots: run --prepare first\n"},
        Refusal{"digest_directory", {"--digest", "{dir}"}, "", "",
                "ERROR: not a regular file: {dir}\n"},
        Refusal{"sign_digest_95_digits", sign_digest(), "", kDigest.substr(1) + "\n", kNotADigest},
        Refusal{"sign_digest_97_digits", sign_digest(), "", kDigest + "a\n", kNotADigest},
        Refusal{"sign_digest_non_hex_byte", sign_digest(), "", kDigest.substr(1) + "g\n",
                kNotADigest},
        Refusal{"sign_digest_two_digests", sign_digest(), "", kDigest + "\n" + kDigest + "\n",
                kNotADigest},
        Refusal{"sign_digest_empty", sign_digest(), "", "", kNotADigest},
        Refusal{"sign_digest_two_names",
                {"-d", "{db}", "-n", "signer0", "-n", "signer1", "--sign-digest",
                 "{dir}/digest.txt", "{dir}/out"},
                "", kDigest,
                "ERROR: --sign-digest signs with exactly one key: give one -n (2 given)\n"},
        Refusal{"sign_digest_unknown_key",
                {"-d", "{db}", "-n", "nosuch", "--sign-digest", "{dir}/digest.txt", "{dir}/out"},
                "", kDigest,
                "ERROR: Could not find cert from nickname\nERROR: NSSSignBegin failed\n"}),
    tavtest::CaseLabel());

// ---- Keys behind a password ----

class PasswordFileTest : public ::testing::Test {
 protected:
  // The password file is made owner-only because a file open to others is refused before any
  // signing.
  void SetUp() override {
    write_file(dir_.file("digest.txt"), kDigest + "\n");
    write_file(dir_.file("u.tav"), unsigned_archive(false));
    write_file(dir_.file("pw"), std::string(tavtest::kProtectedPassword) + "\n");
    // The mode is set explicitly so the test does not depend on the mode write_file leaves.
    chmod(dir_.file("pw").c_str(), 0600);
  }
  // An empty password_file leaves out --password-file, so the password is read from standard
  // input.
  ToolResult sign_digest(const std::string& password_file, const tavtest::RunOptions& options = {}) {
    std::vector<std::string> args{"-d", protected_db().dir, "-n", "locked"};
    if (!password_file.empty()) args.insert(args.end(), {"--password-file", password_file});
    args.insert(args.end(), {"--sign-digest", dir_.file("digest.txt"), dir_.file("sig.b64")});
    return run_tav(args, options);
  }
  TempDir dir_;
};

// With --password-file, --sign-digest and -s both sign without a prompt and without any output,
// and the result verifies.
TEST_F(PasswordFileTest, SignsADigestAndAnArchiveWithoutAsking) {
  ToolResult g = sign_digest(dir_.file("pw"));
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out + g.err, "");
  EXPECT_TRUE(file_exists(dir_.file("sig.b64")));
  ToolResult s = run_tav({"-d", protected_db().dir, "-n", "locked", "--password-file",
                          dir_.file("pw"), "-s", dir_.file("u.tav"), dir_.file("s.tav")});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out + s.err, "");
  ToolResult v = run_tav({"-d", protected_db().dir, "-n", "locked", "-v", dir_.file("s.tav")});
  EXPECT_EQ(v.status, 0) << v.err;
}

// Without --password-file the password is read from a pipe, as for -s.
TEST_F(PasswordFileTest, SignDigestReadsThePasswordFromAPipe) {
  // The piped password is read like -s reads it, with a trailing newline.
  tavtest::RunOptions options;
  options.input = std::string(tavtest::kProtectedPassword) + "\n";
  ToolResult g = sign_digest("", options);
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_TRUE(file_exists(dir_.file("sig.b64")));
}

// The correct password waiting on standard input shows that a refused file password is not retried
// from the pipe.
TEST_F(PasswordFileTest, WrongPasswordFailsAtOnceNamingTheToken) {
  write_file(dir_.file("pw"), "wrong\n");
  tavtest::RunOptions options;
  options.input = std::string(tavtest::kProtectedPassword) + "\n";  // never read
  ToolResult g = sign_digest(dir_.file("pw"), options);
  EXPECT_EQ(g.status, 255);
  // The token's name comes from the database, quoted in the second line, and the failure then
  // surfaces as the missing private key and NSSSignBegin.
  EXPECT_EQ(g.err,
            "Incorrect password/PIN entered.\nERROR: the password from the password file was "
            "refused by \"NSS Certificate DB\"\nERROR: Could not find private key\n"
            "ERROR: NSSSignBegin failed\n");
  EXPECT_FALSE(file_exists(dir_.file("sig.b64")));
}

// An empty file gives no password: the run says that the file is empty, for
// --sign-digest and for -s alike, and writes nothing.
TEST_F(PasswordFileTest, EmptyFileIsNamedAsTheCause) {
  write_file(dir_.file("pw"), "");
  // The mode stays 0600 so the empty-content error is the one reported, not the permission error.
  chmod(dir_.file("pw").c_str(), 0600);
  // The same text is expected from --sign-digest and from -s, naming the file path.
  const std::string expected = "password file contains no data\nERROR: password file is empty: " +
                               dir_.file("pw") +
                               "\nERROR: Could not find private key\nERROR: NSSSignBegin failed\n";
  tavtest::RunOptions options;
  options.input = std::string(tavtest::kProtectedPassword) + "\n";  // never read
  ToolResult g = sign_digest(dir_.file("pw"), options);
  EXPECT_EQ(g.status, 255);
  EXPECT_EQ(g.err, expected);
  EXPECT_FALSE(file_exists(dir_.file("sig.b64")));
  ToolResult s = run_tav({"-d", protected_db().dir, "-n", "locked", "--password-file",
                          dir_.file("pw"), "-s", dir_.file("u.tav"), dir_.file("s.tav")},
                         options);
  EXPECT_EQ(s.status, 255);
  EXPECT_EQ(s.err, expected);
  EXPECT_FALSE(file_exists(dir_.file("s.tav")));
}

TEST_F(PasswordFileTest, FileThatOthersCanReadIsRefused) {
  // Group read, other read, and group read-write are each refused, and the mode is reported in the
  // message.
  for (mode_t mode : {0640u, 0604u, 0660u}) {
    chmod(dir_.file("pw").c_str(), mode);
    char octal[8];
    // "%03o" prints the mode as three octal digits, so 0640 appears as "640".
    snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mode));
    ToolResult g = sign_digest(dir_.file("pw"));
    EXPECT_EQ(g.status, 255);
    EXPECT_EQ(g.err, "ERROR: password file " + dir_.file("pw") + " is open to others (mode " +
                         octal + "): it must be readable by its owner only (chmod 600)\n");
    EXPECT_FALSE(file_exists(dir_.file("sig.b64")));
  }
}

}  // namespace
