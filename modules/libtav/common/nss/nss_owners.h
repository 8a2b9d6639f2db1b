// Owners for what NSS hands out, so that every exit path of an operation
// releases it, and the opening of a certificate database with the session
// guard that shuts NSS down again. Used by signing, verification and the
// verification command.
#pragma once

#include <memory>
#include <string>

#include <cert.h>      // CERT_DestroyCertificate
#include <cryptohi.h>  // SGN_DestroyContext, VFY_DestroyContext
#include <keyhi.h>     // SECKEY_DestroyPrivateKey, SECKEY_DestroyPublicKey
#include <nss.h>       // NSS_Shutdown
#include <pk11pub.h>   // PK11_DestroyContext
#include <secitem.h>   // SECITEM_FreeItem
#include <secport.h>   // PORT_Free

struct CertificateDeleter {
  void operator()(CERTCertificate* certificate) const { CERT_DestroyCertificate(certificate); }
};
using CertificatePtr = std::unique_ptr<CERTCertificate, CertificateDeleter>;

struct PrivateKeyDeleter {
  void operator()(SECKEYPrivateKey* key) const { SECKEY_DestroyPrivateKey(key); }
};
using PrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyDeleter>;

struct PublicKeyDeleter {
  void operator()(SECKEYPublicKey* key) const { SECKEY_DestroyPublicKey(key); }
};
using PublicKeyPtr = std::unique_ptr<SECKEYPublicKey, PublicKeyDeleter>;

struct SignContextDeleter {
  void operator()(SGNContext* context) const { SGN_DestroyContext(context, PR_TRUE); }
};
using SignContextPtr = std::unique_ptr<SGNContext, SignContextDeleter>;

struct VerifyContextDeleter {
  void operator()(VFYContext* context) const { VFY_DestroyContext(context, PR_TRUE); }
};
using VerifyContextPtr = std::unique_ptr<VFYContext, VerifyContextDeleter>;

// Text or bytes that NSS allocated for the caller (base64 conversions).
struct PortFreeDeleter {
  void operator()(void* memory) const { PORT_Free(memory); }
};
using NssText = std::unique_ptr<char, PortFreeDeleter>;
using NssBytes = std::unique_ptr<unsigned char, PortFreeDeleter>;

// An item whose data NSS allocated (a signature from SGN_Digest); the item
// itself lives here and is not freed.
struct OwnedItem {
  SECItem item{siBuffer, nullptr, 0};
  OwnedItem() = default;
  OwnedItem(const OwnedItem&) = delete;
  OwnedItem& operator=(const OwnedItem&) = delete;
  ~OwnedItem() {
    if (item.data != nullptr) SECITEM_FreeItem(&item, PR_FALSE);
  }
};

// Opens the certificate database in config_dir read-only. 0, or -1 after
// reporting that NSS could not be initialised. Pair a success with an
// NssSession.
int init_crypto_library(const char* config_dir);

// Shuts NSS down when it goes out of scope, once start() has recorded a
// successful initialisation, or closes the context open() opened. Declare it
// before every NSS object of the operation, so that they are all released
// before the shutdown.
class NssSession {
 public:
  NssSession() = default;
  NssSession(const NssSession&) = delete;
  NssSession& operator=(const NssSession&) = delete;
  ~NssSession() {
    if (context_ != nullptr) close_context();
    if (started_) NSS_Shutdown();
  }

  // Opens NSS as a context of this session's own (NSS_InitContext),
  // read-only: on the certificate database in config_dir, or without any
  // database for null. Another user of NSS in the process keeps its own
  // initialisation. 0, or -1 after reporting that NSS could not be
  // initialised.
  int open(const char* config_dir);

  // Opens the certificate database in config_dir (and the modules it lists)
  // as open() does, for signing, and records the token of that database:
  // database_token() names it, so that nicknames are looked up there and in
  // no database another user of NSS in the process has open. When NSS was
  // already initialised, the database's token gets a name of its own, unique
  // in the process; otherwise it keeps its usual name. 0, or -1 after
  // reporting that NSS could not be initialised.
  int open_database(const char* config_dir);
  const std::string& database_token() const { return database_token_; }

  // initialised: the result of the initialisation (0 on success), passed
  // through. From a success on, the session owns the shutdown.
  int start(int initialised) {
    if (initialised == 0) started_ = true;
    return initialised;
  }

 private:
  void close_context();

  bool started_ = false;
  NSSInitContext* context_ = nullptr;
  std::string database_token_;
};
