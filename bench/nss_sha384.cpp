// One SHA-384 pass of NSS over a file, read front to back in 1 MiB pieces:
// the floor against which signing and verifying are measured.
//
//   nss_sha384 FILE     prints the digest in hex
#include <fcntl.h>   // open
#include <unistd.h>  // read, close

#include <nss.h>      // NSS_NoDB_Init, NSS_Shutdown
#include <pk11pub.h>  // PK11_CreateDigestContext, PK11_DigestOp, PK11_DigestFinal
#include <secoid.h>   // SEC_OID_SHA384

#include <cerrno>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: nss_sha384 FILE\n");
    return 2;
  }
  if (NSS_NoDB_Init(nullptr) != SECSuccess) {
    fprintf(stderr, "ERROR: could not initialise NSS\n");
    return 1;
  }
  int status = 1;
  int fd = open(argv[1], O_RDONLY);
  PK11Context* digest = PK11_CreateDigestContext(SEC_OID_SHA384);
  if (fd < 0) {
    perror(argv[1]);
  } else if (digest == nullptr || PK11_DigestBegin(digest) != SECSuccess) {
    fprintf(stderr, "ERROR: could not start SHA-384\n");
  } else {
    std::vector<unsigned char> piece(1 << 20);
    ssize_t got;
    bool ok = true;
    while ((got = read(fd, piece.data(), piece.size())) != 0) {
      if (got < 0) {
        if (errno == EINTR) continue;
        perror(argv[1]);
        ok = false;
        break;
      }
      if (PK11_DigestOp(digest, piece.data(), static_cast<unsigned>(got)) != SECSuccess) {
        fprintf(stderr, "ERROR: SHA-384 update failed\n");
        ok = false;
        break;
      }
    }
    unsigned char out[48];
    unsigned length = 0;
    if (ok && PK11_DigestFinal(digest, out, &length, sizeof out) == SECSuccess) {
      for (unsigned i = 0; i < length; ++i) printf("%02x", out[i]);
      printf("\n");
      status = 0;
    }
  }
  if (digest != nullptr) PK11_DestroyContext(digest, PR_TRUE);
  if (fd >= 0) close(fd);
  NSS_Shutdown();
  return status;
}
