// -T: what the archive's header says (signature block, additional blocks,
// product information; an old-format archive has none of them), then the
// listing. The archive is opened once, and
// each question reads it through that one open file: a path opened again
// could name another file by then, and a pipe would be drained by the first.
#include <fcntl.h>  // O_RDONLY

#include <cerrno>
#include <cstdio>

#include "regular_file.h"  // open_regular_file
#include "owners.h"         // UniqueFd
#include "tav_layout.h"     // tav_read_layout_of, tav_check_content_ranges
#include "terminal_text.h"  // printable
#include "tool.h"

namespace {

// An entry outside the content area refuses the archive before any line is
// printed. A file over the size limit is left to the information call and
// the listing, which refuse it with their own messages.
bool entry_outside_content_area(int fd) {
  TavLayout layout;
  if (tav_read_layout_of(fd, 0, &layout) != 0 || layout.read_failed ||
      layout.file_size > TAV_MAX_SIZE)
    return false;
  return tav_check_content_ranges(fd, layout) == 1;
}

const char* plural_suffix(uint32_t count) { return count == 1 ? "" : "s"; }

// Slots whose bytes are all zero, as --prepare leaves them, hold no signature
// yet: said in a line of its own, only when there are such slots.
void print_empty_slots(const InfoRecord& record) {
  if (!record.slots_read) return;
  uint32_t empty = 0;
  for (const InfoRecord::Slot& slot : record.slots)
    if (slot.empty == 1) ++empty;
  if (empty == 1)
    printf("1 of them is empty (all bytes zero: a prepared slot, not signed yet)\n");
  else if (empty > 1)
    printf("%u of them are empty (all bytes zero: prepared slots, not signed yet)\n", empty);
}

// The information lines of the record: none when the header could not be read.
void print_info_record(const InfoRecord& record) {
  if (!record.header_read) return;
  // Counts are unsigned 32-bit fields: a count above 2^31 is printed as it is stored.
  if (record.signature_block) {
    printf("Signature block found with %u signature%s\n", record.signature_count,
           plural_suffix(record.signature_count));
    print_empty_slots(record);
  }
  if (record.additional_blocks)
    printf("%u additional block%s found:\n", record.additional_block_count,
           plural_suffix(record.additional_block_count));
  if (record.product_read) {
    // Strings from the archive: escaped on a terminal, so that a channel name
    // cannot paint lines the archive does not hold.
    printf("  - Product Information Block:\n");
    printf("    - TAV channel name: %s\n    - Product version: %s\n",
           printable(stdout, record.product.channel_name.get()).c_str(),
           printable(stdout, record.product.product_version.get()).c_str());
  }
}

// The report of a path that cannot be opened: the failed open for the
// information lines, their empty place, and the failed open for the listing.
int report_unopenable(const char* path, int error) {
  tav_report_open_failure(path, error);
  fprintf(stderr, "ERROR: could not read file in get_tav_file_info()\n");
  printf("\n");
  tav_report_open_failure(path, error);
  return -1;
}

}  // namespace

int print_detailed_info(const char* path) {
  int fd = open_regular_file(path, O_RDONLY);
  if (fd == NOT_A_REGULAR_FILE) return -1;
  if (fd < 0) return report_unopenable(path, errno);
  UniqueFd file(fd);
  if (entry_outside_content_area(fd)) return -1;
  InfoRecord record;
  read_info_record(fd, &record);
  print_info_record(record);
  printf("\n");
  TavArchivePtr archive;
  if (tav_load_buffer(fd, &archive) != 0) return -1;
  return list_open_archive(archive);
}
