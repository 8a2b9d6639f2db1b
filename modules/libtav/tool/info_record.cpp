// The record of -T: what the header of an archive says, read once for the
// text and the JSON printer.
#include <algorithm>  // std::min

#include "tav_layout.h"  // tav_read_layout_of, tav_signature_is_empty
#include "tool.h"

namespace {

// The signature entries that the signature count and the layout agree on.
void read_slots(int fd, InfoRecord* record) {
  TavLayout layout;
  if (tav_read_layout_of(fd, TAV_MAX_SIGNATURES, &layout) != 0 || layout.read_failed) return;
  record->slots_read = true;
  const uint32_t walked = std::min(record->signature_count, layout.signatures_walked);
  for (uint32_t i = 0; i < walked; ++i) {
    const TavSignatureEntry& signature = layout.signatures[i];
    record->slots.push_back(
        {signature.algorithm_id, signature.length, tav_signature_is_empty(fd, signature)});
  }
}

}  // namespace

void read_info_record(int fd, InfoRecord* record) {
  *record = InfoRecord();
  int has_signature_block = 0;
  if (get_tav_file_info(fd, &has_signature_block, nullptr, nullptr, nullptr, nullptr) != 0)
    return;
  // An old-format archive has neither signatures nor additional blocks.
  if (!has_signature_block) {
    record->header_read = true;
    return;
  }
  int has_additional_blocks = 0;
  if (get_tav_file_info(fd, &has_signature_block, &record->signature_count,
                        &has_additional_blocks, nullptr, &record->additional_block_count) != 0)
    return;
  record->header_read = true;
  record->signature_block = true;
  record->additional_blocks = has_additional_blocks != 0;
  // The information succeeded, so every signature entry (at most 8) is in the file.
  read_slots(fd, record);
  record->product_read = read_product_info_block(fd, &record->product) == 0;
}
