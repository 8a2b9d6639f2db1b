// Not built yet: each operation here fails until its implementation lands.
#include "tav_archive.h"

uint64_t city_hash64(const char*, size_t) { return 0; }
unsigned name_bucket(const char*) { return 0; }
