// Real NSS certificate databases for the tests, made with certutil, and a way
// to run tav on a pseudo-terminal (for typed passwords).
//
// Key generation is slow, so the shared databases are built once per ctest run
// by the nss_fixture_setup test into the folder named by TAV_NSS_FIXTURE_DIR,
// and every test process reads them from there (read-only). A test binary run
// outside ctest builds them once per process in a scratch folder instead.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

namespace tavtest {

// One self-signed RSA certificate and its key, with the files openssl needs.
struct NssIdentity {
  std::string nickname;
  int key_bits = 0;
  std::string cert_pem;         // path: the certificate as certutil -L -a prints it
  std::string public_key_pem;   // path: its public key (openssl x509 -pubkey)
  std::string private_key_pem;  // path: its private key, unencrypted (via pk12util)
};

struct NssDatabase {
  std::string dir;       // the database folder, for tav -d
  std::string password;  // empty: the key database has no password
  std::string password_file;  // path of a file holding the password (certutil -f)
  std::vector<NssIdentity> identities;

  const NssIdentity& identity(const std::string& nickname) const;
};

// Creates a database in folder/db (folder is created if missing) holding one
// self-signed certificate per (nickname, key bits), with the key database
// protected by password when it is not empty, and writes each identity's PEM
// files into folder/exports.
NssDatabase make_nss_database(const std::string& folder, const std::string& password,
                              const std::vector<std::pair<std::string, int>>& certificates);

// The shared databases. Do not write to them.
//   signing_db(): no password; "signer0" .. "signer7" (2048-bit), "rsa1024",
//                 "rsa3072", "rsa4096".
//   protected_db(): key database password kProtectedPassword; "locked" (2048-bit).
inline constexpr const char* kProtectedPassword = "s3cret-Pass";
const NssDatabase& signing_db();
const NssDatabase& protected_db();

// A small archive (product information beta 1.0; entries docs/a.txt, b, c),
// and the paths of copies signed by tav -s with signing_db()'s signer0 and
// signer1 (in that order) and with signer0 alone. They are signed once, with
// the databases, for the tests that only read them or change a copy. Do not
// write to them.
FixtureArchive shared_example_archive();
const std::string& signed_by_two_path();
const std::string& signed_by_one_path();

// tav's arguments for a run with a certificate database: "-d", db, then
// "-n0" nicknames[0], "-n1" nicknames[1], ..., then tail.
std::vector<std::string> with_certificates(const std::string& db,
                                           const std::vector<std::string>& nicknames,
                                           const std::vector<std::string>& tail);

// Builds both shared databases and the signed archives below root (used by
// the fixture set-up program).
void build_shared_nss_fixture(const std::string& root);

// The signed data of an archive: bytes 0 to 19, each signature entry's
// algorithm ID and length, then everything after the last signature. Throws
// when the signature block does not fit in the bytes.
std::string signed_data(const std::string& archive);

// Independent RSA PKCS #1 v1.5 / SHA-384 signing and checking with openssl.
std::string openssl_sign(const NssIdentity& id, const std::string& data);
bool openssl_verify(const NssIdentity& id, const std::string& data, const std::string& signature);

// Runs tav with its standard input and output on a pseudo-terminal and its
// standard error on a pipe. Each time the prompt appears on the terminal, the
// next entry of keystrokes is typed. The transcript (everything tav wrote to
// the terminal, including any echo) is returned in out. When echo_at_end is
// given, it tells whether the terminal echoes input once the run has ended.
// erase_key, when not negative, becomes the terminal's erase character (VERASE).
// stdout_file, when not empty, receives tav's standard output instead of the
// terminal.
ToolResult run_tav_on_terminal(const std::vector<std::string>& args,
                               const std::vector<std::string>& keystrokes,
                               const std::string& prompt = "Please enter your password:",
                               bool* echo_at_end = nullptr, int erase_key = -1,
                               const std::string& stdout_file = "");

}  // namespace tavtest
