// The frame the stream writers share: the source they read, the refusal of an
// output that is one of their inputs, the guarded output, and the commit that
// puts it in place only when the source stayed as it was opened.
#include <sys/stat.h>  // fstat

#include "private_copy.h"  // make_private_copy
#include "regular_file.h"  // open_regular_stream
#include "signing_internal.h"
#include "tav_archive.h"    // get_tav_file_info
#include "terminal_text.h"  // printable

int StreamWriter::open_source(const char* source_path) {
  source_path_ = source_path;
  bool refused = false;  // not a regular file: reported
  source_.reset(open_regular_stream(source_path, &refused));
  if (source_ == nullptr || take_source_stamp(source_.get(), &stamp_) != 0) {
    if (!refused)
      fprintf(stderr, "ERROR: could not open source file: %s\n",
              printable(stderr, source_path).c_str());
    return -1;
  }
  return 0;
}

int StreamWriter::use_private_copy() {
  // A source larger than an archive may be is left as it is: every reader
  // refuses it before anything is written.
  struct stat status;
  if (fstat(fileno(source_.get()), &status) != 0 ||
      static_cast<uint64_t>(status.st_size) > TAV_MAX_SIZE)
    return 0;
  int copy = make_private_copy(fileno(source_.get()), source_path_, TAV_MAX_SIZE);
  if (copy < 0) return -1;
  FilePtr stream(stream_owning(UniqueFd(copy), "rb"));
  if (stream == nullptr) {
    fprintf(stderr, "ERROR: could not open source file: %s\n",
            printable(stderr, source_path_).c_str());
    return -1;
  }
  source_ = std::move(stream);
  return take_source_stamp(source_.get(), &stamp_);
}

int StreamWriter::open_target(const char* target_path, const char* open_failure,
                              bool needs_seek, const char* other_input) {
  target_path_ = target_path;
  // An output written over one of its inputs would replace what it reads.
  if (same_file(source_path_, target_path) ||
      (other_input != nullptr && same_file(other_input, target_path))) {
    fputs("ERROR: source and target are the same file\n", stderr);
    return -1;
  }
  target_.reset(open_output(target_path, "wb", guard_, needs_seek));
  if (target_ == nullptr) return report_output_open_failure(open_failure, target_path);
  return 0;
}

int StreamWriter::read_format(bool* new_format) {
  int has_signature_block = 0;
  if (get_tav_file_info(fileno(source_.get()), &has_signature_block, nullptr, nullptr,
                        nullptr, nullptr) != 0) {
    fputs("ERROR: could not determine if TAV is old or new.\n", stderr);
    return -1;
  }
  *new_format = has_signature_block != 0;
  return 0;
}

int StreamWriter::commit() {
  if (check_source_unchanged(source_.get(), stamp_) != 0) return -1;
  return commit_output(target_, guard_, target_path_);
}
