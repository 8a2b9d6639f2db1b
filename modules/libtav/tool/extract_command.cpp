// -x without verification, with chosen entries or to standard output.
#include <unistd.h>  // STDOUT_FILENO

#include <cstdio>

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
