// Not built yet: each operation here fails until its implementation lands.
#include "tav_signing.h"

int tav_sign_into(const char*, char**, int, const char*, const char*) { fprintf(stderr, "ERROR: not implemented\n"); return -1; }
