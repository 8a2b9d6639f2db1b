// The archive module: an archive opened for reading and its index, archive
// information, creation, product information refresh and extraction.
//
// Procedures are declared in the order data flows through them. Every procedure
// returns an int: 0 for success, -1 for failure unless stated otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tav_format.h"
#include "owners.h"  // UniqueFd, MallocPtr
#include "tav_layout.h"  // TavLayout: what an open archive's layout reader found

// One index entry as a callback sees it. The name points into the archive's
// copy of the index and stays valid until the archive is disposed.
struct TavEntry {
  uint32_t offset;
  uint32_t length;
  uint32_t flags;
  char* name;  // NUL-terminated
};

class ReadWindow;  // reads by offset through a window, see internal/tav_io.h
struct TavIndex;  // the parsed index, see internal/archive_internal.h
struct TavReadFailure;  // a read failure a worker keeps, see internal/archive_internal.h

class TavArchive;
// Called once per entry by tav_enum_items; a non-zero result stops the enumeration.
typedef int (*TavItemCallback)(TavArchive* archive, const TavEntry* entry, void* user);

// Releases an archive (nothing for null).
void tav_dispose(TavArchive* archive);
// The owner of an open archive: tav_dispose when it goes out of scope.
struct TavArchiveDeleter {
  void operator()(TavArchive* archive) const { tav_dispose(archive); }
};
using TavArchivePtr = std::unique_ptr<TavArchive, TavArchiveDeleter>;

// An archive file opened for reading. Only the index is held in memory, once
// the first enumeration has parsed it: the header, the signatures and the
// contents are read from the file by offset when an operation needs them.
// Made by tav_load_buffer; the destructor closes the file and releases
// everything else.
class TavArchive {
 public:
  ~TavArchive();
  TavArchive(const TavArchive&) = delete;
  TavArchive& operator=(const TavArchive&) = delete;

  // The archive's own open file, and its length when it was opened.
  int fd() const { return fd_.get(); }
  uint64_t size() const { return size_; }
  // Whether an enumeration has parsed the index.
  bool index_parsed() const { return index_ != nullptr; }

 private:
  // Opens a descriptor of its own on the file open as fd (-1 when that fails).
  explicit TavArchive(int fd);

  friend int tav_parse_index(TavArchive* archive);
  friend int tav_check_content(const TavArchive* archive);
  friend const TavLayout& tav_archive_layout(const TavArchive* archive);
  friend int tav_load_buffer(int fd, TavArchivePtr* out);
  friend int tav_enum_items(TavArchive* archive, TavItemCallback callback, void* user);
  friend int tav_check_index(TavArchive* archive);
// Visits every entry in index order (the order the entries are stored in),
// claiming nothing: a look at the entries that leaves the enumeration and its
// collision checks to come as they would without it. Parses the index when no
// enumeration has yet. 0 every entry visited, -1 invalid index, else the
// first non-zero callback result.
int tav_walk_index(TavArchive* archive, TavItemCallback callback, void* user);
  friend int tav_walk_index(TavArchive* archive, TavItemCallback callback, void* user);
  friend int tav_read_at(const TavArchive* archive, void* dest, uint64_t offset, uint64_t n);
  friend int tav_copy_to_fd(const TavArchive* archive, uint64_t offset, uint64_t n, int out_fd);
  friend bool tav_failure_reported(const TavArchive* archive);
  friend void tav_report_read_failure(const TavArchive* archive, const TavReadFailure& failure);
  friend int tav_check_unchanged(const TavArchive* archive);

  UniqueFd fd_;
  uint64_t size_ = 0;
  // The file's length and modification time when it was opened.
  int64_t opened_size_ = -1;
  int64_t opened_mtime_sec_ = 0;
  int64_t opened_mtime_nsec_ = 0;
  std::unique_ptr<ReadWindow> reader_;
  std::unique_ptr<TavIndex> index_;  // null until an enumeration parses the index
  // An entry lies outside the content area: refused, and reported once.
  mutable bool content_refused_ = false;
  // The layout, once the first operation that needs it has read it.
  mutable bool layout_read_ = false;
  mutable TavLayout layout_;
};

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

