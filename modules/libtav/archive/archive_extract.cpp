// Not built yet: each operation here fails until its implementation lands.
#include "tav_archive.h"

int tav_unpack(const char*) { fprintf(stderr, "ERROR: not implemented\n"); return -1; }
int tav_test_callback(TavArchive*, const TavEntry*, void*) { return -1; }
void make_parent_dirs(char*) {}
