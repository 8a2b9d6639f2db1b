// Not built yet: each operation here fails until its implementation lands.
#include "tav_archive.h"

int renew_product_info_block(const char*, const ProductInfo*) { fprintf(stderr, "ERROR: not implemented\n"); return -1; }
