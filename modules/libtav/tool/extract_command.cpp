// -x without verification, with chosen entries or to standard output.
#include <fcntl.h>   // AT_FDCWD
#include <unistd.h>  // STDOUT_FILENO

#include <cstdio>

#include "api_messages.h"  // ApiMessages, tav.h
#include "tool.h"

int write_contents_to_stdout(TavArchive* archive, const char* path, const TavSelection* chosen) {
  // The contents go to the descriptor: what the stream holds goes first.
  if (!standard_output_written()) {
    report_output_failure("ERROR: could not write to standard output\n");
    return -1;
  }
  const TavSelection all;
  return tav_write_contents(archive, path, chosen != nullptr ? *chosen : all, STDOUT_FILENO);
}

int run_extract_command(const char* path, const TavSelection* chosen, bool to_stdout,
                        unsigned jobs) {
  // The contents go to standard output in index order, so by one thread.
  if (!to_stdout) return tav_unpack(path, chosen, jobs);
  TavArchivePtr archive;
  if (tav_open(path, &archive) != 0) return -1;
  if (chosen != nullptr && chosen->check_found(archive.get(), path) != 0) return -1;
  return write_contents_to_stdout(archive.get(), path, chosen);
}

int extract_through_library(const char* path, char* const* names, int count, unsigned jobs) {
  ApiMessages messages;
  ExtractOptionsPtr options(tav_extract_options_new());
  if (options == nullptr) return messages.pass_on(TAV_FAILED);
  if (tav_extract_options_set_jobs(options.get(), jobs, messages.error()) != TAV_OK)
    return messages.pass_on(TAV_FAILED);
  tav_archive* opened = nullptr;
  if (tav_archive_open(path, nullptr, &opened, messages.error()) != TAV_OK)
    return messages.pass_on(TAV_FAILED);
  ArchivePtr archive(opened);
  // Into the working folder itself, holding no descriptor of it: an
  // extraction under a low descriptor limit keeps the room it always had.
  return messages.pass_on_reading(tav_archive_extract_unverified_with_options(
      archive.get(), AT_FDCWD, names, static_cast<uint64_t>(count), options.get(),
      messages.error()));
}
