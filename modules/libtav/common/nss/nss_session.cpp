#include <nss.h>  // NSS_Initialize

#include "diagnostics.h"  // report_message
#include "nss_owners.h"

int init_crypto_library(const char* config_dir) {
  if (NSS_Initialize(config_dir, "", "", "secmod.db", NSS_INIT_READONLY) != SECSuccess) {
    report_message("ERROR: Could not initialize NSS");
    return -1;
  }
  return 0;
}
