/*
 * Builds NSS databases with certutil and exports each identity's certificate, public key and
 * private key as PEM through pk12util and openssl. From these it assembles a shared root holding a
 * passwordless signing database, a password-protected one, and example archives signed by running
 * tav. shared_root takes that root from the environment when its ready marker exists, else builds
 * one once per process. The accessors cache their results in function statics, so the first call
 * fixes the root. The remaining helpers check signatures independently with openssl and drive tav
 * on a pseudo-terminal that answers its prompts.
 */
#include "nss_fixture.h"

#include <fcntl.h>     // open
#include <poll.h>      // poll
#include <pty.h>       // forkpty
#include <signal.h>    // kill
#include <sys/wait.h>  // waitpid
#include <termios.h>   // tcgetattr
#include <unistd.h>    // read, write, dup2

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace tavtest {

namespace {

namespace fs = std::filesystem;

using CertificateList = std::vector<std::pair<std::string, int>>;

// Nicknames with RSA key sizes: eight 2048-bit signers, then one each of 1024, 3072 and 4096 bits.
const CertificateList& signing_certificates() {
  static const CertificateList list = {
      {"signer0", 2048}, {"signer1", 2048}, {"signer2", 2048}, {"signer3", 2048},
      {"signer4", 2048}, {"signer5", 2048}, {"signer6", 2048}, {"signer7", 2048},
      {"rsa1024", 1024}, {"rsa3072", 3072}, {"rsa4096", 4096}};
  return list;
}

// The one identity of the database created with kProtectedPassword.
const CertificateList& protected_certificates() {
  static const CertificateList list = {{"locked", 2048}};
  return list;
}

// Any nonzero status throws with the command line and both outputs, as later fixture steps depend
// on each command.
void run_checked(const std::vector<std::string>& argv) {
  ToolResult r = run_program(argv);
  if (r.status != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    throw std::runtime_error("fixture command failed: " + line + "\n" + r.out + r.err);
  }
}

// A short read sets the stream's failbit, so fewer than n bytes throws.
std::string random_bytes(size_t n) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  if (!in) throw std::runtime_error("cannot read /dev/urandom");
  return bytes;
}

// The paths of a database laid out by make_nss_database, without building it.
NssDatabase describe_database(const std::string& folder, const std::string& password,
                              const CertificateList& certificates) {
  // The layout is folder/db, folder/password.txt and folder/exports/<nickname>.{cert,pub,key}.pem;
  // building nothing lets the accessors describe a root made earlier.
  NssDatabase db;
  db.dir = (fs::path(folder) / "db").string();
  db.password = password;
  db.password_file = (fs::path(folder) / "password.txt").string();
  fs::path exports = fs::path(folder) / "exports";
  for (const auto& [nickname, bits] : certificates) {
    NssIdentity id;
    id.nickname = nickname;
    id.key_bits = bits;
    id.cert_pem = (exports / (nickname + ".cert.pem")).string();
    id.public_key_pem = (exports / (nickname + ".pub.pem")).string();
    id.private_key_pem = (exports / (nickname + ".key.pem")).string();
    db.identities.push_back(id);
  }
  return db;
}

void export_identity(const NssDatabase& db, const NssIdentity& id, const std::string& scratch) {
  // -a prints the certificate as ASCII text; openssl then takes the public key from that file.
  ToolResult cert = run_program({"certutil", "-L", "-a", "-n", id.nickname, "-d", db.dir});
  if (cert.status != 0) throw std::runtime_error("certutil -L -a failed: " + cert.err);
  write_file(id.cert_pem, cert.out);
  run_checked({"openssl", "x509", "-in", id.cert_pem, "-pubkey", "-noout", "-out",
               id.public_key_pem});
  // The private key leaves the database as PKCS #12, then becomes plain PEM.
  std::string p12 = scratch + "/" + id.nickname + ".p12";
  // The PKCS #12 file needs its own password; the same fixed text is handed to openssl as
  // pass:p12-export below.
  std::string p12_password_file = scratch + "/p12-password";
  write_file(p12_password_file, "p12-export\n");
  run_checked({"pk12util", "-o", p12, "-n", id.nickname, "-d", db.dir, "-k", db.password_file,
               "-w", p12_password_file});
  // -nodes leaves the key unencrypted and -nocerts drops the certificate, so the file holds only
  // the private key.
  run_checked({"openssl", "pkcs12", "-in", p12, "-nodes", "-nocerts", "-passin",
               "pass:p12-export", "-out", id.private_key_pem});
}

// With TAV_TESTS_WITHOUT_NSS set this throws instead of building. An environment root counts only
// once "ready", written last by build_shared_nss_fixture, exists in it.
std::string shared_root() {
  if (getenv("TAV_TESTS_WITHOUT_NSS") != nullptr)
    throw std::runtime_error(
        "this test uses the shared NSS databases but is not labelled nss: move it to a "
        "test program added with NSS in modules/libtav/CMakeLists.txt");
  const char* env = getenv("TAV_NSS_FIXTURE_DIR");
  if (env != nullptr && *env != '\0' && file_exists((fs::path(env) / "ready").string()))
    return env;
  // Outside ctest: build once for this process.
  static std::unique_ptr<TempDir> scratch;
  // The static TempDir lives until the process exits, so later calls reuse the same root.
  if (!scratch) {
    scratch = std::make_unique<TempDir>();
    build_shared_nss_fixture(scratch->path().string());
  }
  return scratch->path().string();
}

}  // namespace

