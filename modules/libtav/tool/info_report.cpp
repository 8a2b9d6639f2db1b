// -T: what the archive's header says (signature block, additional blocks,
// product information), then the listing. Each question loads the archive anew.
#include <cstdio>

#include "tool.h"

namespace {

const char* plural_suffix(uint32_t count) { return count == 1 ? "" : "s"; }

void print_product_info(const char* path) {
  ProductInfoCopy info;
  if (read_product_info_block(path, &info) != 0) return;
  printf("  - Product Information Block:\n");
  printf("    - TAV channel name: %s\n    - Product version: %s\n", info.channel_name.get(),
         info.product_version.get());
}

}  // namespace

int print_detailed_info(const char* path) {
  int has_signature_block = 0;
  uint32_t signature_count = 0;
  int has_additional_blocks = 0;
  uint32_t additional_block_count = 0;
  if (get_tav_file_info(path, &has_signature_block, &signature_count, &has_additional_blocks,
                        nullptr, &additional_block_count) == 0) {
    if (has_signature_block)
      printf("Signature block found with %d signature%s\n", static_cast<int>(signature_count),
             plural_suffix(signature_count));
    if (has_additional_blocks)
      printf("%d additional block%s found:\n", static_cast<int>(additional_block_count),
             plural_suffix(additional_block_count));
    print_product_info(path);
  }
  printf("\n");
  return list_archive(path);
}
