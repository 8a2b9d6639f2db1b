// Password prompting for signing: the terminal in no-echo mode, standard
// input one line per attempt, and password files. Every buffer that held a
// password is wiped before it is released, and no password is ever printed.
#include "password_prompt.h"

#include <signal.h>   // sigaction, raise
#include <sys/stat.h> // stat
#include <string.h>   // explicit_bzero
#include <termios.h>  // tcgetattr, tcsetattr
#include <fcntl.h>    // open
#include <unistd.h>   // isatty, read, ttyname

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "owners.h"         // UniqueFd, stream_owning
#include "regular_file.h"   // standard_input_reserved
#include "terminal_text.h"  // printable

SecretText::SecretText(const char* text, size_t length) {
  text_ = static_cast<char*>(malloc(length + 1));
  if (text_ == nullptr) return;
  memcpy(text_, text, length);
  text_[length] = '\0';
  length_ = length;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_), length_(other.length_) {
  other.text_ = nullptr;
  other.length_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = other.text_;
    length_ = other.length_;
    other.text_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

void SecretText::clear() {
  if (text_ == nullptr) return;
  explicit_bzero(text_, length_ + 1);
  free(text_);
  text_ = nullptr;
  length_ = 0;
}

namespace {

// Longer passphrases are refused with a message rather than cut short, which
// would only be refused by the token as a wrong password.
constexpr size_t MAX_PASSWORD_LENGTH = 1024;
constexpr size_t PASSWORD_FILE_BUFFER_SIZE = 4096;

// Where passwords are typed or piped in: standard input, unless an input of
// the run reads it ("-"); then the terminal (/dev/tty), or nothing after an
// "ERROR: " line when there is none (-1).
constexpr int NOT_CHOSEN = -2;
int password_input = NOT_CHOSEN;

int password_input_fd() {
  if (password_input != NOT_CHOSEN) return password_input;
  if (!standard_input_reserved()) {
    password_input = STDIN_FILENO;
    return password_input;
  }
  password_input = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (password_input < 0)
    fprintf(stderr,
            "ERROR: a password is needed and standard input is an input of this run: give "
            "--password-file, or run on a terminal\n");
  return password_input;
}

// ---- The terminal in no-echo mode ----
// A signal that ends the run while echo is off would leave the user's terminal
// silent; the handler puts the saved settings back before the signal proceeds.

struct termios saved_terminal;
int quiet_fd = STDIN_FILENO;  // the terminal whose settings were changed
volatile sig_atomic_t terminal_changed = 0;
bool handlers_installed = false;
// Not SIGTSTP: a stopped run resumes reading keys, and must do so without echo.
const int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_actions[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];

void restore_terminal_on_signal(int signo) {
  if (terminal_changed) tcsetattr(quiet_fd, TCSANOW, &saved_terminal);
  terminal_changed = 0;
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
    if (kRestoreSignals[i] == signo) sigaction(signo, &saved_actions[i], nullptr);
  raise(signo);
}

bool enter_quiet_mode(int fd) {
  quiet_fd = fd;
  if (tcgetattr(quiet_fd, &saved_terminal) != 0) return false;
  struct termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = restore_terminal_on_signal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
    sigaction(kRestoreSignals[i], &action, &saved_actions[i]);
  handlers_installed = true;
  terminal_changed = 1;
  return tcsetattr(quiet_fd, TCSANOW, &quiet) == 0;
}

void leave_quiet_mode() {
  if (terminal_changed) tcsetattr(quiet_fd, TCSANOW, &saved_terminal);
  terminal_changed = 0;
  if (!handlers_installed) return;
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
    sigaction(kRestoreSignals[i], &saved_actions[i], nullptr);
  handlers_installed = false;
}

bool is_backspace(unsigned char key, unsigned char erase_key) {
  // Terminals send their erase character (usually DEL, 127) for the Backspace
  // key; Ctrl-H sends 8. Both remove the last character.
  return key == 8 || key == 127 || (erase_key != _POSIX_VDISABLE && key == erase_key);
}

enum class LineEnd {
  Line,        // a whole line of at most MAX_PASSWORD_LENGTH bytes
  NoInput,     // the end of input (or Ctrl-D on a terminal) before any line end
  TooLong,     // a line longer than MAX_PASSWORD_LENGTH
  ReadFailed,  // a read error
};

// Reads keys one at a time until NUL, LF or CR. A backspace removes the most
// recently stored character. The terminal's end-of-file key (Ctrl-D) ends the
// input with no password, as the end of input does.
LineEnd read_keys_quietly(int fd, char* buffer, size_t size) {
  unsigned char erase_key = saved_terminal.c_cc[VERASE];
  unsigned char eof_key = saved_terminal.c_cc[VEOF];
  size_t stored = 0;
  bool too_long = false;
  for (;;) {
    unsigned char key;
    ssize_t got = read(fd, &key, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LineEnd::ReadFailed;
    if (got == 0) return LineEnd::NoInput;
    if (eof_key != _POSIX_VDISABLE && key == eof_key) return LineEnd::NoInput;
    if (key == 0 || key == '\n' || key == '\r') break;
    if (is_backspace(key, erase_key)) {
      if (stored > 0) buffer[--stored] = '\0';
      continue;
    }
    if (stored < size - 1)
      buffer[stored++] = static_cast<char>(key);
    else
      too_long = true;
  }
  return too_long ? LineEnd::TooLong : LineEnd::Line;
}

// One line from a pipe or a file, read a byte at a time so that nothing after
// its line end is taken from the input and no stream keeps a copy of it. A
// line found too long is not read further. Of a
// final line end, only its last character (LF, or CR at the end of input) is
// removed: a CR before the LF stays part of the password.
LineEnd read_line_quietly(int fd, char* buffer, size_t size) {
  size_t stored = 0;
  bool too_long = false;
  bool any = false;
  bool line_feed = false;
  for (;;) {
    char byte;
    ssize_t got = read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LineEnd::ReadFailed;
    if (got == 0) break;
    any = true;
    if (byte == '\n') {
      line_feed = true;
      break;
    }
    if (stored == size - 1) {
      // Not read to its end: an endless input (/dev/zero) has none.
      too_long = true;
      break;
    }
    buffer[stored++] = byte;
  }
  if (!any) return LineEnd::NoInput;
  if (!line_feed && stored > 0 && buffer[stored - 1] == '\r') buffer[--stored] = '\0';
  return too_long ? LineEnd::TooLong : LineEnd::Line;
}

// Where the prompt goes: standard output when that is the terminal, as
// always; else the terminal the password is typed on, so a run whose output
// is redirected does not sit silent; standard error when that cannot be
// opened.
class PromptStream {
 public:
  explicit PromptStream(int input) {
    if (isatty(STDOUT_FILENO)) {
      stream_ = stdout;
      return;
    }
    const char* terminal = ttyname(input);
    int fd = terminal != nullptr ? open(terminal, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd >= 0) opened_ = stream_owning(UniqueFd(fd), "w");
    stream_ = opened_ != nullptr ? opened_ : stderr;
  }
  ~PromptStream() {
    if (opened_ != nullptr) fclose(opened_);
  }
  PromptStream(const PromptStream&) = delete;
  PromptStream& operator=(const PromptStream&) = delete;
  FILE* stream() const { return stream_; }

 private:
  FILE* stream_ = stdout;
  FILE* opened_ = nullptr;
};

// The password of the token from the lines of a password file (already split
// at NUL bytes, ending at end): "token:password" lines, else the last line.
const char* pick_password_line(const char* text, const char* end, const char* token_name) {
  if (token_name == nullptr) return text;
  size_t name_length = strlen(token_name);
  const char* line = text;
  const char* last_line = text;
  while (line < end) {
    size_t line_length = strnlen(line, static_cast<size_t>(end - line));
    if (line_length > name_length && strncmp(line, token_name, name_length) == 0 &&
        line[name_length] == ':')
      return line + name_length + 1;
    last_line = line;
    line += line_length;
    while (line < end && *line == '\0') ++line;  // the run of line ends
  }
  return last_line;
}

// ---- Passwords from a pipe or a file ----
// Nobody watches such input, so a wrong password there would be answered with
// the next line forever (from /dev/zero, literally forever). After this many
// refused passwords for one token, its look-ups get no password at all.

constexpr int MAX_UNATTENDED_ATTEMPTS = 3;

// Refused passwords per token, by its name.
struct TokenRefusals {
  std::string token;
  int refused;
};
std::vector<TokenRefusals> token_refusals;

TokenRefusals& refusals_of(const char* token_name) {
  for (TokenRefusals& entry : token_refusals)
    if (entry.token == token_name) return entry;
  token_refusals.push_back(TokenRefusals{token_name, 0});
  return token_refusals.back();
}

// Counts one refused password for the token when one was just refused
// (retry), and tells whether the token has had all the attempts that
// unattended input gets. Typed passwords are not limited.
bool unattended_attempts_used_up(const char* token_name, bool retry) {
  if (isatty(password_input_fd())) return false;
  TokenRefusals& refusals = refusals_of(token_name);
  if (retry) ++refusals.refused;
  return refusals.refused >= MAX_UNATTENDED_ATTEMPTS;
}

// A token with its own PIN entry asks nothing of us, but the run waits for a
// line on the console before it goes on; the text handed over is ignored.
SecretText read_and_discard_console_line() {
  SecretText line = read_console_password_for(nullptr);
  static const char kExternal[] = "external";
  return SecretText(kExternal, sizeof kExternal - 1);
}

// The token's name for the prompt when more than one token may ask, so the
// user knows which password is wanted; nullptr when there is only the one.
const char* token_to_name(const tav_password_request& request) {
  if (request.tokens_that_ask < 2) return nullptr;
  const char* name = request.token_name;
  return name != nullptr && *name != '\0' ? name : nullptr;
}

}  // namespace

SecretText read_console_password_for(const char* token_name) {
  char buffer[MAX_PASSWORD_LENGTH + 1];
  memset(buffer, 0, sizeof buffer);
  const int input = password_input_fd();
  if (input < 0) return SecretText();
  bool terminal = isatty(input) != 0;
  LineEnd end = LineEnd::ReadFailed;
  if (terminal) {
    // Echo goes off before the prompt appears, so nothing typed after it is shown.
    bool quiet = enter_quiet_mode(input);
    PromptStream prompt(input);
    if (token_name != nullptr)
      fprintf(prompt.stream(), "Enter Password or Pin for \"%s\":\n",
              printable(prompt.stream(), token_name).c_str());
    fprintf(prompt.stream(), "Please enter your password:\n");
    fflush(prompt.stream());
    if (quiet) {
      end = read_keys_quietly(input, buffer, sizeof buffer);
      leave_quiet_mode();
    } else {
      leave_quiet_mode();
      fprintf(stderr, "QUIET_FGETS failed\n");  // never read a password with echo on
    }
    fprintf(prompt.stream(), "\n");
    fflush(prompt.stream());
  } else {
    end = read_line_quietly(input, buffer, sizeof buffer);
    if (end == LineEnd::NoInput || end == LineEnd::ReadFailed)
      fprintf(stderr, "QUIET_FGETS failed\n");
  }
  if (end == LineEnd::TooLong)
    fprintf(stderr, "ERROR: The password is too long: at most %zu bytes are accepted\n",
            MAX_PASSWORD_LENGTH);
  SecretText password;
  if (end == LineEnd::Line) password = SecretText(buffer, strlen(buffer));
  explicit_bzero(buffer, sizeof buffer);
  return password;
}

SecretText read_password_file(const char* token_name, const char* path) {
  if (path == nullptr) return SecretText();
  // One byte more than is ever read, so the last line is always terminated.
  char text[PASSWORD_FILE_BUFFER_SIZE + 1];
  memset(text, 0, sizeof text);
  UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    fprintf(stderr, "No password file \"%s\" exists.\n", printable(stderr, path).c_str());
    return SecretText();
  }
  ssize_t got = -1;
  do {
    got = read(file.get(), text, PASSWORD_FILE_BUFFER_SIZE);
  } while (got < 0 && errno == EINTR);
  file.reset();
  if (got <= 0) {
    fprintf(stderr, "password file contains no data\n");
    // Without this the run goes on to "Could not find private key", which
    // does not say that the file was the cause.
    if (got == 0)
      fprintf(stderr, "ERROR: password file is empty: %s\n", printable(stderr, path).c_str());
    explicit_bzero(text, sizeof text);
    return SecretText();
  }
  const char* end = text + got;
  for (char* p = text; p < end; ++p)
    if (*p == '\r' || *p == '\n') *p = '\0';
  if (token_name != nullptr && *token_name == '\0') token_name = nullptr;
  const char* line = pick_password_line(text, end, token_name);
  SecretText password(line, strlen(line));
  explicit_bzero(text, sizeof text);
  return password;
}

int check_password_file(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) {
    fprintf(stderr, "ERROR: could not open password file: %s: %s\n",
            printable(stderr, path).c_str(), strerror(errno));
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    fprintf(stderr, "ERROR: not a regular file: %s\n", printable(stderr, path).c_str());
    return -1;
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    fprintf(stderr,
            "ERROR: password file %s is open to others (mode %03o): it must be readable by its "
            "owner only (chmod 600)\n",
            printable(stderr, path).c_str(), static_cast<unsigned>(status.st_mode & 0777));
    return -1;
  }
  return 0;
}

