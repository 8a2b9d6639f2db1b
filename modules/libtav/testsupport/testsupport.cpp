/*
 * Runs child programs (tav itself, or any program found in PATH) and collects their exit status,
 * standard output and standard error into a ToolResult. run_program is the core: it forks, wires
 * three pipes to the child's standard streams, then polls them in one loop until both output pipes
 * close. run_tav and run_tav_within build on it by prefixing the tav binary, and the latter also
 * prefixes timeout. The rest are small helpers for the tests: scratch folders, whole-file reading
 * and writing, and generated test bytes.
 */
#include "testsupport.h"

#include <fcntl.h>     // open
#include <poll.h>      // poll
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // pipe, fork, exec

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavtest {

namespace {

// Resetting fd to -1 makes a second call harmless, and the poll loop relies on -1 to mean that a
// stream is finished.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ToolResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  // O_CLOEXEC keeps the unused pipe ends out of the executed program; dup2 makes copies on 0, 1
  // and 2 without that flag, so those copies survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.input) {
      dup2(in_pipe[0], 0);
    } else {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // putenv keeps the pointer it is given, so each entry needs its own copy that lives until
    // exec.
    for (const std::string& entry : options.env) putenv(strdup(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(in_pipe[0]);

  ToolResult result;
  std::string input = options.input.value_or("");
  size_t written = 0;
  // With no input, or empty input, the write end closes at once and the child reads end-of-file
  // straight away.
  if (!options.input || input.empty()) close_fd(in_pipe[1]);
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  int in_fd = in_pipe[1];
  // Input is written and both outputs are drained in the same loop, so a child that fills one pipe
  // while the test is still writing to it cannot stall both sides.
  while (out_fd >= 0 || err_fd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        // A failed or zero-byte write gives up on the input, and the child sees end-of-file.
        if (w <= 0) {
          close_fd(in_fd);
        } else {
          written += static_cast<size_t>(w);
          if (written == input.size()) close_fd(in_fd);
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[k].fd, buf, sizeof buf);
      if (r <= 0) {
        if (fds[k].fd == out_fd) close_fd(out_fd); else close_fd(err_fd);
      } else {
        (fds[k].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  // The loop can end before all input is written, because it stops once both outputs close, so
  // this closes the write end if it is still open.
  close_fd(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// For example, with ASAN_OPTIONS=a=1 this returns "ASAN_OPTIONS=a=1:detect_leaks=0", and with it
// unset it returns "ASAN_OPTIONS=detect_leaks=0".
std::string asan_options_without_leak_check() {
  const char* current = getenv("ASAN_OPTIONS");
  std::string options = current != nullptr ? current : "";
  if (!options.empty()) options += ':';
  return "ASAN_OPTIONS=" + options + "detect_leaks=0";
}

RunOptions in_dir(const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return options;
}

void exec_tav(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tav_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // execv, not execvp, because tav_binary() is a path and needs no PATH lookup.
  execv(raw[0], raw.data());
  _exit(127);
}

ToolResult run_tav(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{tav_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

ToolResult run_tav_within(int seconds, const std::vector<std::string>& args,
                          const RunOptions& options) {
  std::vector<std::string> argv{"timeout", "-s", "KILL", std::to_string(seconds), tav_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable NUL-terminated buffer rather than
  // the string's own storage.
  std::string pattern = (std::filesystem::temp_directory_path() / "tav-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string kernel_file_shorter_than_its_size() {
  const char* candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                              "/sys/kernel/profiling"};
  for (const char* candidate : candidates) {
    std::error_code ec;
    auto reported = std::filesystem::file_size(candidate, ec);
    if (ec || reported == 0) continue;
    try {
      if (read_file(candidate).size() < reported) return candidate;
    } catch (const std::runtime_error&) {
      // unreadable here: try the next
    }
  }
  return "";
}

std::string byte_pattern(size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  // For seed 0, byte 0 is 3 and byte 1 is 34; the mask wraps each value into 0..255.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 7 + 3) & 0xFF);
  return bytes;
}

}  // namespace tavtest
