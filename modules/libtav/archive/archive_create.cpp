// Archive creation: header, product information block, the input files'
// contents in command-line order, then the index; finally the index offset and
// the archive size are patched into the header.
#include <fcntl.h>     // open, O_NONBLOCK
#include <sys/stat.h>  // stat, S_ISREG

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive_internal.h"
#include "file_copy.h"
#include "tav_resources.h"

namespace {

// Small files are copied through the output stream, whose large buffer lets
// many of them share one write call; from this size on a file's content is
// moved by the kernel instead, without passing through user space.
constexpr size_t OUTPUT_STREAM_BUFFER = 1 << 20;
constexpr uint32_t KERNEL_COPY_MIN_LENGTH = 64 * 1024;

// Owns the builder's index buffer for the length of one creation.
struct IndexBuilderOwner {
  TavIndexBuilder builder{nullptr, 0, 0, TAV_CREATED_HEADER_SIZE, 0};
  ~IndexBuilderOwner() { free(builder.data); }
};

int write_all(FILE* out, const void* bytes, size_t n) {
  return fwrite(bytes, n, 1, out) == 1 ? 0 : -1;
}

int write_u32(FILE* out, uint32_t v) {
  unsigned char field[4];
  write_be32(field, v);
  return write_all(out, field, sizeof field);
}

// Makes room for needed more bytes: the capacity becomes the next multiple of
// BLOCK_SIZE strictly above the bytes in use after the append.
int reserve_index(TavIndexBuilder* builder, uint32_t needed) {
  if (builder->allocated - builder->used >= needed) return 0;
  uint64_t wanted = uint64_t{builder->used} + needed;
  uint64_t capacity = (wanted / BLOCK_SIZE) * BLOCK_SIZE + BLOCK_SIZE;
  if (capacity > UINT32_MAX) return -1;
  void* grown = realloc(builder->data, static_cast<size_t>(capacity));
  if (grown == nullptr) return -1;
  builder->data = static_cast<unsigned char*>(grown);
  builder->allocated = static_cast<uint32_t>(capacity);
  return 0;
}

int append_index_entry(TavIndexBuilder* builder, const char* name, uint32_t length,
                       uint32_t flags) {
  size_t name_size = strlen(name) + 1;
  if (name_size > UINT32_MAX - TAV_INDEX_ENTRY_FIXED_SIZE) return -1;
  uint32_t entry_size = static_cast<uint32_t>(TAV_INDEX_ENTRY_FIXED_SIZE + name_size);
  if (reserve_index(builder, entry_size) != 0) return -1;
  unsigned char* entry = builder->data + builder->used;
  write_be32(entry, builder->next_offset);
  write_be32(entry + 4, length);
  write_be32(entry + 8, flags);
  memcpy(entry + TAV_INDEX_ENTRY_FIXED_SIZE, name, name_size);
  builder->used += entry_size;
  return 0;
}

// Copies exactly length bytes of the input, open as input_fd, to out. A read
// error or an early end of file fails: the index already records length, so
// anything else would leave every later offset wrong. Bytes beyond length (a
// file that grew) are not copied. Returns FILE_COPY_OK, or
// FILE_COPY_READ_FAILED after its message, or FILE_COPY_WRITE_FAILED (errno
// set), which the caller reports.
int copy_recorded_length(int input_fd, FILE* out, uint32_t length, const char* path) {
  if (length >= KERNEL_COPY_MIN_LENGTH) {
    // Past the stream: flushed first, and told where its descriptor stands after.
    if (fflush(out) != 0) return FILE_COPY_WRITE_FAILED;
    uint64_t in_offset = 0;
    uint64_t copied = 0;
    int status = copy_file_bytes(input_fd, &in_offset, fileno(out), length, &copied);
    if (status == FILE_COPY_READ_FAILED)
      fprintf(stderr, "ERROR: could not read file in tav_concat_file(): %s\n", path);
    if (status == FILE_COPY_OK && resync_stream_position(out) != 0) return FILE_COPY_WRITE_FAILED;
    return status;
  }
  unsigned char piece[BLOCK_SIZE];
  uint32_t done = 0;
  while (done < length) {
    uint32_t left = length - done;
    size_t want = left < BLOCK_SIZE ? left : BLOCK_SIZE;
    int64_t got = read_file_at(input_fd, piece, want, done);
    if (got <= 0) {
      fprintf(stderr, "ERROR: could not read file in tav_concat_file(): %s\n", path);
      return FILE_COPY_READ_FAILED;
    }
    if (write_all(out, piece, static_cast<size_t>(got)) != 0) return FILE_COPY_WRITE_FAILED;
    done += static_cast<uint32_t>(got);
  }
  return FILE_COPY_OK;
}

int write_header(FILE* out) {
  unsigned char header[TAV_CREATED_HEADER_SIZE] = {};
  memcpy(header, TAV_MAGIC, TAV_MAGIC_SIZE);
  // index offset, archive size and signature count stay zero until the patch
  write_be32(header + TAV_SIGNATURE_ENTRIES_POS, 1);  // one additional block
  return write_all(out, header, sizeof header);
}

int write_index(FILE* out, const TavIndexBuilder& builder) {
  if (write_u32(out, builder.used) != 0) return -1;
  if (builder.used == 0) return 0;
  return write_all(out, builder.data, builder.used);
}

// Writes the final index offset and archive size into the header.
int patch_header(FILE* out, const TavIndexBuilder& builder) {
  unsigned char fields[12];
  write_be32(fields, builder.next_offset);
  write_be64(fields + 4, uint64_t{builder.next_offset} + 4 + builder.used);
  if (fseeko(out, TAV_INDEX_OFFSET_POS, SEEK_SET) != 0) return -1;
  return write_all(out, fields, sizeof fields);
}

// What one lookup of an input found: its type and permission bits, and its
// size. A mode of 0 means the input was not found then.
struct InputStatus {
  mode_t mode;
  off_t size;
};

// An input that is the output file itself (`tav -c out.tav *` run a second
// time) would be read back while its replacement is written: a file that is
// only being replaced would be stored inside itself. Only an output that
// exists already can be an input, so only then are the inputs checked; what
// each lookup found is kept in found, so that no input is looked up twice.
int check_output_not_an_input(const char* path, int file_count, char** files,
                              std::vector<InputStatus>* found) {
  struct stat output;
  if (stat(path, &output) != 0) return 0;
  found->assign(static_cast<size_t>(file_count), InputStatus{0, 0});
  for (int i = 0; i < file_count; ++i) {
    struct stat input;
    if (stat(files[i], &input) != 0) continue;
    if (input.st_dev == output.st_dev && input.st_ino == output.st_ino) {
      fprintf(stderr, "ERROR: the target file is also an input: %s\n", files[i]);
      return -1;
    }
    (*found)[static_cast<size_t>(i)] = InputStatus{input.st_mode, input.st_size};
  }
  return 0;
}

bool size_fits(off_t size) { return size >= 0 && size <= INT32_MAX; }

int report_not_found(const char* path) {
  fprintf(stderr, "ERROR: file not found: %s\n", path);
  return -1;
}

int report_not_regular(const char* path) {
  fprintf(stderr, "ERROR: not a regular file: %s\n", path);
  return -1;
}

// Reports a failed write of the output with the system's error, in the words
// commit_output uses for a failed flush or close.
int report_write_failure(const char* path) {
  fprintf(stderr, "ERROR: could not write target file: %s: %s\n", path, strerror(errno));
  return -1;
}

// The product information block holds the channel name and the version in
// fixed room; longer ones are refused with a message.
int check_product_info(const ProductInfo* info) {
  if (info == nullptr || info->channel_name == nullptr || info->product_version == nullptr) {
    fprintf(stderr, "ERROR: product information missing in tav_build()\n");
    return -1;
  }
  if (strlen(info->channel_name) > MAX_CHANNEL_NAME_LENGTH) {
    fprintf(stderr, "ERROR: TAV channel ID is longer than %d bytes\n",
            static_cast<int>(MAX_CHANNEL_NAME_LENGTH));
    return -1;
  }
  if (strlen(info->product_version) > MAX_PRODUCT_VERSION_LENGTH) {
    fprintf(stderr, "ERROR: Version is longer than %d bytes\n",
            static_cast<int>(MAX_PRODUCT_VERSION_LENGTH));
    return -1;
  }
  return 0;
}

}  // namespace

