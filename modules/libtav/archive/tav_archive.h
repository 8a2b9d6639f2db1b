// The archive module: the in-memory archive and its index, archive information,
// creation, product information refresh and extraction.
//
// Procedures are declared in the order data flows through them. Every procedure
// returns an int: 0 for success, -1 for failure unless stated otherwise.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tav_format.h"

// One index entry. The record and its name share one allocation.
struct TavEntry {
  TavEntry* next;  // next entry of the same bucket, in index order
  uint32_t offset;
  uint32_t length;
  uint32_t flags;
  char* name;  // NUL-terminated, stored right after the record
};

struct ClaimedRanges;  // content ranges claimed during enumeration

// A whole archive file held in memory. Owns everything it points to.
struct TavArchive {
  unsigned char* buffer;  // the file's bytes
  uint64_t size;          // bytes actually read into buffer
  TavEntry* buckets[TAV_BUCKET_COUNT];
  TavEntry* bucket_tails[TAV_BUCKET_COUNT];  // for appending in index order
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
int tav_load_buffer(FILE* file, TavArchive** out);
// 0 every entry visited, -1 invalid index, 1 content collision, else the first
// non-zero callback result. Entries come in bucket order.
int tav_enum_items(TavArchive* archive, TavItemCallback callback, void* user);
void tav_dispose(TavArchive* archive);

// CityHash64 (release 1.0.3) of the bytes; name_bucket keeps its low 8 bits.
uint64_t city_hash64(const char* bytes, size_t length);
unsigned name_bucket(const char* name);

// Bounds-checked cursor reads on a loaded archive.
int buf_read_exact(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n);
int buf_read_upto(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n);
int buf_skip(const TavArchive* archive, uint64_t* cursor, uint64_t n);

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
