// The SHA-384 digest of an archive's signed data. Signing and verification
// hash the signed data once and make or check every signature from that one
// digest, so the cost of a run does not grow with the number of certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <cert.h>     // CERTCertificate
#include <pk11pub.h>  // PK11Context

#include "nss_owners.h"  // DigestContextPtr

constexpr unsigned SHA384_DIGEST_LENGTH = 48;

// A begun SHA-384 context, or null. NSS must be initialised.
DigestContextPtr begin_sha384();
// Ends the context and puts the 48-byte digest in digest. 0 or -1.
int finish_sha384(PK11Context* context, unsigned char* digest);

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
  PieceHasher(PK11Context* digest, bool background);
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
