#include <nss.h>  // NSS_Initialize, NSS_InitContext

#include <unistd.h>  // getpid

#include <atomic>
#include <cstdio>
#include <cstdlib>  // realpath, free
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics.h"  // report_message
#include "nss_owners.h"

int init_crypto_library(const char* config_dir) {
  if (NSS_Initialize(config_dir, "", "", "secmod.db", NSS_INIT_READONLY) != SECSuccess) {
    report_message("ERROR: Could not initialize NSS");
    return -1;
  }
  return 0;
}

namespace {

// Contexts open and close one at a time, so that what a session learns of
// NSS's state while it opens (initialised or not, which token is new) is its
// own.
std::mutex& context_lock() {
  static std::mutex lock;
  return lock;
}

// The token of each database a signing session opened while NSS stayed up.
// NSS opens a database only once: a second context on it shares the first
// one's token, under that one's name.
struct OpenDatabase {
  std::string dir;
  std::string token;
};
std::vector<OpenDatabase> open_databases;

std::string database_key(const char* config_dir) {
  char* real = realpath(config_dir, nullptr);
  std::string key = real != nullptr ? real : config_dir;
  free(real);
  return key;
}

bool token_exists(const std::string& name) {
  PK11SlotInfo* slot = PK11_FindSlotByName(name.c_str());
  if (slot == nullptr) return false;
  PK11_FreeSlot(slot);
  return true;
}

std::string internal_key_token() {
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  if (slot == nullptr) return std::string();
  std::string name = PK11_GetTokenName(slot);
  PK11_FreeSlot(slot);
  return name;
}

}  // namespace

void NssSession::close_context() {
  std::lock_guard<std::mutex> lock(context_lock());
  NSS_ShutdownContext(context_);
  context_ = nullptr;
}

int NssSession::open(const char* config_dir) {
  std::lock_guard<std::mutex> lock(context_lock());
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

int NssSession::open_database(const char* config_dir) {
  static std::atomic<unsigned> sessions{0};
  std::lock_guard<std::mutex> lock(context_lock());
  char unique_name[33];  // a token label holds 32 bytes
  snprintf(unique_name, sizeof unique_name, "tav signing %ld.%u", static_cast<long>(getpid()),
           sessions.fetch_add(1));
  const bool shared = NSS_IsInitialized() == PR_TRUE;
  if (!shared) open_databases.clear();  // NSS starts afresh: no database is open
  NSSInitParameters parameters{};
  parameters.length = sizeof parameters;
  parameters.dbTokenDescription = unique_name;
  context_ = NSS_InitContext(config_dir, "", "", "secmod.db", shared ? &parameters : nullptr,
                             NSS_INIT_READONLY);
  if (context_ == nullptr) {
    report_message("ERROR: Could not initialize NSS");
    return -1;
  }
  const std::string key = database_key(config_dir);
  std::string token;
  if (!shared) {
    token = internal_key_token();
  } else if (token_exists(unique_name)) {
    token = unique_name;
  } else {
    // The database was open already: under the name an earlier session
    // recorded, else as the process's own database.
    for (const OpenDatabase& open : open_databases)
      if (open.dir == key && token_exists(open.token)) token = open.token;
    if (token.empty()) token = internal_key_token();
  }
  database_token_ = token;
  bool recorded = false;
  for (OpenDatabase& open : open_databases)
    if (open.dir == key) {
      open.token = token;
      recorded = true;
    }
  if (!recorded) open_databases.push_back(OpenDatabase{key, token});
  return 0;
}
