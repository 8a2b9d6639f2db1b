// The archive module's information steps by path, as tests call them: the
// tool itself only asks them of a file it holds open (the overloads taking a
// descriptor or an open archive), so that the answers describe the file it
// reads.
// Each opens the path with tav_open, and names itself (reported) when that
// fails.
#pragma once

#include <cstring>

#include "archive_internal.h"  // name_bucket, scan_file_info
#include "diagnostics.h"       // report_message
#include "tav_archive.h"

// Each output is optional (null when not wanted).
inline int get_tav_file_info(const char* path, int* has_signature_block,
                             uint32_t* signature_count, int* has_additional_blocks,
                             uint32_t* additional_blocks_offset,
                             uint32_t* additional_block_count) {
  TavArchivePtr archive;
  if (tav_open(path, &archive) != 0) {
    report_message("ERROR: could not read file in get_tav_file_info()");
    return -1;
  }
  uint64_t cursor = 0;
  return scan_file_info(archive.get(), &cursor, has_signature_block, signature_count,
                        has_additional_blocks, additional_blocks_offset, additional_block_count);
}

inline int read_product_info_block(const char* path, ProductInfoCopy* info) {
  TavArchivePtr archive;
  if (tav_open(path, &archive) != 0) {
    report_message("ERROR: could not open file in read_product_info_block()");
    return -1;
  }
  return read_product_info_block(archive.get(), info);
}

// The bucket of a NUL-terminated name.
inline unsigned name_bucket(const char* name) { return name_bucket(name, strlen(name)); }
