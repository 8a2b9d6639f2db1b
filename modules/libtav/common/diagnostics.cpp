// The per-thread message receivers: see diagnostics.h.
#include "diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// The innermost live scope of this thread; each thread starts with none, so its reports are
// dropped until it installs one.
thread_local DiagnosticsScope* current_scope = nullptr;
}  // namespace

DiagnosticsScope::DiagnosticsScope(Diagnostics& into) : into_(&into), previous_(current_scope) {
  current_scope = this;
}

DiagnosticsScope::DiagnosticsScope(Receiver receiver, void* context)
    : receiver_(receiver), context_(context), previous_(current_scope) {
  current_scope = this;
}

// Restores the receiver that was current when this scope began, so scopes must end in reverse
// order of creation.
DiagnosticsScope::~DiagnosticsScope() { current_scope = previous_; }

void report_message(std::string message) {
  int saved_errno = errno;
  DiagnosticsScope* scope = current_scope;
  if (scope != nullptr) {
    if (scope->into_ != nullptr) {
      scope->into_->messages.push_back(std::move(message));
    } else {
      scope->receiver_(message, scope->context_);
    }
  }
  errno = saved_errno;
}

void report_error(const char* format, ...) {
  int saved_errno = errno;
  va_list arguments;
  va_start(arguments, format);
  va_list measuring;
  va_copy(measuring, arguments);
  // The copy is measured because vsnprintf consumes a va_list; "%s: %s" with "a" and "b" gives 4,
  // and size()+1 lets the terminator land in the string's own null slot.
  int length = vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string message;
  // An empty result or a format error still reports an empty message.
  if (length > 0) {
    message.resize(static_cast<size_t>(length));
    vsnprintf(message.data(), message.size() + 1, format, arguments);
  }
  va_end(arguments);
  errno = saved_errno;
  report_message(std::move(message));
}

void report_system_error(const char* path, int error) {
  if (path != nullptr && path[0] != '\0')
    report_error("%s: %s", path, strerror(error));
  else
    report_message(strerror(error));
}
