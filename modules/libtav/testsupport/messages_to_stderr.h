// For tests that capture standard error around library code whose messages
// are partly reported (diagnostics.h) and partly still printed: while it
// lives, each reported message is written to standard error as the command
// line writes it (the message and a line end; no terminal escaping, as a
// captured stream is no terminal), so both kinds come out in their order.
#pragma once

#include <cstdio>
#include <string>

#include "diagnostics.h"

namespace tavtest {

class MessagesToStderr {
 public:
  MessagesToStderr() : scope_(print, nullptr) {}

 private:
  static void print(const std::string& message, void*) { fprintf(stderr, "%s\n", message.c_str()); }
  DiagnosticsScope scope_;
};

}  // namespace tavtest