int emit_product_info_block(FILE* out, TavIndexBuilder* builder, const ProductInfo* info) {
  if (info == nullptr || info->channel_name == nullptr || info->product_version == nullptr)
    return -1;
  size_t channel_length = strlen(info->channel_name);
  size_t version_length = strlen(info->product_version);
  if (channel_length > MAX_CHANNEL_NAME_LENGTH || version_length > MAX_PRODUCT_VERSION_LENGTH)
    return -1;
  if (builder != nullptr) builder->next_offset += PRODUCT_INFO_BLOCK_SIZE;

  static const unsigned char zeros[PRODUCT_INFO_BLOCK_SIZE] = {};
  size_t filler = PRODUCT_INFO_BLOCK_SIZE - 2 * sizeof(uint32_t) - 2 - channel_length -
                  version_length;
  if (write_u32(out, PRODUCT_INFO_BLOCK_SIZE) != 0) return -1;
  if (write_u32(out, PRODUCT_INFO_BLOCK_ID) != 0) return -1;
  if (write_all(out, info->channel_name, channel_length + 1) != 0) return -1;
  if (write_all(out, info->product_version, version_length + 1) != 0) return -1;
  if (filler > 0 && write_all(out, zeros, filler) != 0) return -1;
  return 0;
}

namespace {

// tav_concat_file, with the input's lookup already done when known.mode is
// not 0. The type and the size found by that one lookup are what is checked
// and recorded.
int concat_input(FILE* out, TavIndexBuilder* builder, const char* path, InputStatus known) {
  if (known.mode == 0) {
    struct stat status;
    if (stat(path, &status) != 0) return report_not_found(path);
    known = InputStatus{status.st_mode, status.st_size};
  }
  // A FIFO or a device would block the run or never end; a directory has no
  // content to read, whatever size it reports.
  if (!S_ISREG(known.mode)) return report_not_regular(path);
  if (!size_fits(known.size)) return report_not_found(path);
  // Opened without blocking in case the name was swapped for a FIFO since the
  // lookup: reading it by offset then fails at once, as does reading any file
  // that holds less than the size recorded.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "ERROR: could not open file in tav_concat_file()\n");
    perror(path);
    return -1;
  }
  FdOwner input(fd);
  uint32_t length = static_cast<uint32_t>(known.size);
  // An archive past TAV_MAX_SIZE is refused at the end anyway; refusing here
  // keeps next_offset from wrapping and spares copying gigabytes for nothing.
  if (uint64_t{builder->next_offset} + length > TAV_MAX_SIZE) {
    fprintf(stderr, "ERROR: the archive would exceed %llu bytes with file: %s\n",
            static_cast<unsigned long long>(TAV_MAX_SIZE), path);
    return -1;
  }
  if (append_index_entry(builder, path, length, static_cast<uint32_t>(known.mode) & 0777) != 0) {
    fprintf(stderr, "ERROR: could not grow the index in tav_concat_file(): %s\n", path);
    return -1;
  }
  builder->next_offset += length;
  int copied = copy_recorded_length(fd, out, length, path);
  if (copied == FILE_COPY_WRITE_FAILED) builder->output_failed = 1;
  return copied == FILE_COPY_OK ? 0 : -1;
}

}  // namespace