// Linear search; the first identity with the nickname wins, and none throws.
const NssIdentity& NssDatabase::identity(const std::string& nickname) const {
  for (const NssIdentity& id : identities)
    if (id.nickname == nickname) return id;
  throw std::runtime_error("no identity " + nickname);
}

NssDatabase make_nss_database(const std::string& folder, const std::string& password,
                              const std::vector<std::pair<std::string, int>>& certificates) {
  NssDatabase db = describe_database(folder, password, certificates);
  fs::create_directories(db.dir);
  fs::path exports = fs::path(folder) / "exports";
  fs::create_directories(exports);
  // certutil reads the password from the file's first line; an empty file
  // means no password.
  write_file(db.password_file, password.empty() ? "" : password + "\n");
  // An empty password needs --empty-password; otherwise certutil reads it through -f.
  if (password.empty())
    run_checked({"certutil", "-N", "--empty-password", "-d", db.dir});
  else
    run_checked({"certutil", "-N", "-f", db.password_file, "-d", db.dir});
  // Each key generation gets 2048 fresh random bytes through -z, and the file is removed once all
  // identities exist.
  std::string noise = (exports / "noise").string();
  for (const NssIdentity& id : db.identities) {
    write_file(noise, random_bytes(2048));
    // A self-signed certificate with subject CN=nickname and an RSA key of key_bits bits, stored
    // in the database with trust CT,C,C.
    run_checked({"certutil", "-S", "-x", "-n", id.nickname, "-s", "CN=" + id.nickname, "-k",
                 "rsa", "-g", std::to_string(id.key_bits), "-t", "CT,C,C", "-z", noise, "-d",
                 db.dir, "-f", db.password_file});
    export_identity(db, id, exports.string());
  }
  fs::remove(noise);
  return db;
}

