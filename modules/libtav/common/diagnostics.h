// Messages travel up from the library as text, never printed by it: each
// report goes to the receiver the calling thread has installed, in the order
// the messages are made (an inner failure first, then what it made fail).
// The command line installs a receiver that prints each message as it comes,
// escaped for a terminal; a library client collects them into its error
// object. Messages are raw: names and paths in them are the bytes given.
#pragma once

#include <string>
#include <vector>

// One line per message, without its line end.
struct Diagnostics {
  std::vector<std::string> messages;
};

// Hands one message to the calling thread's receiver; with none installed it
// is dropped, so a thread that works for a caller (a worker) installs one.
// errno is kept.
void report_message(std::string message);
// The same, made by a printf format.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<path>: <reason>", as perror gives it ("<reason>" alone for an empty path).
void report_system_error(const char* path, int error);

// While it lives, the messages of the calling thread go to its receiver: a
// Diagnostics they are appended to, or a function called with each. The
// receiver before it comes back when it ends, so scopes nest.
class DiagnosticsScope {
 public:
  using Receiver = void (*)(const std::string& message, void* context);
  explicit DiagnosticsScope(Diagnostics& into);
  DiagnosticsScope(Receiver receiver, void* context);
  DiagnosticsScope(const DiagnosticsScope&) = delete;
  DiagnosticsScope& operator=(const DiagnosticsScope&) = delete;
  ~DiagnosticsScope();

 private:
  Diagnostics* into_ = nullptr;
  Receiver receiver_ = nullptr;
  void* context_ = nullptr;
  DiagnosticsScope* previous_ = nullptr;
  friend void report_message(std::string message);
};
