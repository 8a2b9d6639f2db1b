// What the shared library does when a host program loads it: from then on
// the internals never change the host's signal handlers, and each call holds
// SIGPIPE and SIGXFSZ off its thread instead (tav_api.cpp).
#include "output_guard.h"  // keep_signal_handlers

namespace {

// Set once, when the library is loaded, before any call can reach the
// internals.
__attribute__((constructor)) void keep_host_signal_handlers() { keep_signal_handlers(); }

}  // namespace
