// Not built yet: each operation here fails until its implementation lands.
#include "tav_verification.h"

int tav_verify_all(TavArchive*, const unsigned char* const*, const uint32_t*, int) { return -1; }
int verify_update_from_buffer(TavArchive*, uint64_t*, unsigned char*, uint32_t, VFYContext**, int, const char*) { return -1; }
