// Passing the C library's messages on to the command line's receiver.
#include "api_messages.h"

#include "diagnostics.h"  // report_message

int ApiMessages::pass_on(int result) {
  if (error_ == nullptr) {
    // Without an error object the call's messages are lost: say why it failed.
    if (result != TAV_OK) report_message("ERROR: out of memory");
    return result == TAV_OK ? 0 : -1;
  }
  for (uint64_t i = 0; i < tav_error_count(error_); ++i)
    report_message(tav_error_message(error_, i));
  tav_error_clear(error_);
  return result == TAV_OK ? 0 : -1;
}

int ApiMessages::pass_on_reading(int result) {
  const bool collided = result != TAV_OK && tav_error_kind(error_) == TAV_ERROR_COLLISION;
  const int status = pass_on(result);
  return collided ? 1 : status;
}
