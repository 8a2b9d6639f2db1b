// A tav run in the background that a test stops at a pause point (see
// pause_point.h), signals, resumes and waits for; shared by the tests of
// outputs, interrupts and verified extraction.
#pragma once

#include <fcntl.h>         // open
#include <poll.h>          // poll
#include <signal.h>        // kill, signal, SIGKILL
#include <sys/resource.h>  // setrlimit: no core file from SIGQUIT
#include <sys/socket.h>    // socketpair: the pause point's channel
#include <sys/syscall.h>   // SYS_read
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork, execv, pipe, dup2

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

// tav run in the background with standard input a pipe that the test keeps
// open, so a read from it waits; its outputs go to /dev/null (standard error
// to a file instead, when the test asks for it). Given a pause
// point, the run stops there (see pause_point.h) until resumed, so a test acts
// at that exact moment. The run is signalled on purpose, so it has no leak
// check: a signal arriving during that check at exit gives a report of noise.
class BackgroundRun {
 public:
  static constexpr int kPauseFd = 3;

  // err_path, when given, is the file its standard error goes to.
  BackgroundRun(const std::vector<std::string>& args, const std::string& cwd,
                const std::string& pause_at = "", const std::string& err_path = "") {
    int in_pipe[2];
    if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    int pause_pair[2] = {-1, -1};
    if (!pause_at.empty() && socketpair(AF_UNIX, SOCK_STREAM, 0, pause_pair) != 0)
      throw std::runtime_error("socketpair failed");
    std::string no_leak_check = tavtest::asan_options_without_leak_check();
    std::string pause_env = "TAV_TEST_PAUSE_AT=" + pause_at;
    std::string pause_fd_env = "TAV_TEST_PAUSE_FD=" + std::to_string(kPauseFd);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      // As at a terminal: a runner started in the background may have left
      // signals (SIGINT, SIGQUIT, SIGPIPE) ignored, which exec would pass on.
      for (int signo = 1; signo < NSIG; ++signo)
        if (signo != SIGKILL && signo != SIGSTOP) signal(signo, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(in_pipe[0], 0);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      int err_fd = err_path.empty() ? null_fd
                                    : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err_fd, 2);
      close(in_pipe[1]);
      putenv(no_leak_check.data());
      if (pause_pair[1] >= 0) {
        dup2(pause_pair[1], kPauseFd);
        putenv(pause_env.data());
        putenv(pause_fd_env.data());
      }
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(tavtest::tav_binary())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(tavtest::tav_binary(), argv.data());
      _exit(127);
    }
    close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    if (pause_pair[1] >= 0) close(pause_pair[1]);
    pause_fd_ = pause_pair[0];
  }
  ~BackgroundRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pause_fd_ >= 0) close(pause_fd_);
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  void send(int signo) { kill(pid_, signo); }
  // The name of the point once the run has stopped there; "" when it ended or
  // the time-out passed first.
  std::string wait_for_pause() {
    std::string line;
    char c;
    struct pollfd ready = {pause_fd_, POLLIN, 0};
    while (line.empty() || line.back() != '\n') {
      int waited = poll(&ready, 1, static_cast<int>(kPatience / std::chrono::milliseconds(1)));
      if (waited < 0 && errno == EINTR) continue;
      if (waited <= 0 || read(pause_fd_, &c, 1) != 1) return "";
      line += c;
    }
    line.pop_back();
    return line;
  }
  // Lets a paused run carry on.
  void resume() {
    char go = 1;
    if (write(pause_fd_, &go, 1) != 1) throw std::runtime_error("resume failed");
  }
  // The wait status once the run has ended, or nothing after the time-out.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  // True once the process waits in a read from its standard input, within
  // the time-out (the first two fields of /proc/PID/syscall: the call's
  // number and its first argument, the descriptor).
  bool wait_until_reading_stdin() {
    std::string reading = std::to_string(SYS_read) + " 0x0 ";
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string call = tavtest::read_file("/proc/" + std::to_string(pid_) + "/syscall");
      if (call.compare(0, reading.size(), reading) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int pause_fd_ = -1;
};

}  // namespace