// Builds "-d db", then "-n0 first -n1 second ...", then tail: {"signer0", "signer1"} with {"-s",
// in, out} gives -d db -n0 signer0 -n1 signer1 -s in out.
std::vector<std::string> with_certificates(const std::string& db,
                                           const std::vector<std::string>& nicknames,
                                           const std::vector<std::string>& tail) {
  std::vector<std::string> args{"-d", db};
  for (size_t i = 0; i < nicknames.size(); ++i)
    args.insert(args.end(), {"-n" + std::to_string(i), nicknames[i]});
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

FixtureArchive shared_example_archive() {
  FixtureArchive a;
  a.product_info = {{"beta", "1.0"}};
  a.entries = {{"docs/a.txt", "hello", 0644}, {"b", "", 0600}, {"c", "0123456789", 0755}};
  return a;
}

void build_shared_nss_fixture(const std::string& root) {
  NssDatabase signing =
      make_nss_database((fs::path(root) / "signing").string(), "", signing_certificates());
  make_nss_database((fs::path(root) / "protected").string(), kProtectedPassword,
                    protected_certificates());
  fs::path archives = fs::path(root) / "archives";
  fs::create_directories(archives);
  write_file((archives / "unsigned.tav").string(), shared_example_archive().bytes());
  // Each archive is signed from unsigned.tav by tav -s, with two signers or one.
  for (auto [name, nicknames] :
       {std::pair{"signed-two.tav", std::vector<std::string>{"signer0", "signer1"}},
        std::pair{"signed-one.tav", std::vector<std::string>{"signer0"}}}) {
    ToolResult r = run_tav(with_certificates(
        signing.dir, nicknames, {"-s", (archives / "unsigned.tav").string(), (archives / name).string()}));
    if (r.status != 0) throw std::runtime_error(std::string("signing ") + name + " failed: " + r.err);
  }
  // Written only after every step succeeded, marking the root usable.
  write_file((fs::path(root) / "ready").string(), "");
}

const std::string& signed_by_two_path() {
  // Computed once; the first call may build the whole shared root.
  static const std::string path = (fs::path(shared_root()) / "archives" / "signed-two.tav").string();
  return path;
}

const std::string& signed_by_one_path() {
  static const std::string path = (fs::path(shared_root()) / "archives" / "signed-one.tav").string();
  return path;
}

const NssDatabase& signing_db() {
  static const NssDatabase db =
      describe_database((fs::path(shared_root()) / "signing").string(), "", signing_certificates());
  return db;
}

const NssDatabase& protected_db() {
  static const NssDatabase db = describe_database((fs::path(shared_root()) / "protected").string(),
                                                  kProtectedPassword, protected_certificates());
  return db;
}

// The bytes the signatures cover are the 20-byte header, each signature's 8 bytes of algorithm and
// length, and everything after the last signature. One 256-byte signature gives bytes 0..28, then
// from 284 on.
std::string signed_data(const std::string& archive) {
  std::string data = archive.substr(0, 20);
  uint32_t count = get_be32(archive, 16);
  size_t pos = 20;
  for (uint32_t i = 0; i < count; ++i) {
    data += archive.substr(pos, 8);
    uint32_t length = get_be32(archive, pos + 4);
    pos += 8;
    // A length past the end throws instead of letting substr take a shorter tail.
    if (length > archive.size() - pos) throw std::runtime_error("signature runs past the end");
    pos += length;
  }
  return data + archive.substr(pos);
}

// openssl signs a SHA-384 digest with the exported private key and returns the raw signature file.
std::string openssl_sign(const NssIdentity& id, const std::string& data) {
  TempDir scratch;
  std::string data_path = scratch.file("data");
  std::string signature_path = scratch.file("signature");
  write_file(data_path, data);
  run_checked({"openssl", "dgst", "-sha384", "-sign", id.private_key_pem, "-out", signature_path,
               data_path});
  return read_file(signature_path);
}

// True only for exit status 0 and exactly "Verified OK\n" on standard output.
bool openssl_verify(const NssIdentity& id, const std::string& data, const std::string& signature) {
  TempDir scratch;
  std::string data_path = scratch.file("data");
  std::string signature_path = scratch.file("signature");
  write_file(data_path, data);
  write_file(signature_path, signature);
  ToolResult r = run_program({"openssl", "dgst", "-sha384", "-verify", id.public_key_pem,
                              "-signature", signature_path, data_path});
  return r.status == 0 && r.out == "Verified OK\n";
}

// The pseudo-terminal serves as tav's terminal, while standard error goes through a pipe, so out
// holds terminal output and err only standard error. stdout_file, when given, takes standard
// output off the terminal.
ToolResult run_tav_on_terminal(const std::vector<std::string>& args,
                               const std::vector<std::string>& keystrokes,
                               const std::string& prompt, bool* echo_at_end,
                               int erase_key, const std::string& stdout_file) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  int master = -1;
  struct termios initial;
  struct termios* initial_settings = nullptr;
  // A throwaway pty supplies a fresh terminal's settings, changed only in VERASE, for forkpty to
  // apply to the child's terminal.
  if (erase_key >= 0) {
    // The usual settings of a fresh terminal, with another erase character.
    int probe_master = -1;
    int probe_slave = -1;
    if (openpty(&probe_master, &probe_slave, nullptr, nullptr, nullptr) != 0 ||
        tcgetattr(probe_slave, &initial) != 0)
      throw std::runtime_error("openpty failed");
    close(probe_master);
    close(probe_slave);
    initial.c_cc[VERASE] = static_cast<cc_t>(erase_key);
    initial_settings = &initial;
  }
  pid_t pid = forkpty(&master, nullptr, initial_settings, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  // In the child, standard error goes to the pipe, and a stdout_file that cannot be opened ends it
  // with 127.
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (!stdout_file.empty()) {
      int out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) < 0) _exit(127);
      close(out);
    }
    tavtest::exec_tav(args);
  }
  // The parent closes its write end, so the pipe reads EOF once the child's copies are gone.
  close(err_pipe[1]);
  ToolResult result;
  size_t prompts_answered = 0;
  size_t search_from = 0;
  int err_fd = err_pipe[0];
  // term_fd goes to -1 while master stays open, so tcgetattr can read the final settings below.
  int term_fd = master;  // -1 once the terminal has nothing more to read; master stays open
  while (term_fd >= 0 || err_fd >= 0) {
    struct pollfd fds[2];
    int n = 0;
    if (term_fd >= 0) fds[n++] = {term_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // Sixty seconds without output kills the child and stops reading; waitpid then reaps it with
    // status 137.
    int ready = poll(fds, static_cast<nfds_t>(n), 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill(pid, SIGKILL);  // a hung run must not hang the test
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t r = read(fds[k].fd, buf, sizeof buf);
      if (fds[k].fd == err_fd) {
        if (r <= 0) { close(err_fd); err_fd = -1; } else result.err.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r <= 0) {  // EIO once the child has closed the terminal
        term_fd = -1;
        continue;
      }
      result.out.append(buf, static_cast<size_t>(r));
      size_t found;
      // search_from moves past each answered prompt, so one occurrence gets one answer; prompts
      // beyond the keystrokes go unanswered.
      while (prompts_answered < keystrokes.size() &&
             (found = result.out.find(prompt, search_from)) != std::string::npos) {
        search_from = found + prompt.size();
        const std::string& keys = keystrokes[prompts_answered++];
        if (write(term_fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
          throw std::runtime_error("write to terminal failed");
      }
    }
  }
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The master reports the terminal's settings as the run left them.
  struct termios settings;
  // True only when tcgetattr succeeds and ECHO is set in the settings the run left.
  if (echo_at_end != nullptr)
    *echo_at_end = tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  close(master);
  // An exit code, or 128 plus the signal number when the child was killed.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tavtest
