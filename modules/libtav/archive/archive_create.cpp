// Archive creation: header, product information block, the input files'
// contents in command-line order, then the index; finally the index offset and
// the archive size are patched into the header.
//
// The inputs named up front (the names of a file list, then the operands) are
// looked up, their names checked and their sizes summed before any content
// is copied, so a refused run costs no copying. A directory operand is walked
// in the pass that copies: each file below it is checked and opened as it is
// met (create_inputs.cpp), and its entry made with what its descriptor
// shows. A refusal met on the way discards the temporary output, so a failed
// run leaves no archive. Inputs are looked up, opened and (when small and
// in the page cache) read ahead of the one being added, by worker threads;
// the rest of the reads go through a ContentReader, which keeps reads that
// must wait for the disk in flight together.
#include <fcntl.h>     // open, O_NONBLOCK
#include <sys/stat.h>  // stat, fstat, S_ISREG
#include <unistd.h>    // STDOUT_FILENO

#include <algorithm>  // std::max
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>  // std::nothrow, std::bad_alloc
#include <string>
#include <utility>  // std::move
#include <vector>

#include "archive_internal.h"
#include "content_reader.h"
#include "create_inputs.h"
#include "diagnostics.h"
#include "file_copy.h"
#include "open_ahead.h"
#include "output_guard.h"

