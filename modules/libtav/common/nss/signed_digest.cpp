/*
 * Computes SHA-384 through NSS or, in builds with libcrypto and outside FIPS mode, through
 * OpenSSL's EVP. A Sha384 holds one context of either kind: begin opens it once, update feeds
 * bytes, and finish closes it once. PieceHasher puts such a digest behind up to three buffers. The
 * caller takes a buffer from next_buffer, fills it and passes its length to hash; a worker thread
 * hashes the queued buffers in order while the next one is filled. finish waits until the queue is
 * empty and gives the region offset of the first piece that failed.
 */
#include "signed_digest.h"

#include <pk11pub.h>  // PK11_CreateDigestContext, PK11_IsFIPS
#include <secoid.h>   // SEC_OID_SHA384
#ifdef TAV_HAVE_LIBCRYPTO
#include <openssl/evp.h>  // EVP_MD_fetch, EVP_DigestInit_ex
#endif

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "owners.h"  // MallocPtr

#ifdef TAV_HAVE_LIBCRYPTO
namespace {

EVP_MD_CTX* evp(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// The algorithm is looked up once per process; EVP_sha384() would repeat the
// look-up in every EVP_DigestInit_ex.
const EVP_MD* libcrypto_sha384() {
  // A function-local static is initialised once, even across threads; if the fetch gives null,
  // every libcrypto begin fails.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return algorithm;
}

}  // namespace
#endif

Sha384::~Sha384() {
  if (nss_ != nullptr) PK11_DestroyContext(nss_, PR_TRUE);
#ifdef TAV_HAVE_LIBCRYPTO
  if (libcrypto_ != nullptr) EVP_MD_CTX_free(evp(libcrypto_));
#endif
}

bool sha384_has_libcrypto() {
#ifdef TAV_HAVE_LIBCRYPTO
  return true;
#else
  return false;
#endif
}

int Sha384::begin(Sha384Backend backend) {
  // begin works once per object: a second call returns -1 and leaves the existing context alone.
  if (nss_ != nullptr || libcrypto_ != nullptr) return -1;
  // In FIPS mode every hash stays inside NSS's validated module.
  if (backend == Sha384Backend::Fastest)
    backend = sha384_has_libcrypto() && !PK11_IsFIPS() ? Sha384Backend::Libcrypto
                                                        : Sha384Backend::Nss;
  // Holds the resolved backend, never Fastest.
  backend_ = backend;
  if (backend == Sha384Backend::Nss) {
    nss_ = PK11_CreateDigestContext(SEC_OID_SHA384);
    // When the context is created but DigestBegin fails, nss_ stays set and the destructor frees
    // it.
    return nss_ != nullptr && PK11_DigestBegin(nss_) == SECSuccess ? 0 : -1;
  }
#ifdef TAV_HAVE_LIBCRYPTO
  const EVP_MD* algorithm = libcrypto_sha384();
  libcrypto_ = EVP_MD_CTX_new();
  // As with NSS, a context whose init failed stays in libcrypto_ and is freed by the destructor.
  if (algorithm == nullptr || libcrypto_ == nullptr ||
      EVP_DigestInit_ex(evp(libcrypto_), algorithm, nullptr) != 1)
    return -1;
  return 0;
#else
  // Libcrypto asked for in a build without it fails here.
  return -1;
#endif
}

int Sha384::update(const unsigned char* bytes, size_t length) {
  // After finish every update is refused, while an empty update succeeds without touching any
  // context.
  if (finished_) return -1;
  if (length == 0) return 0;
  if (nss_ != nullptr) {
    // PK11_DigestOp takes an unsigned length: large buffers go in parts.
    while (length > 0) {
      // Parts are at most 1 GiB, so 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB.
      unsigned part = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
      if (PK11_DigestOp(nss_, bytes, part) != SECSuccess) return -1;
      bytes += part;
      length -= part;
    }
    return 0;
  }
#ifdef TAV_HAVE_LIBCRYPTO
  if (libcrypto_ != nullptr) return EVP_DigestUpdate(evp(libcrypto_), bytes, length) == 1 ? 0 : -1;
#endif
  return -1;
}

int Sha384::finish(unsigned char* digest) {
  if (finished_) return -1;
  // Set before the attempt, so a failed finish cannot be retried.
  finished_ = true;
  if (nss_ != nullptr) {
    unsigned int length = 0;
    // digest must hold SHA384_DIGEST_LENGTH bytes; any other output length counts as failure.
    return PK11_DigestFinal(nss_, digest, &length, SHA384_DIGEST_LENGTH) == SECSuccess &&
                   length == SHA384_DIGEST_LENGTH
               ? 0
               : -1;
  }
#ifdef TAV_HAVE_LIBCRYPTO
  if (libcrypto_ != nullptr) {
    unsigned int length = 0;
    return EVP_DigestFinal_ex(evp(libcrypto_), digest, &length) == 1 &&
                   length == SHA384_DIGEST_LENGTH
               ? 0
               : -1;
  }
#endif
  // Reached when begin was never called or failed before any context existed.
  return -1;
}

namespace {

// Tests run the binary on each backend to compare their outputs byte for
// byte; both compute the same function, so the choice changes no result.
Sha384Backend backend_for_run() {
  // Any other value, or none, gives Fastest; forcing libcrypto in a build without it makes
  // begin_sha384 return null.
  const char* forced = getenv("TAV_TEST_SHA384_BACKEND");
  if (forced != nullptr && strcmp(forced, "nss") == 0) return Sha384Backend::Nss;
  if (forced != nullptr && strcmp(forced, "libcrypto") == 0) return Sha384Backend::Libcrypto;
  return Sha384Backend::Fastest;
}

}  // namespace

DigestContextPtr begin_sha384() {
  DigestContextPtr context(new Sha384);
  if (context->begin(backend_for_run()) != 0) context.reset();
  return context;
}

int finish_sha384(Sha384* context, unsigned char* digest) { return context->finish(digest); }

const char* non_rsa_key_algorithm(const CERTCertificate* certificate) {
  SECOidTag tag = SECOID_GetAlgorithmTag(&certificate->subjectPublicKeyInfo.algorithm);
  // Null means RSA; any other key yields its description.
  if (tag == SEC_OID_PKCS1_RSA_ENCRYPTION) return nullptr;
  const char* description = SECOID_FindOIDTagDescription(tag);
  return description != nullptr ? description : "an unknown algorithm";
}

namespace {

// Three buffers: one being filled, one being hashed, one ready to go.
constexpr int BUFFER_COUNT = 3;

}  // namespace

// Buffers are used round-robin; as the worker hashes them in queue order,
// the next buffer to fill is always the oldest one queued.
struct PieceHasher::State {
  // Not owned; it must outlive the hasher.
  Sha384* digest = nullptr;
  MallocPtr<unsigned char> buffers[BUFFER_COUNT];
  int buffer_count = 0;
  size_t lengths[BUFFER_COUNT] = {};
  bool queued[BUFFER_COUNT] = {};
  int next_fill = 0;
  int next_hash = 0;
  uint64_t hashed_bytes = 0;  // region offset of the next piece to hash
  // Region offset where the first failing piece started.
  uint64_t failed_at = 0;
  std::atomic<bool> failed{false};