// Opens the regular file at path and loads it with tav_load_buffer. 0 on
// success, 1 when the file cannot be opened or is not a regular file (with
// its message), else tav_load_buffer's code. *out is reset first and holds
// the archive only on success.
int tav_open(const char* path, TavArchivePtr* out);
// What tav_open reports when the open itself fails with error: that the
// archive could not be opened, then the path and the system's reason.
void tav_report_open_failure(const char* path, int error);
// tav_open's loading step: the archive of the file open as fd, checked to be
// within TAV_MAX_SIZE. The archive reads through a duplicate of fd (the same
// open file), which it owns; fd stays the caller's. 0 success, 1 read problem,
// 2 memory exhausted, 3 larger than TAV_MAX_SIZE. *out is reset first.
int tav_load_buffer(int fd, TavArchivePtr* out);
// Reads and parses the index, as the first enumeration does; every parse
// first checks that each entry of non-zero length lies in the content area,
// from the end of the signature entries (8 in the old format) to the index
// offset. 0 when the index parsed (or had been), -1 when it is invalid or
// cannot be read, 2 when an entry lies outside the content area: the archive
// is refused (the entry named, reported once), and every enumeration of it
// ends as for an invalid index.
int tav_parse_index(TavArchive* archive);

// 0 every entry visited, -1 invalid index, 1 content collision, else the first
// non-zero callback result. Entries come in bucket order.
int tav_enum_items(TavArchive* archive, TavItemCallback callback, void* user);
// How the first enumeration of an archive would end, told before any entry is
// visited: 0 it visits every entry, -1 invalid index, 1 two entries' contents
// collide (reported as the enumeration reports it). Parses the index when no
// enumeration has yet, and claims nothing, so that enumeration may follow.
int tav_check_index(TavArchive* archive);
// Visits every entry in index order (the order the entries are stored in),
// claiming nothing: a look at the entries that leaves the enumeration and its
// collision checks to come as they would without it. Parses the index when no
// enumeration has yet. 0 every entry visited, -1 invalid index, else the
// first non-zero callback result.
int tav_walk_index(TavArchive* archive, TavItemCallback callback, void* user);

// Bounds-checked cursor reads on an open archive, bounded by its size. When
// the file has become shorter than that size, or cannot be read, a read
// reports why once, marks the archive failed and fails:
// buf_read_exact returns -1, buf_read_upto returns 0 with the cursor at the
// end, so that a loop reading to the end stops.
int buf_read_exact(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n);
int buf_read_upto(const TavArchive* archive, void* dest, uint64_t* cursor, uint64_t n);
int buf_skip(const TavArchive* archive, uint64_t* cursor, uint64_t n);
// buf_read_exact of a big-endian 32-bit field into *value.
int buf_read_be32(const TavArchive* archive, uint64_t* cursor, uint32_t* value);

// The layout of the open archive (tav_layout.h), read on the first call with
// every signature entry walked (up to 8) and kept: the operations on an open
// archive all work from this one reading of its header, signature block and
// additional-block count. A read that failed was reported then (once), and
// marks the archive's reads failed; layout.read_failed tells.
const TavLayout& tav_archive_layout(const TavArchive* archive);
// 0 while every read succeeded and the file still has the length and
// modification time it had when it was opened; otherwise -1 after a report
// (once per archive).
int tav_check_unchanged(const TavArchive* archive);

// ---- Archive information ----

// The size of a file its caller has open, refused (reported) when it cannot
// be told or is larger than an archive may be, as the archive information
// refuses it: 0, or -1.
int tav_archive_file_size(int fd, uint64_t* size);
// The archive information of a file its caller has open: it is not opened
// again by name, so the answers describe the very file being read. Each
// output is optional (null when not wanted).
int get_tav_file_info(int fd, int* has_signature_block, uint32_t* signature_count,
                      int* has_additional_blocks, uint32_t* additional_blocks_offset,
                      uint32_t* additional_block_count);