int tav_concat_file(FILE* out, TavIndexBuilder* builder, const char* path) {
  return concat_input(out, builder, path, InputStatus{0, 0});
}

int tav_build(const char* path, int file_count, char** files, const ProductInfo* info) {
  std::vector<InputStatus> found;
  if (check_output_not_an_input(path, file_count, files, &found) != 0) return -1;
  OutputGuard guard;
  // Declared before the stream so that it outlives it on every path.
  MallocPtr<char> stream_buffer(static_cast<char*>(malloc(OUTPUT_STREAM_BUFFER)));
  // The header is patched in at the end: the output must seek.
  FilePtr out(open_output(path, "wb", guard, /*needs_seek=*/true));
  if (!out) return report_output_open_failure("could not create target file", path);
  if (stream_buffer) setvbuf(out.get(), stream_buffer.get(), _IOFBF, OUTPUT_STREAM_BUFFER);

  IndexBuilderOwner owner;
  TavIndexBuilder& builder = owner.builder;
  if (write_header(out.get()) != 0) return report_write_failure(path);
  if (check_product_info(info) != 0) return -1;
  if (emit_product_info_block(out.get(), &builder, info) != 0) return report_write_failure(path);
  for (int i = 0; i < file_count; ++i) {
    // An input's own failures are reported by tav_concat_file; a failed write
    // to the output is reported here, where its path is known.
    InputStatus known = found.empty() ? InputStatus{0, 0} : found[static_cast<size_t>(i)];
    if (concat_input(out.get(), &builder, files[i], known) != 0)
      return ferror(out.get()) || builder.output_failed ? report_write_failure(path) : -1;
  }
  if (write_index(out.get(), builder) != 0) return report_write_failure(path);
  off_t end = ftello(out.get());
  if (end < 0) return report_write_failure(path);
  if (static_cast<uint64_t>(end) > TAV_MAX_SIZE) {
    fprintf(stderr, "ERROR: the archive would exceed %llu bytes: %s\n",
            static_cast<unsigned long long>(TAV_MAX_SIZE), path);
    return -1;
  }
  if (patch_header(out.get(), builder) != 0) return report_write_failure(path);
  return commit_output(out, guard, path);
}
