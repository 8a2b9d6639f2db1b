// The archive module: the in-memory archive and its index, archive information,
// creation, product information refresh and extraction.
//
// Procedures are declared in the order data flows through them. Every procedure
// returns an int: 0 for success, -1 for failure unless stated otherwise.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tav_format.h"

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

// Channel name (at most 63 bytes) and product version (at most 31 bytes).
// Borrowed from the command line for creation and refresh; heap copies owned by
// the caller when filled by read_product_info_block (release with free()).
struct ProductInfo {
  char* channel_name;
  char* product_version;
};

// ---- Loading and enumeration ----

// 0 on success, 1 when the file cannot be opened, else tav_load_buffer's code.
int tav_open(const char* path, TavArchive** out);
// 0 success, 1 read problem, 2 memory exhausted, 3 larger than TAV_MAX_SIZE.
// A regular file is read in place through its descriptor (the caller still
// closes the stream); any other stream is first copied into memory.
int tav_load_buffer(FILE* file, TavArchive** out);
// 0 every entry visited, -1 invalid index, 1 content collision, else the first
// non-zero callback result. Entries come in bucket order.
int tav_enum_items(TavArchive* archive, TavItemCallback callback, void* user);
void tav_dispose(TavArchive* archive);

// CityHash64 (release 1.0.3) of the bytes; name_bucket keeps its low 8 bits.
uint64_t city_hash64(const char* bytes, size_t length);
unsigned name_bucket(const char* name);

// Bounds-checked cursor reads on an open archive, bounded by its size. When
// the file has become shorter than that size, or cannot be read, a read
// reports it once ("ERROR: ..."), marks the archive failed and fails:
// buf_read_exact returns -1, buf_read_upto returns 0 with the cursor at the
// end, so that a loop reading to the end stops.
int buf_read_exact(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n);
int buf_read_upto(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n);
int buf_skip(const TavArchive* archive, uint64_t* cursor, uint64_t n);

// Reads n bytes at offset, which the caller has checked lie within the
// archive's size. 0, or -1 after the report described above.
int tav_read_at(const TavArchive* archive, void* dest, uint64_t offset, uint64_t n);
// Copies n bytes from offset into the file open as out_fd, at its current
// position, through the kernel where it can. 0, or -1: a read failure is
// reported as above; a write failure is left to the caller (errno set).
int tav_copy_to_fd(const TavArchive* archive, uint64_t offset, uint64_t n, int out_fd);
// Reports the archive failed, with "ERROR: TAV file changed while it was read",
// unless a failure was reported already.
void tav_mark_changed(const TavArchive* archive);
// 0 while every read succeeded and the file still has the length, modification
// time and status change time it had when it was opened; otherwise -1 after a
// report (once per archive).
int tav_check_unchanged(const TavArchive* archive);
// True once a failure of this archive has been reported.
bool tav_failure_reported(const TavArchive* archive);

// ---- Entry names in messages and listings ----

// True when stream is a terminal, where entry names are printed escaped.
bool is_terminal(FILE* stream);
// Writes name to stream. With escape set, bytes below 0x20 and 0x7f are
// written as \ooo octal escapes and a backslash as \\; otherwise the bytes go
// out unchanged.
void fput_entry_name(const char* name, FILE* stream, bool escape);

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
int scan_file_info(const TavArchive* archive, uint64_t* cursor, int* has_signature_block,
                   uint32_t* signature_count, int* has_additional_blocks,
                   uint32_t* additional_blocks_offset, uint32_t* additional_block_count);
int read_product_info_block(const char* path, ProductInfo* info);

// ---- Creation ----

// The index entries of an archive being built, already in their on-disk form.
struct TavIndexBuilder {
  unsigned char* data;
  uint32_t used;
  uint32_t allocated;
  uint32_t next_offset;  // where the next content begins
  int output_failed;     // a write to the archive failed (errno tells why)
};

int tav_build(const char* path, int file_count, char** files, const ProductInfo* info);
int tav_concat_file(FILE* out, TavIndexBuilder* builder, const char* path);
int emit_product_info_block(FILE* out, TavIndexBuilder* builder, const ProductInfo* info);

// ---- Product information refresh ----

int renew_product_info_block(const char* path, const ProductInfo* info);

// ---- Extraction ----

int tav_unpack(const char* path);
int tav_test_callback(TavArchive* archive, const TavEntry* entry, void* user);
void make_parent_dirs(char* path);
