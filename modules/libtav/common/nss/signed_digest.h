// The SHA-384 digest of an archive's signed data. Signing and verification
// hash the signed data once and make or check every signature from that one
// digest, so the cost of a run does not grow with the number of certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <cert.h>     // CERTCertificate
#include <pk11pub.h>  // PK11Context


constexpr unsigned SHA384_DIGEST_LENGTH = 48;

// Where a SHA-384 computation runs. NSS keeps the keys, certificates, tokens
// and RSA operations in every case; only the hash of the signed data may run
// in libcrypto, whose SHA-512 family code uses the processor's vector units
// and is much faster than NSS's own.
enum class Sha384Backend {
  Fastest,  // libcrypto where the build has it and NSS is not in FIPS mode, else NSS
  Nss,
  Libcrypto,  // fails to begin in a build without libcrypto
};

// One SHA-384 computation, begun on a backend, fed in pieces, finished once.
class Sha384 {
 public:
  Sha384() = default;
  ~Sha384();
  Sha384(const Sha384&) = delete;
  Sha384& operator=(const Sha384&) = delete;

  // NSS must be initialised (its FIPS mode decides what Fastest means). 0 or -1.
  int begin(Sha384Backend backend);
  // 0 or -1; length may be 0. Fails once the digest is finished.
  int update(const unsigned char* bytes, size_t length);
  // Puts the 48-byte digest in digest. 0 or -1.
  int finish(unsigned char* digest);
  // The backend begun: Nss or Libcrypto.
  Sha384Backend backend() const { return backend_; }

 private:
  Sha384Backend backend_ = Sha384Backend::Nss;
  PK11Context* nss_ = nullptr;
  void* libcrypto_ = nullptr;  // EVP_MD_CTX, kept out of this header
  bool finished_ = false;
};
using DigestContextPtr = std::unique_ptr<Sha384>;

// Whether this build can hash with libcrypto at all.
bool sha384_has_libcrypto();

// A begun SHA-384 context on the fastest backend, or null. NSS must be
// initialised.
DigestContextPtr begin_sha384();
// Ends the context and puts the 48-byte digest in digest. 0 or -1.
int finish_sha384(Sha384* context, unsigned char* digest);

// Every signature is RSA PKCS #1 v1.5, which only a key whose public key
// algorithm is rsaEncryption may make or check: a key restricted to RSA-PSS
// must not, and EC or DSA keys cannot. Returns nullptr for an rsaEncryption
// key, else a description of the certificate's key algorithm for messages.
const char* non_rsa_key_algorithm(const CERTCertificate* certificate);

// Hashes pieces of a long region in the order they are handed over, on a
// second thread when asked to, so that reading and writing the next piece
// overlaps hashing this one. The caller fills the buffer that next_buffer()
// gives and queues it with hash(); it must not touch the digest context again before
// finish() has returned.
class PieceHasher {
 public:
  static constexpr size_t PIECE_SIZE = 256 * 1024;

  // background: hash on a second thread (else in hash() itself). If the
  // thread or the buffers cannot be had, hashing falls back to the caller's
  // thread and to one buffer.
  PieceHasher(Sha384* digest, bool background);
  ~PieceHasher();
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // A buffer of PIECE_SIZE bytes that is free to fill; null only if no
  // buffer could be allocated at all. Waits while every buffer is queued.
  unsigned char* next_buffer();
  // Queues the first length bytes of the buffer last returned by next_buffer().
  void hash(size_t length);
  // True once an update has failed; later pieces are then dropped.
  bool failed() const;
  // Waits until every queued piece is hashed. Returns 0, or -1 when an
  // update failed, with *failed_at the region offset of the first piece that
  // failed (the total of the lengths queued before it).
  int finish(uint64_t* failed_at);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
