// Not built yet: each operation here fails until its implementation lands.
#include "tav_archive.h"

int tav_build(const char*, int, char**, const ProductInfo*) { fprintf(stderr, "ERROR: not implemented\n"); return -1; }
int tav_concat_file(FILE*, TavIndexBuilder*, const char*) { return -1; }
int emit_product_info_block(FILE*, TavIndexBuilder*, const ProductInfo*) { return -1; }