namespace {

// Small files are copied through the output stream, whose large buffer lets
// many of them share one write call (large ones are moved by the kernel).
constexpr size_t OUTPUT_STREAM_BUFFER = 1 << 20;

int write_all(FILE* out, const void* bytes, size_t n) {
  return fwrite(bytes, n, 1, out) == 1 ? 0 : -1;
}

int write_u32(FILE* out, uint32_t v) {
  unsigned char field[4];
  write_be32(field, v);
  return write_all(out, field, sizeof field);
}

uint32_t index_size(const TavIndexBuilder& builder) {
  // reserve_index keeps the index within 32-bit sizes
  return static_cast<uint32_t>(builder.data.size());
}

// Makes room for needed more bytes: the capacity at least doubles (so that
// appending n entries moves O(n) bytes, not O(n^2)) and becomes the next
// multiple of BLOCK_SIZE strictly above that, so that the index grows in
// whole blocks and never past a 32-bit size.
int reserve_index(TavIndexBuilder* builder, uint32_t needed) {
  std::vector<unsigned char>& data = builder->data;
  if (data.capacity() - data.size() >= needed) return 0;
  uint64_t wanted = uint64_t{data.size()} + needed;
  uint64_t doubled = std::max(wanted, uint64_t{data.capacity()} * 2);
  uint64_t capacity = (doubled / BLOCK_SIZE) * BLOCK_SIZE + BLOCK_SIZE;
  if (capacity > UINT32_MAX) capacity = (wanted / BLOCK_SIZE) * BLOCK_SIZE + BLOCK_SIZE;
  if (capacity > UINT32_MAX) return -1;
  try {
    data.reserve(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int append_index_entry(TavIndexBuilder* builder, const char* name, uint32_t length,
                       uint32_t flags) {
  size_t name_size = strlen(name) + 1;
  if (name_size > UINT32_MAX - TAV_INDEX_ENTRY_FIXED_SIZE) return -1;
  uint32_t entry_size = static_cast<uint32_t>(TAV_INDEX_ENTRY_FIXED_SIZE + name_size);
  if (reserve_index(builder, entry_size) != 0) return -1;
  unsigned char fields[TAV_INDEX_ENTRY_FIXED_SIZE];
  write_be32(fields, builder->next_offset);
  write_be32(fields + 4, length);
  write_be32(fields + 8, flags);
  // Within the capacity just reserved: neither insertion reallocates.
  builder->data.insert(builder->data.end(), fields, fields + sizeof fields);
  builder->data.insert(builder->data.end(), name, name + name_size);
  return 0;
}

int write_header(FILE* out) {
  unsigned char header[TAV_CREATED_HEADER_SIZE] = {};
  memcpy(header, TAV_MAGIC, TAV_MAGIC_SIZE);
  // index offset, archive size and signature count stay zero until the patch
  write_be32(header + TAV_SIGNATURE_ENTRIES_POS, 1);  // one additional block
  return write_all(out, header, sizeof header);
}

int write_index(FILE* out, const TavIndexBuilder& builder) {
  if (write_u32(out, index_size(builder)) != 0) return -1;
  if (builder.data.empty()) return 0;
  return write_all(out, builder.data.data(), builder.data.size());
}

// Writes the final index offset and archive size into the header.
int patch_header(FILE* out, const TavIndexBuilder& builder) {
  unsigned char fields[12];
  write_be32(fields, builder.next_offset);
  write_be64(fields + 4, uint64_t{builder.next_offset} + 4 + index_size(builder));
  if (fseeko(out, TAV_INDEX_OFFSET_POS, SEEK_SET) != 0) return -1;
  return write_all(out, fields, sizeof fields);
}

// Reports a failed write of the output with the system's error, in the words
// commit_output uses for a failed flush or close.
int report_write_failure(const char* path) {
  report_error("ERROR: could not write target file: %s: %s", path, strerror(errno));
  return -1;
}

// Why a ProductInfo cannot go into a product information block, whose fixed
// room holds a channel name of at most MAX_CHANNEL_NAME_LENGTH bytes and a
// version of at most MAX_PRODUCT_VERSION_LENGTH.
enum class ProductInfoFit { Fits, Missing, ChannelTooLong, VersionTooLong };

ProductInfoFit product_info_fit(const ProductInfo* info) {
  if (info == nullptr || info->channel_name == nullptr || info->product_version == nullptr)
    return ProductInfoFit::Missing;
  if (strlen(info->channel_name) > MAX_CHANNEL_NAME_LENGTH) return ProductInfoFit::ChannelTooLong;
  if (strlen(info->product_version) > MAX_PRODUCT_VERSION_LENGTH)
    return ProductInfoFit::VersionTooLong;
  return ProductInfoFit::Fits;
}

// Creation refuses a ProductInfo that does not fit with a message; the block
// writer itself fails without one. 0, or -1 after the message.
int check_product_info(const ProductInfo* info) {
  switch (product_info_fit(info)) {
    case ProductInfoFit::Fits:
      return 0;
    case ProductInfoFit::Missing:
      report_error("ERROR: product information missing in tav_build()");
      break;
    case ProductInfoFit::ChannelTooLong:
      report_error("ERROR: TAV channel ID is longer than %d bytes",
                   static_cast<int>(MAX_CHANNEL_NAME_LENGTH));
      break;
    case ProductInfoFit::VersionTooLong:
      report_error("ERROR: Version is longer than %d bytes",
                   static_cast<int>(MAX_PRODUCT_VERSION_LENGTH));
      break;
  }
  return -1;
}

}  // namespace

int emit_product_info_block(FILE* out, TavIndexBuilder* builder, const ProductInfo* info) {
  if (product_info_fit(info) != ProductInfoFit::Fits) return -1;
  size_t channel_length = strlen(info->channel_name);
  size_t version_length = strlen(info->product_version);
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

int report_too_large(const char* path) {
  report_error("ERROR: the archive would exceed %llu bytes: %s",
               static_cast<unsigned long long>(TAV_MAX_SIZE), path);
  return -1;
}

uint32_t entry_size(const char* name) {
  return static_cast<uint32_t>(TAV_INDEX_ENTRY_FIXED_SIZE + strlen(name) + 1);
}

// Refuses, before any content is copied, an archive that the inputs named up
// front would take past TAV_MAX_SIZE with the sizes their lookups found: at
// the first input whose content takes the contents past the limit (the
// refusal each copy makes too), else when their index entries then take the
// archive past it. Files found below a directory only add to both. 0, or -1
// after the message.
int check_named_sizes(const NamedInputs& named, uint64_t contents_start, const char* path) {
  uint64_t contents_end = contents_start;
  uint64_t index_bytes = 4;
  for (const NamedInput& input : named.inputs) {
    if (S_ISDIR(input.status.mode)) continue;
    uint64_t length = static_cast<uint64_t>(input.status.size);
    if (contents_end + length > TAV_MAX_SIZE) return report_contents_too_large(input.name);
    contents_end += length;
    index_bytes += entry_size(input.name);
  }
  if (contents_end + index_bytes <= TAV_MAX_SIZE) return 0;
  return report_too_large(path);
}

// Refuses two names named up front that would land on one path, before any
// content is copied. The names found below directories are checked with them
// once the walk is done (check_all_places).
int check_named_places(const NamedInputs& named) {
  std::vector<const char*> names;
  names.reserve(named.inputs.size());
  for (const NamedInput& input : named.inputs)
    if (!S_ISDIR(input.status.mode)) names.push_back(input.name);
  return check_distinct_places(names);
}

int check_all_places(const TavIndexBuilder& builder) {
  std::vector<const char*> names;
  uint32_t position = 0;
  while (position < index_size(builder)) {
    const char* name =
        reinterpret_cast<const char*>(builder.data.data() + position + TAV_INDEX_ENTRY_FIXED_SIZE);
    names.push_back(name);
    position += entry_size(name);
  }
  return check_distinct_places(names);
}

// The copying pass: makes each input's index entry and hands its content to
// the reader, in archive order.
struct ContentCopy {
  FILE* out;
  const char* path;  // the output's, for the messages
  TavIndexBuilder& builder;
  ContentReader reader;
  OpenAhead& ahead;

  ContentCopy(FILE* output, const char* output_path, TavIndexBuilder& index, ReadBackend backend,
              OpenAhead& opener)
      : out(output), path(output_path), builder(index), reader(output, backend), ahead(opener) {}

  const char* name_at(uint64_t position) const {
    return reinterpret_cast<const char*>(builder.data.data() + position +
                                         TAV_INDEX_ENTRY_FIXED_SIZE);
  }

  // Reports a failure of the reader: a read failure names its input, a
  // write failure the output. -1.
  int report(int status) {
    if (status == FILE_COPY_WRITE_FAILED || ferror(out)) {
      builder.output_failed = true;
      return report_write_failure(path);
    }
    report_error("ERROR: could not read file in tav_concat_file(): %s",
                 name_at(reader.failed_tag()));
    return -1;
  }

  // Creation's per-file step: gives the input its index entry and its place
  // after the contents so far, and queues its content, from its descriptor
  // or, when it was read whole already, from its bytes. An input that takes
  // the contents past the limit is refused before it is copied, and so is
  // one whose entry takes the archive past it with the index so far. 0, or
  // -1 after the message.
  int add(AheadResult& file, const char* name, uint32_t length, uint32_t flags) {
    UniqueFd input(std::move(file.fd));
    if (uint64_t{builder.next_offset} + length > TAV_MAX_SIZE)
      return report_contents_too_large(name);
    if (uint64_t{builder.next_offset} + length + 4 + index_size(builder) + entry_size(name) >
        TAV_MAX_SIZE)
      return report_too_large(path);
    uint32_t position = index_size(builder);
    if (append_index_entry(&builder, name, length, flags) != 0) {
      report_error("ERROR: could not grow the index in tav_concat_file(): %s", name);
      return -1;
    }
    builder.next_offset += length;
    int status = file.has_bytes ? reader.add_bytes(file.bytes, length, position)
                                : reader.add(input.release(), length, position);
    return status == FILE_COPY_OK ? 0 : report(status);
  }

  // A run of inputs named up front, opened ahead as named, without blocking
  // in case a name was swapped for a FIFO since the lookup: reading it by
  // offset then fails at once, as does reading any file that holds less
  // than the size recorded.
  int add_named(const NamedInput* inputs, size_t count) {
    std::vector<AheadRequest> requests(count);
    for (size_t i = 0; i < count; ++i)
      requests[i] = AheadRequest{AT_FDCWD, inputs[i].name, O_RDONLY | O_NONBLOCK | O_CLOEXEC,
                                 static_cast<int64_t>(inputs[i].status.size)};
    AheadRun run(ahead, requests.data(), count);
    for (size_t i = 0; i < count; ++i) {
      const NamedInput& input = inputs[i];
      AheadResult& file = run.take();
      if (file.open_error != 0) return report_open_failure(input.name, file.open_error);
      if (add(file, input.name, static_cast<uint32_t>(input.status.size),
              static_cast<uint32_t>(input.status.mode) & 0777) != 0)
        return -1;
    }
    return 0;
  }

  int finish() {
    int status = reader.finish();
    return status == FILE_COPY_OK ? 0 : report(status);
  }
};

// Copies every input in archive order, walking the directory operands on
// the way. 0, or -1 after the message.
int copy_contents(ContentCopy& copy, const NamedInputs& named, const OutputFiles& output,
                  bool dereference) {
  TreeFileVisit visit = [&copy](AheadResult& file, const char* name) {
    return copy.add(file, name, static_cast<uint32_t>(file.status.st_size),
                    file.status.st_mode & 0777);
  };
  const std::vector<NamedInput>& inputs = named.inputs;
  for (size_t at = 0; at < inputs.size();) {
    if (S_ISDIR(inputs[at].status.mode)) {
      if (walk_directory_operand(inputs[at], output, dereference, copy.ahead, visit) != 0)
        return -1;
      ++at;
      continue;
    }
    size_t end = at + 1;
    while (end < inputs.size() && end - at < OPEN_AHEAD_RUN && !S_ISDIR(inputs[end].status.mode))
      ++end;
    if (copy.add_named(&inputs[at], end - at) != 0) return -1;
    at = end;
  }
  return copy.finish();
}

}  // namespace

int tav_build(const char* path, int file_count, char** files, const ProductInfo* info) {
  return tav_build_with_list(path, nullptr, file_count, files, info);
}

int tav_build_with_list(const char* path, const TavFileList* list, int file_count, char** files,
                        const ProductInfo* info) {
  TavCreateOptions options;
  options.list = list;
  return tav_build_with_options(path, options, file_count, files, info);
}

int tav_build_with_options(const char* path, const TavCreateOptions& options, int file_count,
                           char** files, const ProductInfo* info) {
  OutputFiles output;
  struct stat status;
  // "-" is standard output, which may be a file among the inputs too.
  const bool to_standard_output = strcmp(path, "-") == 0;
  if (to_standard_output ? fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode)
                         : stat(path, &status) == 0)
    output.target.set(status);
  // Looks the inputs up and opens them ahead of the one being checked or
  // added, reading the small ones whole unless a test forces every read
  // through one backend of the reader.
  const ReadBackend backend = read_backend_for_run();
  OpenAhead ahead(backend == ReadBackend::Automatic ? KERNEL_COPY_MIN_LENGTH - 1 : 0);
  std::vector<InputStatus> found;
  if (check_output_not_an_input(output.target, file_count, files, ahead, &found) != 0)
    return -1;
  OutputGuard guard;
  // Declared before the stream so that it outlives it on every path. Without
  // it the stream keeps its own small buffer.
  std::unique_ptr<char[]> stream_buffer(new (std::nothrow) char[OUTPUT_STREAM_BUFFER]);
  // The header is patched in at the end: the output must seek.
  FilePtr out(open_output(path, "wb", guard, /*needs_seek=*/true));
  if (!out) return report_output_open_failure("could not create target file", path);
  if (stream_buffer) setvbuf(out.get(), stream_buffer.get(), _IOFBF, OUTPUT_STREAM_BUFFER);
  // The new output may lie in a directory being packed: it is not an input.
  if (fstat(fileno(out.get()), &status) == 0 && S_ISREG(status.st_mode))
    output.temporary.set(status);

  TavIndexBuilder builder;
  if (write_header(out.get()) != 0) return report_write_failure(path);
  if (check_product_info(info) != 0) return -1;
  if (emit_product_info_block(out.get(), &builder, info) != 0) return report_write_failure(path);
  NamedInputs named;
  if (gather_named_inputs(options.list, file_count, files, found, output.target, ahead,
                          &named) != 0)
    return -1;
  if (check_named_places(named) != 0) return -1;
  if (check_named_sizes(named, builder.next_offset, path) != 0) return -1;
  {
    ContentCopy copy(out.get(), path, builder, backend, ahead);
    if (copy_contents(copy, named, output, options.dereference) != 0) return -1;
  }
  // One input gives names that differ; with more, a name below a directory
  // may land where another input's does.
  if (named.has_directory && named.inputs.size() > 1 && check_all_places(builder) != 0)
    return -1;
  if (write_index(out.get(), builder) != 0) return report_write_failure(path);
  off_t end = ftello(out.get());
  if (end < 0) return report_write_failure(path);
  // The guard for every run, also one whose inputs grew after they were found.
  if (static_cast<uint64_t>(end) > TAV_MAX_SIZE) return report_too_large(path);
  if (patch_header(out.get(), builder) != 0) return report_write_failure(path);
  return commit_output(out, guard, path);
}