  bool background = false;
  bool stopping = false;
  std::mutex lock;
  std::condition_variable changed;
  std::thread worker;

  // Updates the digest with one piece unless an earlier piece failed.
  void update(const unsigned char* bytes, size_t length) {
    // Once a piece fails, later pieces are skipped and hashed_bytes stops. Example: after pieces
    // of 100 and 200 bytes, a failing third records 300.
    if (failed.load()) return;
    if (digest->update(bytes, length) != 0) {
      failed_at = hashed_bytes;
      failed.store(true);
    }
    hashed_bytes += length;
  }

  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [this] { return stopping || queued[next_hash]; });
      // Buffers are queued in ring order, so an empty next slot means nothing is queued; queued
      // pieces are still hashed before stopping.
      if (!queued[next_hash]) return;  // stopping with nothing left to hash
      int index = next_hash;
      // The lock is released while hashing so the caller can fill another buffer; the slot stays
      // queued, so next_buffer cannot hand it out meanwhile.
      guard.unlock();
      update(buffers[index].get(), lengths[index]);
      guard.lock();
      queued[index] = false;
      next_hash = (next_hash + 1) % buffer_count;
      // Wakes both next_buffer and finish.
      changed.notify_all();
    }
  }
};

PieceHasher::PieceHasher(Sha384* digest, bool background) : state_(new State) {
  state_->digest = digest;
  // buffer_count counts the buffers allocated before the first failed malloc; with none,
  // next_buffer returns null.
  int wanted = background ? BUFFER_COUNT : 1;
  for (int i = 0; i < wanted; ++i) {
    state_->buffers[i].reset(static_cast<unsigned char*>(malloc(PIECE_SIZE)));
    if (!state_->buffers[i]) break;
    state_->buffer_count = i + 1;
  }
  // Overlap needs at least two buffers; if the thread cannot start, hashing stays on the caller's
  // thread.
  if (background && state_->buffer_count >= 2) {
    try {
      state_->worker = std::thread([state = state_.get()] { state->run(); });
      state_->background = true;
    } catch (const std::system_error&) {
      // no second thread: hash on this one
    }
  }
  // Without a worker only buffers[0] is used and next_fill stays 0.
  if (!state_->background && state_->buffer_count > 1) state_->buffer_count = 1;
}

PieceHasher::~PieceHasher() {
  if (!state_->background) return;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // The worker finishes every queued buffer before it sees stopping and exits, so the join waits
    // for them.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->worker.join();
}

unsigned char* PieceHasher::next_buffer() {
  State& s = *state_;
  if (s.buffer_count == 0) return nullptr;
  if (s.background) {
    std::unique_lock<std::mutex> guard(s.lock);
    // Blocks until the worker has hashed the buffer about to be reused.
    s.changed.wait(guard, [&s] { return !s.queued[s.next_fill]; });
  }
  return s.buffers[s.next_fill].get();
}

void PieceHasher::hash(size_t length) {
  State& s = *state_;
  if (!s.background) {
    // Without a worker, the piece is hashed right away on the caller's thread.
    s.update(s.buffers[0].get(), length);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.lengths[s.next_fill] = length;
    s.queued[s.next_fill] = true;
    s.next_fill = (s.next_fill + 1) % s.buffer_count;
  }
  s.changed.notify_all();
}

bool PieceHasher::failed() const { return state_->failed.load(); }

int PieceHasher::finish(uint64_t* failed_at) {
  State& s = *state_;
  if (s.background) {
    std::unique_lock<std::mutex> guard(s.lock);
    // After this wait no buffer is queued, so failed and failed_at are final.
    s.changed.wait(guard, [&s] {
      for (int i = 0; i < s.buffer_count; ++i)
        if (s.queued[i]) return false;
      return true;
    });
  }
  if (!s.failed.load()) return 0;
  if (failed_at != nullptr) *failed_at = s.failed_at;
  return -1;
}
