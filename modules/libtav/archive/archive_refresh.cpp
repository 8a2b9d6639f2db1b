// Product information refresh: rewrites the 104 bytes of an unsigned
// archive's product information block in place. No offset, size field or
// index entry changes, and no other byte of the file is written.
//
// The archive is opened once, for reading and writing, and both the checks
// and the rewrite go through that open file: the block rewritten is the one
// that was checked, in the file that was checked.
#include <fcntl.h>     // O_RDWR
#include <sys/stat.h>  // fstat
#include <unistd.h>    // close

#include <cerrno>
#include <cstdio>

#include "archive_internal.h"
#include "diagnostics.h"   // report_error, report_message
#include "regular_file.h"  // open_regular_file
#include "tav_layout.h"
#include "output_guard.h"

namespace {

// A block that is not exactly as creation writes it would be overrun by the
// new block, or keep stale bytes after it; neither may happen to the file.
int check_block_fits(FILE* file, off_t block_start, uint32_t block_size) {
  if (block_size != PRODUCT_INFO_BLOCK_SIZE) {
    report_error("ERROR: Product Information Block is %u bytes long, not %u; refusing to rewrite it",
                 block_size, PRODUCT_INFO_BLOCK_SIZE);
    return -1;
  }
  struct stat status;
  if (fstat(fileno(file), &status) != 0 ||
      block_start + static_cast<off_t>(PRODUCT_INFO_BLOCK_SIZE) > status.st_size) {
    report_message("ERROR: Product Information Block runs past the end of the file");
    return -1;
  }
  return 0;
}

int rewrite_block(FilePtr& file, off_t block_start, const ProductInfo* info) {
  if (fseeko(file.get(), block_start, SEEK_SET) != 0) {
    report_message("Could not seek back to Product Information Block");
    return -1;
  }
  // close_output also reports a failed flush, which is where a full disk shows.
  if (emit_product_info_block(file.get(), nullptr, info) != 0 || close_output(file) != 0) {
    report_message("Could not concat Product Information Block");
    return -1;
  }
  return 0;
}

// Reports an archive that could not be opened for update. A file that
// cannot be written (a read-only file or file system) is the target that
// cannot be opened; any other failure means it cannot be read either.
int report_open_failure(const char* path, int error) {
  if (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY) {
    report_error("ERROR: could not open target file: %s", path);
    return -1;
  }
  tav_report_open_failure(path, error);
  report_message("ERROR: could not read file in get_tav_file_info()");
  report_message("ERROR: Could not obtain TAV information.");
  return -1;
}

}  // namespace

int renew_product_info_block(const char* path, const ProductInfo* info) {
  int fd = open_regular_file(path, O_RDWR);
  if (fd == NOT_A_REGULAR_FILE) return -1;
  if (fd < 0) return report_open_failure(path, errno);
  UniqueFd owner(fd);
  FilePtr file(fdopen(fd, "r+b"));
  if (!file) {
    report_error("ERROR: could not open target file: %s", path);
    return -1;
  }
  owner.release();  // the stream owns it now
  int has_signature_block = 0;
  uint32_t signature_count = 0;
  int has_additional_blocks = 0;
  uint32_t additional_blocks_offset = 0;
  uint32_t additional_block_count = 0;
  if (get_tav_file_info(fd, &has_signature_block, &signature_count, &has_additional_blocks,
                        &additional_blocks_offset, &additional_block_count) != 0) {
    report_message("ERROR: Could not obtain TAV information.");
    return -1;
  }
  if (has_signature_block == 1 && signature_count != 0) {
    report_message("ERROR: Cannot refresh a signed TAV");
    return -1;
  }
  // An old-format archive has no additional blocks: its content bytes would
  // be taken for block headers and overwritten.
  if (has_signature_block == 0) {
    report_message("ERROR: Cannot refresh an old-format TAV: it has no product information");
    return -1;
  }
  if (has_additional_blocks == 0) {
    report_message("ERROR: Could not refresh because block does not exist");
    return -1;
  }

  struct stat status;
  if (fstat(fileno(file.get()), &status) != 0) {
    report_message("ERROR: could not seek to additional blocks");
    return -1;
  }
  TavBlockSearch search;
  tav_find_block(fileno(file.get()), static_cast<uint64_t>(status.st_size), additional_blocks_offset,
                 additional_block_count, PRODUCT_INFO_BLOCK_ID, &search);
  switch (search.outcome) {
    case TavBlockSearch::FOUND: {
      off_t block_start = static_cast<off_t>(search.block_offset);
      if (check_block_fits(file.get(), block_start, search.block_size) != 0) return -1;
      return rewrite_block(file, block_start, info);
    }
    // A block cannot be shorter than its own size and ID fields. Taking such a
    // size would re-read the same bytes once per counted block: with a hostile
    // count of 2^32 - 1 the walk would run for many minutes.
    case TavBlockSearch::BLOCK_SHORT:
      report_error("ERROR: Additional block is %u bytes long, shorter than its header",
                   search.block_size);
      return -1;
    case TavBlockSearch::HEADER_CUT:
      report_error(
              "ERROR: Additional block at offset %llu is cut short: the file ends before its "
              "size and ID",
              static_cast<unsigned long long>(search.block_offset));
      return -1;
    case TavBlockSearch::READ_FAILED:  // reported by the walk
      return -1;
    case TavBlockSearch::NOT_FOUND:
      break;
  }
  report_message("ERROR: Could not refresh because block does not exist");
  return -1;
}
