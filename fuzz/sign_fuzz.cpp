// Fuzz target for the stream reader of signing: the source is whatever the
// fuzzer made, the key is the throwaway one of the build's signing database.
// Whatever the outcome, a failure must leave no target behind.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tav_archive.h"
#include "tav_signing.h"

using tavfuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavfuzz::clear_scratch();
  int descriptors = tavfuzz::open_descriptor_count();
  std::string source = tavfuzz::put_file("in.tav", data, size);
  std::string target = tavfuzz::plant_previous_output("signed.tav");
  char nickname[] = "fuzzsigner";
  char* nicknames[] = {nickname};
  int status = tav_sign_into(TAV_FUZZ_SIGN_DB, nicknames, 1, nullptr, nullptr, source.c_str(),
                             target.c_str());
  require(status == 0 || status == -1, "signing returned an unknown status");
  if (status == 0) {
    std::string signed_bytes = tavfuzz::read_file(target);
    require(signed_bytes.size() >= 20 + 8 + 256 &&
                read_be32(reinterpret_cast<const unsigned char*>(signed_bytes.data()) +
                          TAV_SIGNATURE_COUNT_POS) == 1,
            "a signed target without its one signature");
  } else {
    require(tavfuzz::holds_previous_output(target), "a failed signing touched its target");
  }
  require(tavfuzz::read_file(source).size() == size, "signing changed its source");
  require(tavfuzz::open_descriptor_count() == descriptors, "a file descriptor was left open");
  return 0;
}
