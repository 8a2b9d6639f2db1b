// Fuzz target for everything that reads an archive opened from a file:
// loading, the index parse and enumeration (as the listing does it),
// the cursor reads, the archive information scan, the product information
// read, the detailed report and extraction into a scratch folder.
#include <fcntl.h>     // open
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // chdir, chroot, fchdir, fork, _exit

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_internal.h"  // scan_file_info
#include "fuzz_support.h"
#include "tool.h"
#include "unique_fd.h"

using tavfuzz::require;

namespace {

int collect_name(TavArchive*, const TavEntry* entry, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(entry->name);
  return 0;
}

int stop_at_third(TavArchive*, const TavEntry*, void* user) {
  int* seen = static_cast<int*>(user);
  return ++*seen == 3 ? 7 : 0;
}

// A name that could leave the extraction folder: absolute, or with a ".."
// component.
bool could_escape(const std::string& name) {
  if (!name.empty() && name[0] == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

void check_cursor_reads(TavArchive* archive, const uint8_t* data, size_t size) {
  // buf_read_upto must hand out every byte exactly once, then 0.
  uint64_t cursor = 0;
  uint64_t total = 0;
  unsigned char block[BLOCK_SIZE];
  for (;;) {
    int got = buf_read_upto(archive, block, &cursor, BLOCK_SIZE);
    require(got >= 0 && got <= static_cast<int>(BLOCK_SIZE), "buf_read_upto count out of range");
    if (got == 0) break;
    require(total + static_cast<uint64_t>(got) <= size &&
                memcmp(block, data + total, static_cast<size_t>(got)) == 0,
            "buf_read_upto copied the wrong bytes");
    total += static_cast<uint64_t>(got);
  }
  require(total == size && archive->size() == size && cursor == archive->size(),
          "buf_read_upto lost bytes");
  uint64_t end = archive->size();
  require(buf_read_exact(archive, block, &end, 1) != 0, "buf_read_exact read past the end");
  require(buf_skip(archive, &end, 1) != 0, "buf_skip moved past the end");
  require(end == archive->size(), "a failed cursor step moved the cursor");
}

void scan_every_request(TavArchive* archive) {
  // Every combination of requested outputs; a null output must never be written.
  for (unsigned mask = 0; mask < 32; ++mask) {
    int has_signature_block = 0;
    uint32_t signature_count = 0;
    int has_additional_blocks = 0;
    uint32_t additional_blocks_offset = 0;
    uint32_t additional_block_count = 0;
    uint64_t cursor = 0;
    int status = scan_file_info(archive, &cursor, (mask & 1) ? &has_signature_block : nullptr,
                                (mask & 2) ? &signature_count : nullptr,
                                (mask & 4) ? &has_additional_blocks : nullptr,
                                (mask & 8) ? &additional_blocks_offset : nullptr,
                                (mask & 16) ? &additional_block_count : nullptr);
    if ((mask & 5) == 0) require(status == -1, "scan_file_info succeeded with nothing requested");
    if (status == 0 && (mask & 4) && has_additional_blocks && (mask & 8))
      require(additional_blocks_offset <= archive->size(), "additional blocks lie past the end");
  }
}

void read_opened(const std::string& path, const uint8_t* data, size_t size) {
  TavArchivePtr archive;
  if (tav_open(path.c_str(), &archive) != 0) {
    require(archive == nullptr, "a failed load left an archive");
    return;
  }
  check_cursor_reads(archive.get(), data, size);
  scan_every_request(archive.get());
  tav_enum_items(archive.get(), print_entry_line, nullptr);
  archive.reset();

  // A callback's own result stops the enumeration and is passed through.
  if (tav_open(path.c_str(), &archive) != 0) return;
  int seen = 0;
  int status = tav_enum_items(archive.get(), stop_at_third, &seen);
  require(seen <= 3, "enumeration went on after the callback stopped it");
  if (seen == 3) require(status == 7, "the callback's result was not passed through");
}

void read_by_path(const std::string& path) {
  ProductInfoCopy info;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "cannot open the input");
  UniqueFd file(fd);
  if (read_product_info_block(file.get(), &info) == 0) {
    require(info.channel_name != nullptr && info.product_version != nullptr,
            "product information read without its strings");
    require(strlen(info.channel_name.get()) <= MAX_CHANNEL_NAME_LENGTH &&
                strlen(info.product_version.get()) <= MAX_PRODUCT_VERSION_LENGTH,
            "product information strings too long");
  }
  print_detailed_info(path.c_str());
}

std::vector<std::string> entry_names(const std::string& path) {
  std::vector<std::string> names;
  TavArchivePtr archive;
  if (tav_open(path.c_str(), &archive) != 0) return names;
  tav_enum_items(archive.get(), collect_name, &names);
  return names;
}

// Extraction writes into the scratch folder's "out". A name that could leave
// it is extracted in a child process shut into the scratch folder with chroot,
// so a fault in the extraction's own refusal of such names cannot touch
// anything else; the child's sanitizer report or crash fails the input.
void extract(const std::string& archive_path) {
  std::string out = tavfuzz::scratch_path("out");
  std::filesystem::create_directory(out);
  bool risky = false;
  for (const std::string& name : entry_names(archive_path)) risky = risky || could_escape(name);

  if (!risky) {
    // libFuzzer resolves its corpus and artifact paths against the working
    // directory: put it back afterwards.
    UniqueFd previous(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    require(previous.get() >= 0, "cannot open the working directory");
    require(chdir(out.c_str()) == 0, "cannot enter the extraction folder");
    tav_unpack(archive_path.c_str());
    require(fchdir(previous.get()) == 0, "cannot return to the working directory");
    return;
  }
  pid_t child = fork();
  require(child >= 0, "fork failed");
  if (child == 0) {
    // Without root there is no chroot; such names are then not extracted.
    if (chroot(tavfuzz::scratch_dir().c_str()) != 0) _exit(0);
    if (chdir("/out") != 0) _exit(2);
    std::string inside = "/" + archive_path.substr(archive_path.rfind('/') + 1);
    tav_unpack(inside.c_str());
    _exit(0);
  }
  int status = 0;
  pid_t waited;
  // libFuzzer's timeout alarm can interrupt the wait.
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  require(waited == child, "waitpid failed");
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "extraction in the shut-in child failed");
}

// The product information block that the refresh below writes.
std::string expected_block() {
  std::string block(PRODUCT_INFO_BLOCK_SIZE, '\0');
  auto* p = reinterpret_cast<unsigned char*>(block.data());
  write_be32(p, PRODUCT_INFO_BLOCK_SIZE);
  write_be32(p + 4, PRODUCT_INFO_BLOCK_ID);
  memcpy(p + 8, "fuzz-channel", 13);
  memcpy(p + 21, "9.9", 4);
  return block;
}

// The refresh rewrites at most the 104 bytes of one block in place: a
// failure changes nothing, a success changes nothing but that block.
void refresh(const uint8_t* data, size_t size) {
  std::string path = tavfuzz::put_file("refresh.tav", data, size);
  char channel[] = "fuzz-channel";
  char version[] = "9.9";
  ProductInfo info{channel, version};
  int status = renew_product_info_block(path.c_str(), &info);
  std::string after = tavfuzz::read_file(path);
  require(after.size() == size, "the refresh changed the archive's length");
  std::string before(reinterpret_cast<const char*>(data), size);
  if (status != 0) {
    require(after == before, "a failed refresh changed the archive");
    return;
  }
  static const std::string block = expected_block();
  size_t first = 0;
  while (first < size && after[first] == before[first]) ++first;
  if (first == size) return;  // the block held these strings already
  size_t last = size - 1;
  while (after[last] == before[last]) --last;
  bool found = false;
  for (size_t start = last >= block.size() ? last - block.size() + 1 : 0; start <= first; ++start)
    found = found || after.compare(start, block.size(), block) == 0;
  require(found, "the refresh changed bytes outside one product information block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavfuzz::clear_scratch();
  int descriptors = tavfuzz::open_descriptor_count();
  std::string path = tavfuzz::put_file("in.tav", data, size);
  read_opened(path, data, size);
  read_by_path(path);
  refresh(data, size);
  extract(path);
  require(tavfuzz::open_descriptor_count() == descriptors, "a file descriptor was left open");
  return 0;
}
