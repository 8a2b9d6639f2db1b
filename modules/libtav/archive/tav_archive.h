// The archive module: an archive opened for reading and its index, archive
// information, creation, product information refresh and extraction.
//
// Procedures are declared in the order data flows through them. Every procedure
// returns an int: 0 for success, -1 for failure unless stated otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "tav_format.h"
#include "tav_resources.h"  // MallocPtr
#include "terminal_text.h"  // is_terminal, fput_entry_name, printable

// One index entry as a callback sees it. The name points into the archive's
// copy of the index and stays valid until the archive is disposed.
struct TavEntry {
  uint32_t offset;
  uint32_t length;
  uint32_t flags;
  char* name;  // NUL-terminated
};

struct ClaimedRanges;  // content ranges claimed during enumeration
struct TavReadState;  // recently read bytes, and whether a read failed

// An archive file opened for reading. Only the index is held in memory: the
// header, the signatures and the contents are read from the file by offset
// when an operation needs them. Owns everything it points to.
struct TavArchive {
  int fd;         // the open archive file
  uint64_t size;  // its length when it was opened
  TavReadState* reader;
  // The index entries, read once by the first enumeration, and where each
  // entry starts in them, in enumeration order (bucket by bucket, index order
  // within a bucket). No entry costs more than its 4-byte start.
  unsigned char* index;
  uint32_t* entry_starts;
  uint64_t entry_count;
  ClaimedRanges* ranges;
  int index_parsed;
};

// Called once per entry by tav_enum_items; a non-zero result stops the enumeration.
typedef int (*TavItemCallback)(TavArchive* archive, const TavEntry* entry, void* user);

// Channel name (at most 63 bytes) and product version (at most 31 bytes),
// borrowed from the command line for creation and refresh.
struct ProductInfo {
  char* channel_name;
  char* product_version;
};

// The same read back from an archive by read_product_info_block: heap copies
// that it owns.
struct ProductInfoCopy {
  MallocPtr<char> channel_name;
  MallocPtr<char> product_version;
};

// ---- Loading and enumeration ----

// 0 on success, 1 when the file cannot be opened or is not a regular file,
// else tav_load_buffer's code.
int tav_open(const char* path, TavArchive** out);
// tav_open on a regular file its caller has open already: the archive reads
// through a duplicate of fd (the same open file), which it owns; fd stays the
// caller's. Codes as tav_load_buffer's.
int tav_open_fd(int fd, TavArchive** out);
// What tav_open prints when the open itself fails with error:
// "ERROR: could not open file in tav_open()", then the path as perror prints it.
void tav_report_open_failure(const char* path, int error);
// 0 success, 1 read problem, 2 memory exhausted, 3 larger than TAV_MAX_SIZE.
// A regular file is read in place through its descriptor (the caller still
// closes the stream); any other stream is first copied into memory.
int tav_load_buffer(FILE* file, TavArchive** out);
// 0 every entry visited, -1 invalid index, 1 content collision, else the first
// non-zero callback result. Entries come in bucket order.
int tav_enum_items(TavArchive* archive, TavItemCallback callback, void* user);
void tav_dispose(TavArchive* archive);

// The owner of an open archive: tav_dispose when it goes out of scope.
struct TavArchiveDeleter {
  void operator()(TavArchive* archive) const { tav_dispose(archive); }
};
using TavArchivePtr = std::unique_ptr<TavArchive, TavArchiveDeleter>;

// tav_open and tav_load_buffer handing the archive to an owner.
inline int tav_open(const char* path, TavArchivePtr* out) {
  TavArchive* archive = nullptr;
  int result = tav_open(path, &archive);
  out->reset(archive);
  return result;
}
inline int tav_open_fd(int fd, TavArchivePtr* out) {
  TavArchive* archive = nullptr;
  int result = tav_open_fd(fd, &archive);
  out->reset(archive);
  return result;
}
inline int tav_load_buffer(FILE* file, TavArchivePtr* out) {
  TavArchive* archive = nullptr;
  int result = tav_load_buffer(file, &archive);
  out->reset(archive);
  return result;
}

// Bounds-checked cursor reads on an open archive, bounded by its size. When
// the file has become shorter than that size, or cannot be read, a read
// reports it once ("ERROR: ..."), marks the archive failed and fails:
// buf_read_exact returns -1, buf_read_upto returns 0 with the cursor at the
// end, so that a loop reading to the end stops.
int buf_read_exact(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n);
int buf_read_upto(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n);
int buf_skip(const TavArchive* archive, uint64_t* cursor, uint64_t n);

// 0 while every read succeeded and the file still has the length and
// modification time it had when it was opened; otherwise -1 after a report
// (once per archive).
int tav_check_unchanged(const TavArchive* archive);

// ---- Archive information ----

// Each output is optional (null when not wanted).
int get_tav_file_info(const char* path, int* has_signature_block, uint32_t* signature_count,
                      int* has_additional_blocks, uint32_t* additional_blocks_offset,
                      uint32_t* additional_block_count);
// get_tav_file_info for a file its caller has open already: the file is not
// opened again by name, so the answers describe the very file being read.
int get_tav_file_info_fd(int fd, int* has_signature_block, uint32_t* signature_count,
                         int* has_additional_blocks, uint32_t* additional_blocks_offset,
                         uint32_t* additional_block_count);
int read_product_info_block(const char* path, ProductInfoCopy* info);
// read_product_info_block for an archive its caller has open already.
int read_product_info_block_of(const TavArchive* archive, ProductInfoCopy* info);
// read_product_info_block for a file its caller has open already.
int read_product_info_block_fd(int fd, ProductInfoCopy* info);

// ---- Creation ----

// Each input is a regular file, or a directory that adds every regular file
// below it, in the bytewise order of the paths below it. Two names that
// extraction would write to the same path are refused before anything is
// copied.
int tav_build(const char* path, int file_count, char** files, const ProductInfo* info);

// A file of names to pack, read before the operands: one name per line, or
// NUL-separated names. Empty names are skipped; nothing else is interpreted.
struct TavFileList {
  const char* path;  // "-" for standard input
  bool null_separated;
};
// tav_build with the names of list (null for none) before the operands.
int tav_build_with_list(const char* path, const TavFileList* list, int file_count, char** files,
                        const ProductInfo* info);

// ---- Product information refresh ----

int renew_product_info_block(const char* path, const ProductInfo* info);

// ---- Extraction ----

int tav_unpack(const char* path);
// tav_unpack on an archive its caller has open (and may have read already,
// for verification); path names it in messages.
int tav_unpack_archive(TavArchive* archive, const char* path);
