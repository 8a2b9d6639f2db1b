// Not built yet: each operation here fails until its implementation lands.
#include "tav_signing.h"

int tav_export_signature(const char*, int, const char*) { fprintf(stderr, "ERROR: not implemented\n"); return -1; }
int tav_insert_signature(const char*, int, const char*, const char*) { fprintf(stderr, "ERROR: not implemented\n"); return -1; }
