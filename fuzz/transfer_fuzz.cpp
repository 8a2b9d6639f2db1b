// Fuzz target for the stream readers of stripping, signature export and
// signature import (with a fixed, well-formed base64 signature of 256 bytes).
// Beyond surviving, each failure must leave no output, a successful import
// must keep the archive's length, and a signature exported and imported back
// at the same position must give the archive back byte for byte, unless an
// entry lies outside the content area (import refuses such a source).
#include <fcntl.h>  // open

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "tav_format.h"
#include "tav_layout.h"
#include "tav_signing.h"
#include "unique_fd.h"

using tavfuzz::require;

namespace {

std::string fixed_signature_text;

// Length of the signature entry at index, when the archive's bytes hold a
// signature count below 9 and every signature entry whole, as import needs.
std::optional<uint32_t> signature_length(const uint8_t* data, size_t size, uint32_t index) {
  if (size < TAV_SIGNATURE_ENTRIES_POS) return std::nullopt;
  uint32_t count = read_be32(data + TAV_SIGNATURE_COUNT_POS);
  if (count > TAV_MAX_SIGNATURES || index >= count) return std::nullopt;
  uint64_t pos = TAV_SIGNATURE_ENTRIES_POS;
  std::optional<uint32_t> wanted;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + TAV_SIGNATURE_ENTRY_HEADER > size) return std::nullopt;
    uint32_t length = read_be32(data + pos + 4);
    if (i == index) wanted = length;
    pos += TAV_SIGNATURE_ENTRY_HEADER + uint64_t{length};
    if (pos > size) return std::nullopt;
  }
  return wanted;
}

// Whether every entry of the archive at path lies in its content area.
bool contents_in_area(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  require(fd.get() >= 0, "cannot open the input");
  TavLayout layout;
  return tav_read_layout_of(fd.get(), 0, &layout) == 0 && !layout.read_failed &&
         tav_check_content_ranges(fd.get(), layout) == 0;
}

void strip(const std::string& source) {
  std::string output = tavfuzz::plant_previous_output("stripped.tav");
  int status = tav_strip_signatures(source.c_str(), output.c_str());
  require(status == 0 || status == -1, "stripping returned an unknown status");
  if (status != 0) require(tavfuzz::holds_previous_output(output), "a failed strip touched its output");
}

void export_then_import(const std::string& source, const uint8_t* data, size_t size, int index) {
  std::string text = tavfuzz::plant_previous_output("signature.b64");
  std::string output = tavfuzz::plant_previous_output("imported.tav");
  int exported = tav_export_signature(source.c_str(), index, text.c_str());
  require(exported == 0 || exported == -1, "export returned an unknown status");
  if (exported != 0) {
    require(tavfuzz::holds_previous_output(text), "a failed export touched its output");
    return;
  }
  int imported = tav_insert_signature(source.c_str(), index, text.c_str(), output.c_str());
  require(imported == 0 || imported == -1, "import returned an unknown status");
  std::optional<uint32_t> length = signature_length(data, size, static_cast<uint32_t>(index));
  if (length && *length > 0 && contents_in_area(source)) {
    // Export succeeded and import's own limits (at most 8 signatures, every
    // entry in the content area) hold.
    require(imported == 0, "a signature exported could not be imported back");
    std::string round_trip = tavfuzz::read_file(output);
    require(round_trip.size() == size && memcmp(round_trip.data(), data, size) == 0,
            "export then import did not give the archive back");
  }
  if (imported != 0) require(tavfuzz::holds_previous_output(output), "a failed import touched its output");
  remove(output.c_str());
}

void import_fixed(const std::string& source, size_t size) {
  std::string text = tavfuzz::put_file("fixed.b64", fixed_signature_text);
  std::string output = tavfuzz::plant_previous_output("fixed-imported.tav");
  int status = tav_insert_signature(source.c_str(), 0, text.c_str(), output.c_str());
  require(status == 0 || status == -1, "import returned an unknown status");
  if (status == 0)
    require(tavfuzz::read_file(output).size() == size, "an import changed the archive's length");
  else
    require(tavfuzz::holds_previous_output(output), "a failed import touched its output");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixed_signature_text = tavfuzz::read_file(TAV_FUZZ_DATA_DIR "/../corpus/base64_fuzz/signature");
  require(!fixed_signature_text.empty(), "the fixed signature text is missing");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavfuzz::clear_scratch();
  int descriptors = tavfuzz::open_descriptor_count();
  std::string source = tavfuzz::put_file("in.tav", data, size);
  strip(source);
  export_then_import(source, data, size, 0);
  export_then_import(source, data, size, 1);
  import_fixed(source, size);
  require(tavfuzz::read_file(source).size() == size, "a transfer changed its source");
  require(tavfuzz::open_descriptor_count() == descriptors, "a file descriptor was left open");
  return 0;
}
