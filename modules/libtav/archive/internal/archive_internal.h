// The archive module's internals: the name hash, reads by offset on an open
// archive, the header scan, the pieces of creation and the per-entry
// extraction step. Seen by the module, its tests and the fuzz targets only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "claimed_ranges.h"
#include "tav_archive.h"

// CityHash64 (release 1.0.3) of the bytes; name_bucket keeps its low 8 bits.
uint64_t city_hash64(const char* bytes, size_t length);
unsigned name_bucket(const char* name, size_t length);

// ---- The parsed index of an open archive ----

// The index entries, read once by the first enumeration, and where each entry
// starts in them, in enumeration order (bucket by bucket, index order within
// a bucket): no entry costs more than its 4-byte start. With them the content
// ranges the enumerations claim.
struct TavIndex {
  std::vector<unsigned char> bytes;
  std::vector<uint32_t> entry_starts;
  ClaimedRanges ranges;
};

// ---- Reads by offset on an open archive ----
// A read that fails is reported once, as the cursor reads in tav_archive.h
// report it, and marks the archive failed.

// Reads n bytes at offset, which the caller has checked lie within the
// archive's size (-1 without a report when they do not). 0, or -1 after that
// report.
int tav_read_at(const TavArchive* archive, void* dest, uint64_t offset, uint64_t n);
// Copies n bytes from offset, which lie within the archive's size, into the
// file open as out_fd, at its current position (copy_file_bytes). 0, or -1:
// a read failure is reported as above; a write failure is left to the caller
// (errno set).
int tav_copy_to_fd(const TavArchive* archive, uint64_t offset, uint64_t n, int out_fd);
// True once a failure of this archive has been reported.
bool tav_failure_reported(const TavArchive* archive);
// A failed read of the archive that a worker thread keeps for the thread that
// reports it: got is what the read brought (-1 an error, else the file was
// cut short).
struct TavReadFailure {
  bool happened = false;
  int64_t got = 0;
};
// tav_copy_to_fd for a worker thread: a read failure is kept in *failure,
// not reported. The archive's own reads are left alone, so workers may copy
// side by side.
int tav_copy_to_fd_unreported(const TavArchive* archive, uint64_t offset, uint64_t n, int out_fd,
                              TavReadFailure* failure);
// Reports a failure kept by tav_copy_to_fd_unreported as tav_copy_to_fd
// would have, and marks the archive failed.
void tav_report_read_failure(const TavArchive* archive, const TavReadFailure& failure);
// The content-range rule over the archive's index (tav_check_content_ranges):
// 0 when it holds, 1 when an entry lies outside the content area (reported
// the first time; the archive stays refused), -1 when a read failed (reported,
// and the archive marked failed). Every parse of the index asks it first.
int tav_check_content(const TavArchive* archive);

// The header scan of get_tav_file_info on an archive already open, from the
// cursor; each output is optional.
int scan_file_info(const TavArchive* archive, uint64_t* cursor, int* has_signature_block,
                   uint32_t* signature_count, int* has_additional_blocks,
                   uint32_t* additional_blocks_offset, uint32_t* additional_block_count);

// ---- Entry names ----
// Extraction places a name below the working directory; creation stores only
// names that extraction will place.

// The longest name, without its NUL: the longest path the system accepts. A
// longer one could only be made as thousands of nested folders, one per "a/".
inline constexpr size_t MAX_ENTRY_NAME_LENGTH = 4095;

// Why a name cannot be placed below the working directory, if it cannot.
enum class EntryNameFault {
  None,
  Empty,
  Absolute,         // begins with "/"
  ParentComponent,  // has a ".." component
  TooLong,          // longer than MAX_ENTRY_NAME_LENGTH
};

EntryNameFault entry_name_fault(const char* name);
// True when entry_name_fault finds a fault.
bool is_unsafe_name(const char* name);

// Extraction places a name by its components, with the empty ones and "."
// ones dropped: "a", "./a", "a//b/" and "a/b/" land as "a" and "a/b". True
// for a component (length bytes, between two "/") that is dropped.
bool is_dropped_component(const char* component, size_t length);
// True when name is already in that form.
bool is_placed_as_is(const char* name);
// Writes where extraction places name to placed, with its NUL; returns the
// bytes written. placed has room for strlen(name) + 1 bytes.
size_t write_placed(const char* name, char* placed);
// The same into a string (without the NUL), whose storage is reused.
void placed_name(const char* name, std::string* placed);

// ---- Creation ----

// The state of an archive being built: the index entries, already in their
// on-disk form (the capacity grows in whole BLOCK_SIZE steps), and where the
// next content begins. tav_build's per-file step fills in each entry and
// copies its content.
struct TavIndexBuilder {
  std::vector<unsigned char> data;
  uint32_t next_offset = TAV_CREATED_HEADER_SIZE;
  bool output_failed = false;  // a write to the archive failed (errno tells why)
};

// Writes a product information block at out's position and, with a builder,
// moves its next_offset past the block. Fails without a message, writing
// nothing, when info is missing or its channel name or version is too long
// for the block. 0 when the whole block was written, else -1.
int emit_product_info_block(FILE* out, TavIndexBuilder* builder, const ProductInfo* info);

// ---- Extraction ----

// tav_unpack's per-entry step: extracts one entry below the working directory.
// The user value is tav_unpack's cache of open folders, or null for none.
int tav_test_callback(TavArchive* archive, const TavEntry* entry, void* cache);

// ---- Staging for the one-pass stage (verified_stage.cpp) ----

// A new staging folder, as tav_stage_archive makes it, for the entries that
// chosen (null for all) chooses. 0, or -1 with errno; nothing printed.
int tav_staging_begin(TavStagingPtr* out, const TavSelection* chosen);
// Checks the destination of the entry named name as tav_stage_archive does and
// records it, in the order entries are placed, under a file name in the
// staging folder (*staged_name), without creating that file. 1 recorded, 0 not
// chosen, -1 when the staging refuses it (an unsafe name, or errno from the
// destination check); nothing printed.
int tav_staging_plan(TavStaging* staging, const char* name, std::string* staged_name);
// The staging folder's descriptor.
int tav_staging_folder(const TavStaging* staging);
