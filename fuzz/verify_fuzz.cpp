// Fuzz target for signature verification: the reading pass over the
// signature block and the hashing pass over the whole archive, against a fixed
// certificate (fuzz/data/verify_cert.der; the signed seeds carry real
// signatures made with its key). The certificate is named once, twice and
// three times, so archives of one to three signatures reach the checks.
#include <nss.h>  // NSS_NoDB_Init

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tav_archive.h"
#include "tav_verification.h"

using tavfuzz::require;

namespace {

std::string certificate;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  require(NSS_NoDB_Init(nullptr) == SECSuccess, "NSS could not be initialised");
  certificate = tavfuzz::read_file(TAV_FUZZ_DATA_DIR "/verify_cert.der");
  require(!certificate.empty(), "the fixed certificate is missing");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int descriptors = tavfuzz::open_descriptor_count();
  std::string path = tavfuzz::put_file("in.tav", data, size);
  TavArchivePtr archive;
  if (tav_open(path.c_str(), &archive) != 0) return 0;

  const auto* der = reinterpret_cast<const unsigned char*>(certificate.data());
  const unsigned char* certificates[3] = {der, der, der};
  uint32_t lengths[3];
  for (uint32_t& length : lengths) length = static_cast<uint32_t>(certificate.size());
  for (int count = 1; count <= 3; ++count) {
    int status = tav_verify_all(archive.get(), certificates, lengths, count);
    require(status == 0 || status == -1, "verification returned an unknown status");
    // Verification only reads: the archive must read as the file's bytes still.
    std::string read(size, '\0');
    uint64_t cursor = 0;
    require(archive->size() == size && buf_read_exact(archive.get(), read.data(), &cursor, size) == 0 &&
                memcmp(read.data(), data, size) == 0,
            "verification changed the archive");
  }
  archive.reset();
  require(tavfuzz::open_descriptor_count() == descriptors, "a file descriptor was left open");
  return 0;
}