// The product information block (the first additional block) of an open
// archive.
int read_product_info_block(const TavArchive* archive, ProductInfoCopy* info);
// get_tav_file_info of an open archive, from its layout (tav_archive_layout);
// nothing is reported here.
int get_tav_file_info(const TavArchive* archive, int* has_signature_block,
                      uint32_t* signature_count, int* has_additional_blocks,
                      uint32_t* additional_blocks_offset, uint32_t* additional_block_count);
// read_product_info_block for a file its caller has open.
int read_product_info_block(int fd, ProductInfoCopy* info);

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

// What a run of creation takes beyond its operands.
struct TavCreateOptions {
  const TavFileList* list = nullptr;  // names packed before the operands, or null
  // A symbolic link below a directory operand that leads to a regular file is
  // stored as that file's content and permission bits under the link's own
  // name; without it such a link fails the run. Folders are never followed.
  bool dereference = false;
};
int tav_build_with_options(const char* path, const TavCreateOptions& options, int file_count,
                           char** files, const ProductInfo* info);

// ---- Product information refresh ----

int renew_product_info_block(const char* path, const ProductInfo* info);

// ---- Chosen entries ----

// The entries that -x and -t are limited to by names from the command line.
// An entry is chosen when its name equals one of the names, or lies below one
// as a folder ("docs" chooses "docs/a.txt"), both compared where extraction
// places them: "./docs//a.txt" and "docs/" compare as "docs/a.txt" and
// "docs". A name that places nowhere ("." or "/") chooses every entry. With
// no names every entry is chosen. Only the names are held, never the entries.
class TavSelection {
 public:
  TavSelection() = default;
  // names stay the caller's and outlive the selection.
  TavSelection(char* const* names, int count);
  TavSelection(const TavSelection&) = delete;
  TavSelection& operator=(const TavSelection&) = delete;

  bool chooses_all() const { return names_.empty(); }
  bool chooses(const char* entry_name) const;
  // One pass over the archive's index (tav_walk_index), writing nothing: 0
  // when each name chooses at least one entry; else -1 after reporting each
  // name that chooses none, in the order given, or after reporting that the
  // index of the archive at path cannot be parsed.
  int check_found(TavArchive* archive, const char* path) const;
  // check_found over the names of entries already read, printing nothing:
  // whether each name chooses at least one of them.
  bool each_chooses_one_of(const std::vector<const char*>& entry_names) const;

 private:
  // Calls mark with the place number of every name that chooses entry_name.
  template <typename Mark>
  void for_each_choosing(const char* entry_name, Mark mark) const;

  std::vector<const char*> names_;
  // Where each name places (views into places_text_), numbered in order of
  // first appearance, and the number of each name's place.
  std::vector<std::string> places_text_;
  std::unordered_map<std::string_view, size_t> places_;
  std::vector<size_t> place_of_name_;
  mutable std::string scratch_;  // the entry name being compared, placed
};

// ---- Extraction ----

// Without a selection (or one choosing all) every entry is extracted; with
// one, the other entries are passed over. A selection's names are checked
// against the index first (check_found) by tav_unpack, not by the others.
// With jobs above 1, up to that many threads extract, each owning whole
// folders; results, messages and what a failure leaves behind are those of
// one thread (the first failing entry in enumeration order is reported, every
// entry before it is complete, later ones may exist).
int tav_unpack(const char* path, const TavSelection* chosen = nullptr, unsigned jobs = 1);
// tav_unpack on an archive its caller has open; path names it in messages.
int tav_unpack_archive(TavArchive* archive, const char* path,
                       const TavSelection* chosen = nullptr, unsigned jobs = 1);
// --to-stdout: writes the contents of the chosen entries to out_fd, one after
// another in index order, and creates no file. Nothing is written when the
// index cannot be parsed or two entries' contents collide (each reported as
// the extraction reports it). 0; 1 after a collision; or -1 after reporting
// what failed: a failed write names standard output and the system's
// reason.
int tav_write_contents(TavArchive* archive, const char* path, const TavSelection& chosen,
                       int out_fd);

