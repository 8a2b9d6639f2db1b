#include "signed_digest.h"

#include <secoid.h>  // SEC_OID_SHA384

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "tav_resources.h"  // MallocPtr

DigestContextPtr begin_sha384() {
  DigestContextPtr context(PK11_CreateDigestContext(SEC_OID_SHA384));
  if (context && PK11_DigestBegin(context.get()) != SECSuccess) context.reset();
  return context;
}

int finish_sha384(PK11Context* context, unsigned char* digest) {
  unsigned int length = 0;
  if (PK11_DigestFinal(context, digest, &length, SHA384_DIGEST_LENGTH) != SECSuccess ||
      length != SHA384_DIGEST_LENGTH)
    return -1;
  return 0;
}

const char* non_rsa_key_algorithm(const CERTCertificate* certificate) {
  SECOidTag tag = SECOID_GetAlgorithmTag(&certificate->subjectPublicKeyInfo.algorithm);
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
  PK11Context* digest = nullptr;
  MallocPtr<unsigned char> buffers[BUFFER_COUNT];
  int buffer_count = 0;
  size_t lengths[BUFFER_COUNT] = {};
  bool queued[BUFFER_COUNT] = {};
  int next_fill = 0;
  int next_hash = 0;
  uint64_t hashed_bytes = 0;  // region offset of the next piece to hash
  uint64_t failed_at = 0;
  std::atomic<bool> failed{false};

  bool background = false;
  bool stopping = false;
  std::mutex lock;
  std::condition_variable changed;
  std::thread worker;

  // Updates the digest with one piece unless an earlier piece failed.
  void update(const unsigned char* bytes, size_t length) {
    if (failed.load()) return;
    if (length != 0 &&
        PK11_DigestOp(digest, bytes, static_cast<unsigned int>(length)) != SECSuccess) {
      failed_at = hashed_bytes;
      failed.store(true);
    }
    hashed_bytes += length;
  }

  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [this] { return stopping || queued[next_hash]; });
      if (!queued[next_hash]) return;  // stopping with nothing left to hash
      int index = next_hash;
      guard.unlock();
      update(buffers[index].get(), lengths[index]);
      guard.lock();
      queued[index] = false;
      next_hash = (next_hash + 1) % buffer_count;
      changed.notify_all();
    }
  }
};

PieceHasher::PieceHasher(PK11Context* digest, bool background) : state_(new State) {
  state_->digest = digest;
  int wanted = background ? BUFFER_COUNT : 1;
  for (int i = 0; i < wanted; ++i) {
    state_->buffers[i].reset(static_cast<unsigned char*>(malloc(PIECE_SIZE)));
    if (!state_->buffers[i]) break;
    state_->buffer_count = i + 1;
  }
  if (background && state_->buffer_count >= 2) {
    try {
      state_->worker = std::thread([state = state_.get()] { state->run(); });
      state_->background = true;
    } catch (const std::system_error&) {
      // no second thread: hash on this one
    }
  }
  if (!state_->background && state_->buffer_count > 1) state_->buffer_count = 1;
}

PieceHasher::~PieceHasher() {
  if (!state_->background) return;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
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
    s.changed.wait(guard, [&s] { return !s.queued[s.next_fill]; });
  }
  return s.buffers[s.next_fill].get();
}

void PieceHasher::hash(size_t length) {
  State& s = *state_;
  if (!s.background) {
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
