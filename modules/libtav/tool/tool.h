// Front-end procedures: the usage text and --help, the listing, the detailed information
// report and the verification command.
#pragma once

#include <cstdint>
#include <vector>

#include "tav_archive.h"

// The usage text on standard output, and --help: the usage text, then one
// line per long option.
void print_usage(void);
void print_help(void);
// One line of the listing; user is the TavSelection the entry must be chosen
// by, or null for every entry.
int print_entry_line(TavArchive* archive, const TavEntry* entry, void* user);
// -t: fails, with nothing on standard output, on a file whose index cannot be
// parsed or has a content collision, or when a name of chosen (null for all
// entries) chooses no entry.
int list_archive(const char* path, const TavSelection* chosen = nullptr);
// -t through the C library (tav_archive_open without trust,
// tav_archive_check_listing, tav_archive_list): the names (count of them,
// none for all) choose the entries. Lines, messages and results are
// list_archive's.
int list_through_library(const char* path, char* const* names, int count);
// -t's check before anything is printed: 0 when the whole index of the archive
// at path lists, else -1 after its message.
int check_listable(TavArchive* archive, const char* path);
// The listing of an archive already open, which it disposes of: the entries
// chosen (all for null).
int list_open_archive(TavArchivePtr& archive, const TavSelection* chosen = nullptr);
// Flushes standard output: true when every write to it so far succeeded.
bool standard_output_written(void);
// Prints message, an "ERROR: " line about standard output, unless one was
// printed before in this run: one failed output is reported once.
void report_output_failure(const char* message);
// What -T reports of an archive before its listing, for the text and the
// JSON printer alike.
struct InfoRecord {
  // False when the header cannot be read: no information lines, a null header.
  bool header_read = false;
  bool signature_block = false;  // false for the old format
  uint32_t signature_count = 0;  // as stored
  bool additional_blocks = false;
  uint32_t additional_block_count = 0;  // 0 without additional blocks
  // The signature entries, when the layout could be read (slots_read); fewer
  // than signature_count when the file ends before the rest.
  struct Slot {
    uint32_t algorithm_id;
    uint32_t length;
    int empty;  // 1 all bytes zero, 0 not, -1 the bytes could not be read
  };
  bool slots_read = false;
  std::vector<Slot> slots;
  // The product information block, read when the header was.
  bool product_read = false;
  ProductInfoCopy product;
};
// Reads the record of the archive open as fd; the messages of what could not
// be read go to standard error.
void read_info_record(int fd, InfoRecord* record);
// -T: the archive information and product information, then the listing.
int print_detailed_info(const char* path);
// -t and -T with --json: the same records as one JSON document; results as above.
int list_archive_json(const char* path, const TavSelection* chosen = nullptr);
int print_detailed_info_json(const char* path);

// -x without verification: extracts the entries chosen (all for null), or with
// to_stdout writes their contents to standard output; every name is checked
// against the index before anything is written. jobs: the extraction's threads
// (standard output is written by one).
int run_extract_command(const char* path, const TavSelection* chosen, bool to_stdout,
                        unsigned jobs = 1);
// -x of the archive at path into the working folder through the C library
// (tav_archive_open without trust, tav_archive_extract_unverified_with_options):
// the names (count of them, none for all) choose the entries, jobs threads
// write them. Messages, results and what a failure leaves are
// run_extract_command's; a collision of contents gives 1 as there.
int extract_through_library(const char* path, char* const* names, int count, unsigned jobs);
// --to-stdout's output of an archive open already: the contents of the chosen
// entries (all for null) on standard output, in index order, after whatever
// standard output holds already.
int write_contents_to_stdout(TavArchive* archive, const char* path, const TavSelection* chosen);

// Where the trusted certificates come from and how -v judges and reports.
struct VerifySetup {
  const char* config_dir = nullptr;  // -d
  char** nicknames = nullptr;        // -n, looked up in config_dir
  int nickname_count = 0;
  char** cert_files = nullptr;  // --cert: no database is opened
  int cert_file_count = 0;
  int threshold = 0;  // --threshold K; 0 for the positional rule
  bool verbose = false;  // --verbose: a text report per archive
  bool json = false;     // --json: one JSON document instead
};

// -v: 0 when every archive passed. With one archive and no long option it
// prints and returns exactly what the positional check always has.
int run_verify_command(const VerifySetup& setup, char** archives, int archive_count);
// -x after --cert or --verify: reads the archive once, hashing its signed
// data and writing its entries into a staging folder beside the destination
// from the same bytes as they pass (their paths checked first), and only once
// every signature passed moves them into place; nothing is written there when
// any of that fails. An archive that extraction refuses for its index or its
// destination, and to_stdout, take the other way: the archive is read once
// into a private copy, the copy is verified, and its entries are staged (or
// written out) from it. When before_extract is given, it is called once the
// archive verified, before anything is placed or read for the extraction from
// the copy (a test's hook).
// With a selection only its entries are written (every name checked against
// the verified index first); with to_stdout their contents go to standard
// output, in index order, once the copy verified, and no file is made.
int run_verified_extract(const VerifySetup& setup, const char* archive,
                         void (*before_extract)(void*) = nullptr, void* user = nullptr,
                         const TavSelection* chosen = nullptr, bool to_stdout = false);
// --prepare after --cert: one empty slot per certificate file, in order, each
// as long as the signatures of that certificate's key.
int run_prepare_for_certificates(char** cert_files, int count, const char* source,
                                 const char* target);
// -I after --cert: imports the signature only when it verifies the archive's
// signed data with the key of the certificate in cert_file.
int run_checked_import(const char* cert_file, const char* source, int index,
                       const char* signature_file, const char* target);
