// The frame the stream writers share: the source they read, the refusal of an
// output that is one of their inputs, the guarded output, and the commit that
// puts it in place only when the source stayed as it was opened.
#include <sys/stat.h>  // fstat

#include "private_copy.h"  // make_private_copy
#include "regular_file.h"  // open_regular_stream
#include "diagnostics.h"
#include "signing_internal.h"
#include "tav_archive.h"    // tav_archive_file_size
#include "tav_format.h"     // TAV_MAX_SIZE
#include "tav_layout.h"

int StreamWriter::open_source(const char* source_path) {
  source_path_ = source_path;
  bool refused = false;  // not a regular file: reported
  source_.reset(open_regular_stream(source_path, &refused));
  if (source_ == nullptr || take_source_stamp(source_.get(), &stamp_) != 0) {
    if (!refused)
      report_error("ERROR: could not open source file: %s",
                   source_path);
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
    report_error("ERROR: could not open source file: %s", source_path_);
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
    report_message("ERROR: source and target are the same file");
    return -1;
  }
  target_.reset(open_output(target_path, "wb", guard_, needs_seek));
  if (target_ == nullptr) return report_output_open_failure(open_failure, target_path);
  return 0;
}

int read_source_layout(int fd, uint32_t walk_limit, SourceLayout* layout) {
  // Refused as the archive information refuses it: the format is told the
  // same way.
  uint64_t size = 0;
  if (tav_archive_file_size(fd, &size) != 0) return -1;
  // The format is told from the first 8 entries at most: in the old format
  // the bytes at 16 are contents, and walking them as signature entries up to
  // the "count" they make could read the whole file. Only a new-format
  // archive with more entries is walked further, when the operation wants
  // them all.
  TavLayout& found = layout->found;
  uint32_t first_limit = walk_limit < TAV_MAX_SIGNATURES ? walk_limit : TAV_MAX_SIGNATURES;
  tav_read_layout(fd, size, first_limit, &found);
  if (found.read_failed || !found.has_first_content_offset) return -1;
  layout->new_format = found.first_content_offset != TAV_OLD_FORMAT_CONTENT_POS;
  if (layout->new_format && walk_limit > first_limit && found.signatures_walked == first_limit &&
      found.signature_count > first_limit) {
    tav_read_layout(fd, size, walk_limit, &found);  // a failed read shows in found
  }
  return 0;
}

int StreamWriter::read_layout(uint32_t walk_limit, SourceLayout* layout) {
  if (read_source_layout(fileno(source_.get()), walk_limit, layout) != 0) {
    report_message("ERROR: could not determine if TAV is old or new.");
    return -1;
  }
  return 0;
}

int StreamWriter::commit() {
  if (check_source_unchanged(source_.get(), stamp_) != 0) return -1;
  return commit_output(target_, guard_, target_path_);
}