SecretText PasswordPrompt::password_for(const tav_password_request& request) {
  const char* token = request.token_name != nullptr ? request.token_name : "";
  bool protected_path = request.protected_path != 0;
  bool ask = password_file_ == nullptr;
  if (request.retry) {
    if (!protected_path && ask && !unattended_attempts_used_up(token, true))
      return read_console_password_for(token_to_name(request));
    fputs("Incorrect password/PIN entered.\n", stderr);
    if (!protected_path && !ask && file_read_)
      fprintf(stderr, "ERROR: the password from the password file was refused by \"%s\"\n",
              printable(stderr, token).c_str());
    return SecretText();
  }
  if (protected_path) return read_and_discard_console_line();
  if (ask) {
    if (unattended_attempts_used_up(token, false)) return SecretText();
    return read_console_password_for(token_to_name(request));
  }
  // The file is read once; later tokens get the password read then.
  if (!file_read_) {
    from_file_ = read_password_file(token, password_file_);
    if (from_file_.empty()) return SecretText();
    file_read_ = true;
  }
  return SecretText(from_file_.get(), from_file_.size());
}

int PasswordPrompt::answer(const tav_password_request* request, char* password, size_t size,
                           void* context) {
  if (request == nullptr || password == nullptr || context == nullptr) return -1;
  SecretText text = static_cast<PasswordPrompt*>(context)->password_for(*request);
  if (text.empty() || text.size() >= size) return -1;
  memcpy(password, text.get(), text.size() + 1);
  return 0;
}
