// Obtaining token passwords for NSS.
// Every buffer that held a password is wiped before it is released, and no
// password is ever printed.
#include <signal.h>   // sigaction, raise
#include <sys/stat.h> // stat
#include <string.h>   // explicit_bzero
#include <termios.h>  // tcgetattr, tcsetattr
#include <fcntl.h>    // open
#include <unistd.h>   // isatty, read, ttyname

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <prio.h>   // PR_Open, PR_Read, PR_Close, PR_GetSpecialFD
#include <prprf.h>  // PR_fprintf
#include <secport.h>  // PORT_Strdup, PORT_ZAlloc, PORT_Free

#include "signing_internal.h"
#include "regular_file.h"   // standard_input_reserved
#include "terminal_text.h"  // printable

namespace {

// Longer passphrases are refused with a message rather than cut short, which
// would only be refused by the token as a wrong password.
constexpr size_t MAX_PASSWORD_LENGTH = 1024;
constexpr int PASSWORD_FILE_BUFFER_SIZE = 4096;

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

void wipe_and_free(char* text) {
  if (text == nullptr) return;
  explicit_bzero(text, strlen(text));
  PORT_Free(text);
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

// The tokens of this run that can ask for a password: present, set up, and
// needing a login.
int protected_token_count() {
  PK11SlotList* list = PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_FALSE, nullptr);
  if (list == nullptr) return 0;
  int count = 0;
  for (PK11SlotListElement* element = list->head; element != nullptr; element = element->next) {
    PK11SlotInfo* slot = element->slot;
    if (PK11_IsPresent(slot) && PK11_NeedLogin(slot) && !PK11_NeedUserInit(slot)) ++count;
  }
  PK11_FreeSlotList(list);
  return count;
}

// The token's name for the prompt when more than one token may ask, so the
// user knows which password is wanted; nullptr when there is only the one.
const char* token_to_name(PK11SlotInfo* slot) {
  if (slot == nullptr || protected_token_count() < 2) return nullptr;
  const char* name = PK11_GetTokenName(slot);
  return name != nullptr && *name != '\0' ? name : nullptr;
}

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

void print_callback_message(const char* message) {
  PR_fprintf(PR_GetSpecialFD(PR_StandardError), "%s", message);
}

// ---- Passwords from a pipe or a file ----
// Nobody watches such input, so a wrong password there would be answered with
// the next line forever (from /dev/zero, literally forever). After this many
// refused passwords for one token, its look-ups get no password at all.

constexpr int MAX_UNATTENDED_ATTEMPTS = 3;

struct TokenRefusals {
  SECMODModuleID module;
  CK_SLOT_ID slot;
  int refused;
};
std::vector<TokenRefusals> token_refusals;

TokenRefusals& refusals_of(PK11SlotInfo* slot) {
  SECMODModuleID module = PK11_GetModuleID(slot);
  CK_SLOT_ID id = PK11_GetSlotID(slot);
  for (TokenRefusals& entry : token_refusals)
    if (entry.module == module && entry.slot == id) return entry;
  token_refusals.push_back(TokenRefusals{module, id, 0});
  return token_refusals.back();
}

// Counts one refused password for the token when one was just refused
// (retry), and tells whether the token has had all the attempts that
// unattended input gets. Typed passwords are not limited.
bool unattended_attempts_used_up(PK11SlotInfo* slot, bool retry) {
  if (isatty(password_input_fd())) return false;
  TokenRefusals& refusals = refusals_of(slot);
  if (retry) ++refusals.refused;
  return refusals.refused >= MAX_UNATTENDED_ATTEMPTS;
}

// The console read behind both the "ask" and the "external device" cases.
char* read_and_discard_console_line() {
  char* line = read_console_password();
  wipe_and_free(line);
  return PORT_Strdup("external");
}

}  // namespace

char* read_console_password(void) { return read_console_password_for(nullptr); }

