// The one-line-per-entry listing (-t, and -T after its report).
#include <cstdio>

#include "api_messages.h"   // ApiMessages, ArchivePtr, tav.h
#include "terminal_text.h"  // escape_for_terminal, is_terminal, printable
#include "tool.h"

namespace {

// Asked once: a listing may have a million lines.
bool stdout_is_terminal() {
  static const bool terminal = is_terminal(stdout);
  return terminal;
}

// One line of the listing: 1 once a write has failed, since the rest of a
// long listing cannot arrive either.
int print_line(uint32_t length, uint32_t flags, const char* name) {
  if (!stdout_is_terminal()) {
    printf("%u\t0%o\t%s\n", length, flags, name);
  } else {
    printf("%u\t0%o\t%s\n", length, flags, escape_for_terminal(name).c_str());
  }
  return ferror(stdout) ? 1 : 0;
}

int print_listed_line(const tav_listed_entry* entry, void*) {
  // The index's length field is 32 bits wide.
  return print_line(static_cast<uint32_t>(entry->size), entry->flags, entry->name);
}

}  // namespace

int print_entry_line(TavArchive*, const TavEntry* entry, void* chosen) {
  if (chosen != nullptr && !static_cast<const TavSelection*>(chosen)->chooses(entry->name))
    return 0;
  return print_line(entry->length, entry->flags, entry->name);
}

int list_through_library(const char* path, char* const* names, int count) {
  ApiMessages messages;
  tav_archive* opened = nullptr;
  if (tav_archive_open(path, nullptr, &opened, messages.error()) != TAV_OK)
    return messages.pass_on(TAV_FAILED);
  ArchivePtr archive(opened);
  const uint64_t name_count = static_cast<uint64_t>(count);
  if (tav_archive_check_listing(archive.get(), names, name_count, messages.error()) != TAV_OK)
    return messages.pass_on(TAV_FAILED);
  printf("SIZE\tMODE\tNAME\n");
  if (messages.pass_on(tav_archive_list(archive.get(), names, name_count, print_listed_line,
                                        nullptr, messages.error())) != 0)
    return -1;
  archive.reset();
  if (!standard_output_written()) {
    report_output_failure("ERROR: could not write the listing\n");
    return -1;
  }
  return 0;
}

int check_listable(TavArchive* archive, const char* path) {
  int status = tav_check_index(archive);
  // A collision has been reported; an index that cannot be parsed says nothing
  // on its own.
  if (status < 0)
    fprintf(stderr, "ERROR: not a TAV archive, or its index is damaged: %s\n",
            printable(stderr, path).c_str());
  return status == 0 ? 0 : -1;
}

int list_archive(const char* path, const TavSelection* chosen) {
  TavArchivePtr archive;
  if (tav_open(path, &archive) != 0) return -1;
  if (check_listable(archive.get(), path) != 0) return -1;
  if (chosen != nullptr && chosen->check_found(archive.get(), path) != 0) return -1;
  return list_open_archive(archive, chosen);
}

int list_open_archive(TavArchivePtr& archive, const TavSelection* chosen) {
  // An entry outside the content area refuses the archive before any line.
  if (tav_parse_index(archive.get()) == 2) {
    archive.reset();
    return -1;
  }
  printf("SIZE\tMODE\tNAME\n");
  // Unless checked before (-t), an invalid index or a content collision still
  // lists: the header line (and the entries before a collision) is the whole
  // listing of -T.
  const bool filtered = chosen != nullptr && !chosen->chooses_all();
  tav_enum_items(archive.get(), print_entry_line,
                 filtered ? const_cast<TavSelection*>(chosen) : nullptr);
  // But an index that could not be read, because the file was cut short or
  // changed meanwhile, lists nothing true.
  int unchanged = tav_check_unchanged(archive.get());
  archive.reset();
  if (unchanged != 0) return -1;
  // A listing that did not reach its destination (a full disk, a closed
  // descriptor) is a failure, not a listing.
  if (!standard_output_written()) {
    report_output_failure("ERROR: could not write the listing\n");
    return -1;
  }
  return 0;
}

namespace {

bool output_failure_reported = false;

}  // namespace

bool standard_output_written(void) { return fflush(stdout) == 0 && !ferror(stdout); }

void report_output_failure(const char* message) {
  if (output_failure_reported) return;
  output_failure_reported = true;
  fputs(message, stderr);
}
