// Not built yet: each operation here fails until its implementation lands.
#include "tav_archive.h"

int get_tav_file_info(const char*, int*, uint32_t*, int*, uint32_t*, uint32_t*) { return -1; }
int scan_file_info(const TavArchive*, uint64_t*, int*, uint32_t*, int*, uint32_t*, uint32_t*) { return -1; }
int read_product_info_block(const char*, ProductInfo*) { return -1; }
