// Not built yet: each operation here fails until its implementation lands.
#include "tav_signing.h"

int init_crypto_library(const char*) { fprintf(stderr, "ERROR: Could not initialize NSS\n"); return -1; }
char* token_password_callback(PK11SlotInfo*, PRBool, void*) { return nullptr; }
char* read_console_password(void) { return nullptr; }
char* read_password_file(PK11SlotInfo*, const char*) { return nullptr; }
