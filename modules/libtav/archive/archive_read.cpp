// Not built yet: each operation here fails until its implementation lands.
#include "tav_archive.h"

int tav_open(const char*, TavArchive** out) { *out = nullptr; fprintf(stderr, "ERROR: not implemented\n"); return 1; }
int tav_load_buffer(FILE*, TavArchive** out) { *out = nullptr; return 1; }
int tav_enum_items(TavArchive*, TavItemCallback, void*) { return -1; }
void tav_dispose(TavArchive*) {}
int buf_read_exact(const TavArchive*, void*, uint64_t*, uint64_t) { return -1; }
int buf_read_upto(const TavArchive*, void*, uint64_t*, uint64_t) { return 0; }
int buf_skip(const TavArchive*, uint64_t*, uint64_t) { return -1; }