// While it lives, the extraction procedures on the calling thread work below
// the folder open as dir_fd (which stays the caller's) instead of the working
// directory: its staging folder is made there too. A thread that extracts for
// another (a worker) installs one of its own.
class TavExtractionRoot {
 public:
  explicit TavExtractionRoot(int dir_fd);
  TavExtractionRoot(const TavExtractionRoot&) = delete;
  TavExtractionRoot& operator=(const TavExtractionRoot&) = delete;
  ~TavExtractionRoot();

 private:
  int previous_;
};

// ---- Verified extraction ----

// The entries of an archive written into a staging folder in the working
// directory, waiting to be put in place (see archive_extract.cpp).
class TavStaging;
// Removes the staging folder with what is left in it (nothing for null).
void tav_discard_staging(TavStaging* staging);
struct TavStagingDeleter {
  void operator()(TavStaging* staging) const { tav_discard_staging(staging); }
};
using TavStagingPtr = std::unique_ptr<TavStaging, TavStagingDeleter>;

// Writes every entry (every chosen one, with a selection) into a new staging
// folder (mode 0700, named ".tav-staging-" and six random characters) and
// checks the path of each below the working directory as tav_unpack_archive
// would meet it, making nothing there. Results and messages are
// tav_unpack_archive's (a staging folder that cannot be made is reported on
// its own); *out holds the staged entries only on success, and on
// failure nothing is left behind.
int tav_stage_archive(TavArchive* archive, const char* path, TavStagingPtr* out,
                      const TavSelection* chosen = nullptr);
// Moves the staged entries into place: each entry's missing folders are made,
// then its file is renamed over its path. 0, or -1 after a line naming the
// entry that failed and a list of those already placed. Whatever is left of
// the staging folder goes with the staging.
int tav_place_staged(TavStaging* staging);


// ---- Verified extraction in one pass ----

struct TavLayout;  // see tav_layout.h

// The hashing side of a one-pass verified extraction: it gets the signed data
// in file order, the few bytes before the data region through update(), then
// the data region in pieces, each filled into the buffer next_buffer() gave
// and queued by queue(). A queued buffer is only read until the next call of
// next_buffer(), so the stage writes the same bytes out meanwhile.
class TavDataHasher {
 public:
  virtual ~TavDataHasher() = default;
  virtual size_t piece_size() const = 0;
  // 0, or -1 when the digest could not take the bytes.
  virtual int update(const unsigned char* bytes, size_t length) = 0;
  // Null when no buffer can be had.
  virtual unsigned char* next_buffer() = 0;
  virtual void queue(size_t length) = 0;
};

// How tav_stage_streamed ended.
struct TavStreamedStage {
  enum Outcome {
    // Every byte of the file was read once and handed to the hasher, and each
    // chosen entry staged from those bytes (or a write failure kept, below).
    STAGED,
    // Nothing read, printed or left behind: the archive is not one this stage
    // takes (an index that does not parse, entries that overlap, a name or a
    // destination the staging refuses, a name chosen that no entry matches),
    // and the caller goes the way that reports it.
    NOT_STREAMED,
    // The archive could not be read to its end (reported).
    READ_FAILED,
    // The header or the index met in the stream is not the one read before it:
    // the file changed meanwhile (not reported).
    CHANGED,
  } outcome = NOT_STREAMED;
  TavStagingPtr staging;
  // A file of the staging folder that could not be created or written: the
  // first, reported by tav_report_stage_failure once the archive has passed.
  bool write_failed = false;
  bool create_failed = false;
  std::string failed_entry;
  int failed_errno = 0;
};

// Reads the archive open as archive once, from its first byte to its end:
// hands the signed data that layout (tav_read_layout of that file, every
// signature entry walked) defines to hasher, compares the header fields and
// the index met on the way with those it planned from, and writes the bytes
// of each chosen entry (every entry without a selection) into a new staging
// folder as they pass, checking each destination as tav_stage_archive does.
// The digest is complete once the caller's hasher has taken every queued
// piece. Nothing is placed; *stage says how it ended.
void tav_stage_streamed(TavArchive* archive, const TavLayout& layout, const TavSelection* chosen,
                        TavDataHasher* hasher, TavStreamedStage* stage);
// Reports a write failure kept by the stage as the staging reports it: 0 when
// there was none, else -1.
int tav_report_stage_failure(const TavStreamedStage& stage);
