#include <nss.h>  // NSS_Initialize, NSS_InitContext

#include "diagnostics.h"  // report_message
#include "nss_owners.h"

int init_crypto_library(const char* config_dir) {
  if (NSS_Initialize(config_dir, "", "", "secmod.db", NSS_INIT_READONLY) != SECSuccess) {
    report_message("ERROR: Could not initialize NSS");
    return -1;
  }
  return 0;
}

int NssSession::open(const char* config_dir) {
  const PRUint32 flags = config_dir != nullptr
                             ? NSS_INIT_READONLY
                             : NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                                   NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT;
  context_ = NSS_InitContext(config_dir != nullptr ? config_dir : "", "", "", "secmod.db",
                             nullptr, flags);
  if (context_ == nullptr) {
    report_message("ERROR: Could not initialize NSS");
    return -1;
  }
  return 0;
}