char* read_console_password_for(const char* token_name) {
  char buffer[MAX_PASSWORD_LENGTH + 1];
  memset(buffer, 0, sizeof buffer);
  const int input = password_input_fd();
  if (input < 0) return nullptr;
  bool terminal = isatty(input) != 0;
  LineEnd end = LineEnd::ReadFailed;
  if (terminal) {
    // Echo goes off before the prompt appears, so nothing typed after it is shown.
    bool quiet = enter_quiet_mode(input);
    PromptStream prompt(input);
    if (token_name != nullptr) fprintf(prompt.stream(), "Enter Password or Pin for \"%s\":\n", token_name);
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
  char* password = end == LineEnd::Line ? PORT_Strdup(buffer) : nullptr;
  explicit_bzero(buffer, sizeof buffer);
  return password;
}

char* read_password_file(PK11SlotInfo* slot, const char* path) {
  if (path == nullptr) return nullptr;
  // One byte more than is ever read, so the last line is always terminated.
  char* text = static_cast<char*>(PORT_ZAlloc(PASSWORD_FILE_BUFFER_SIZE + 1));
  if (text == nullptr) return nullptr;
  PRFileDesc* file = PR_Open(path, PR_RDONLY, 0);
  if (file == nullptr) {
    fprintf(stderr, "No password file \"%s\" exists.\n", printable(stderr, path).c_str());
    PORT_Free(text);
    return nullptr;
  }
  int32_t got = PR_Read(file, text, PASSWORD_FILE_BUFFER_SIZE);
  PR_Close(file);
  if (got <= 0) {
    fprintf(stderr, "password file contains no data\n");
    // Without this the run goes on to "Could not find private key", which
    // does not say that the file was the cause.
    if (got == 0)
      fprintf(stderr, "ERROR: password file is empty: %s\n", printable(stderr, path).c_str());
    explicit_bzero(text, PASSWORD_FILE_BUFFER_SIZE + 1);
    PORT_Free(text);
    return nullptr;
  }
  const char* end = text + got;
  for (char* p = text; p < end; ++p)
    if (*p == '\r' || *p == '\n') *p = '\0';
  const char* token_name = nullptr;
  if (slot != nullptr) {
    token_name = PK11_GetTokenName(slot);
    if (token_name != nullptr && *token_name == '\0') token_name = nullptr;
  }
  char* password = PORT_Strdup(pick_password_line(text, end, token_name));
  explicit_bzero(text, PASSWORD_FILE_BUFFER_SIZE + 1);
  PORT_Free(text);
  return password;
}

void reset_password_source(PasswordSource* source, const char* password_file) {
  wipe_and_free(source->data);
  *source = PasswordSource{PASSWORD_ASK, nullptr};
  if (password_file != nullptr) *source = PasswordSource{PASSWORD_FILE, PORT_Strdup(password_file)};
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

char* token_password_callback(PK11SlotInfo* slot, PRBool retry, void* arg) {
  PasswordSource* source = static_cast<PasswordSource*>(arg);
  bool protected_path = PK11_ProtectedAuthenticationPath(slot) != PR_FALSE;
  bool ask = source == nullptr || source->kind == PASSWORD_ASK;
  if (retry) {
    if (!protected_path && ask && !unattended_attempts_used_up(slot, true))
      return read_console_password_for(token_to_name(slot));
    print_callback_message("Incorrect password/PIN entered.\n");
    if (!protected_path && source != nullptr && source->kind == PASSWORD_GIVEN) {
      const char* name = PK11_GetTokenName(slot);
      fprintf(stderr, "ERROR: the password from the password file was refused by \"%s\"\n",
              printable(stderr, name != nullptr ? name : "").c_str());
    }
    return nullptr;
  }
  if (protected_path) return read_and_discard_console_line();
  if (ask) {
    if (unattended_attempts_used_up(slot, false)) return nullptr;
    return read_console_password_for(token_to_name(slot));
  }
  switch (source->kind) {
    case PASSWORD_FILE: {
      char* password = read_password_file(slot, source->data);
      if (password == nullptr) return nullptr;
      // Later calls use the stored password without reading the file again.
      wipe_and_free(source->data);
      source->kind = PASSWORD_GIVEN;
      source->data = PORT_Strdup(password);
      return password;
    }
    case PASSWORD_GIVEN:
      return source->data == nullptr ? nullptr : PORT_Strdup(source->data);
    case PASSWORD_EXTERNAL: {
      char* line = read_console_password();
      wipe_and_free(line);
      return source->data == nullptr ? nullptr : PORT_Strdup(source->data);
    }
    default:
      print_callback_message("Password check failed:  No password found.\n");
      return nullptr;
  }
}
