// Fuzz target for the base64 side of signature import: the signature text is
// whatever the fuzzer made, the archive a fixed, signed one with a 256-byte
// signature at position 0. A successful import may change only that
// signature's bytes; a failed one leaves no output.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tav_format.h"
#include "tav_signing.h"

using tavfuzz::require;

namespace {

std::string archive_bytes;
constexpr size_t kSignatureStart = TAV_SIGNATURE_ENTRIES_POS + TAV_SIGNATURE_ENTRY_HEADER;
constexpr size_t kSignatureLength = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  archive_bytes = tavfuzz::read_file(TAV_FUZZ_DATA_DIR "/signed-one.tav");
  require(archive_bytes.size() > kSignatureStart + kSignatureLength,
          "the fixed signed archive is missing");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavfuzz::clear_scratch();
  int descriptors = tavfuzz::open_descriptor_count();
  std::string archive = tavfuzz::put_file("in.tav", archive_bytes);
  std::string text = tavfuzz::put_file("signature.b64", data, size);
  std::string output = tavfuzz::plant_previous_output("imported.tav");
  int status = tav_insert_signature(archive.c_str(), 0, text.c_str(), output.c_str());
  require(status == 0 || status == -1, "import returned an unknown status");
  if (status == 0) {
    std::string imported = tavfuzz::read_file(output);
    require(imported.size() == archive_bytes.size(), "an import changed the archive's length");
    require(memcmp(imported.data(), archive_bytes.data(), kSignatureStart) == 0 &&
                memcmp(imported.data() + kSignatureStart + kSignatureLength,
                       archive_bytes.data() + kSignatureStart + kSignatureLength,
                       imported.size() - kSignatureStart - kSignatureLength) == 0,
            "an import changed bytes outside the signature");
  } else {
    require(tavfuzz::holds_previous_output(output), "a failed import touched its output");
  }
  require(tavfuzz::open_descriptor_count() == descriptors, "a file descriptor was left open");
  return 0;
}
