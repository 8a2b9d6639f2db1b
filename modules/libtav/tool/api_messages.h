// The command line as a client of the C library (tav.h): a call collects its
// messages into an error object, and the tool passes them on afterwards to
// the run's own receiver, in the order they came, so that they reach standard
// error escaped and placed exactly as the internals' own messages do.
#pragma once

#include <memory>

#include "tav/tav.h"

struct CreateOptionsDeleter {
  void operator()(tav_create_options* options) const { tav_create_options_free(options); }
};
using CreateOptionsPtr = std::unique_ptr<tav_create_options, CreateOptionsDeleter>;

struct ArchiveDeleter {
  void operator()(tav_archive* archive) const { tav_archive_free(archive); }
};
using ArchivePtr = std::unique_ptr<tav_archive, ArchiveDeleter>;

struct ExtractOptionsDeleter {
  void operator()(tav_extract_options* options) const { tav_extract_options_free(options); }
};
using ExtractOptionsPtr = std::unique_ptr<tav_extract_options, ExtractOptionsDeleter>;

class ApiMessages {
 public:
  ApiMessages() : error_(tav_error_new()) {}
  ApiMessages(const ApiMessages&) = delete;
  ApiMessages& operator=(const ApiMessages&) = delete;
  ~ApiMessages() { tav_error_free(error_); }

  // The error object to hand to the call (null when none could be made).
  tav_error* error() const { return error_; }
  // Passes on the messages of the call that returned result and returns its
  // status for the run: 0, or -1.
  int pass_on(int result);
  // pass_on for a call that reads an archive's contents: a failure because
  // two entries' contents collide gives 1, as the internals' extraction does.
  int pass_on_reading(int result);

 private:
  tav_error* error_;
};
