#include <nss.h>  // NSS_Initialize

#include <cstdio>

#include "nss_owners.h"

int init_crypto_library(const char* config_dir) {
  if (NSS_Initialize(config_dir, "", "", "secmod.db", NSS_INIT_READONLY) != SECSuccess) {
    fprintf(stderr, "ERROR: Could not initialize NSS\n");
    return -1;
  }
  return 0;
}
