// Front-end procedures: the usage text, the listing, the detailed information
// report and the verification command.
#pragma once

#include "tav_archive.h"

void print_usage(void);
int print_entry_line(TavArchive* archive, const TavEntry* entry, void* user);
// -t: 0 once the archive was opened, whatever the enumeration returned.
int list_archive(const char* path);
// The listing of an archive already open, which it disposes of.
int list_open_archive(TavArchivePtr& archive);
// -T: the archive information and product information, then the listing.
int print_detailed_info(const char* path);
// -t and -T with --json: the same records as one JSON document; results as above.
int list_archive_json(const char* path);
int print_detailed_info_json(const char* path);
// -v: 0 when every signature verified against the named certificates.
int run_verify_command(const char* config_dir, char** nicknames, int count, const char* path);
