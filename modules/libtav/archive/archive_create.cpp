// Archive creation: header, product information block, the input files'
// contents in command-line order, then the index; finally the index offset and
// the archive size are patched into the header.
//
// The inputs are gathered first: the names of a file list, then the operands,
// a directory standing for every regular file below it. Only once every name
// is known, each is one that extraction accepts, no two would be extracted to
// one path, and their sizes keep the archive within TAV_MAX_SIZE, are the
// contents copied. The output found below a directory is left out.
//
// An operand is opened as the command line names it, a link included. Below
// a directory operand everything is opened relative to its parent's
// descriptor without following a link, when the tree is walked and again
// when its files are copied: a folder swapped for a link in between fails
// the run instead of leading it to files outside the tree. Only a symbolic
// link that is itself a file of the tree is followed, with --dereference,
// to the regular file it leads to.
#include <dirent.h>    // fdopendir, readdir
#include <fcntl.h>     // open, openat, O_NONBLOCK, O_NOFOLLOW
#include <sys/stat.h>  // stat, fstatat, S_ISREG
#include <unistd.h>    // close

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>  // std::nothrow, std::bad_alloc
#include <optional>
#include <string>
#include <vector>

#include "archive_internal.h"
#include "diagnostics.h"
#include "file_copy.h"
#include "regular_file.h"  // report_not_regular_file
#include "output_guard.h"

namespace {

// Small files are copied through the output stream, whose large buffer lets
// many of them share one write call; from this size on a file's content is
// moved by the kernel instead, without passing through user space.
constexpr size_t OUTPUT_STREAM_BUFFER = 1 << 20;
constexpr uint32_t KERNEL_COPY_MIN_LENGTH = 64 * 1024;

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

// Makes room for needed more bytes: the capacity becomes the next multiple of
// BLOCK_SIZE strictly above the bytes in use after the append, so that the
// index grows in whole blocks and never past a 32-bit size.
int reserve_index(TavIndexBuilder* builder, uint32_t needed) {
  std::vector<unsigned char>& data = builder->data;
  if (data.capacity() - data.size() >= needed) return 0;
  uint64_t wanted = uint64_t{data.size()} + needed;
  uint64_t capacity = (wanted / BLOCK_SIZE) * BLOCK_SIZE + BLOCK_SIZE;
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
      fprintf(stderr, "ERROR: could not read file in tav_concat_file(): %s\n",
              printable(stderr, path).c_str());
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
      fprintf(stderr, "ERROR: could not read file in tav_concat_file(): %s\n",
              printable(stderr, path).c_str());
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

// What one lookup of an input found: its type and permission bits, and its
// size. A mode of 0 means the input was not found then.
struct InputStatus {
  mode_t mode;
  off_t size;
};

// A file as the file system knows it, whatever name reaches it.
struct FileIdentity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;

  void set(const struct stat& status) {
    known = true;
    device = status.st_dev;
    inode = status.st_ino;
  }
  bool is(const struct stat& status) const {
    return known && status.st_dev == device && status.st_ino == inode;
  }
};

int report_target_is_input(const char* path) {
  fprintf(stderr, "ERROR: the target file is also an input: %s\n", printable(stderr, path).c_str());
  return -1;
}

// An input that is the output file itself (`tav -c out.tav *` run a second
// time) would be read back while its replacement is written: a file that is
// only being replaced would be stored inside itself. Only an output that
// exists already can be an input, so only then are the operands checked,
// before the output is opened; what each lookup found is kept in found, so
// that no operand is looked up twice. Inputs found later (in a file list or
// below a directory) are checked as they are found.
int check_output_not_an_input(const FileIdentity& target, int file_count, char** files,
                              std::vector<InputStatus>* found) {
  if (!target.known) return 0;
  found->assign(static_cast<size_t>(file_count), InputStatus{0, 0});
  for (int i = 0; i < file_count; ++i) {
    struct stat input;
    if (stat(files[i], &input) != 0) continue;
    if (target.is(input)) return report_target_is_input(files[i]);
    (*found)[static_cast<size_t>(i)] = InputStatus{input.st_mode, input.st_size};
  }
  return 0;
}

// An entry's length is a 32-bit field.
bool size_fits(off_t size) { return size >= 0 && static_cast<uint64_t>(size) <= UINT32_MAX; }

int report_file_too_large(const char* path) {
  fprintf(stderr, "ERROR: file too large for an archive (more than %lu bytes): %s\n",
          static_cast<unsigned long>(UINT32_MAX), printable(stderr, path).c_str());
  return -1;
}

int report_not_found(const char* path) {
  fprintf(stderr, "ERROR: file not found: %s\n", printable(stderr, path).c_str());
  return -1;
}

int report_not_regular(const char* path) {
  report_not_regular_file(path);
  return -1;
}

// Reports a failed write of the output with the system's error, in the words
// commit_output uses for a failed flush or close.
int report_write_failure(const char* path) {
  fprintf(stderr, "ERROR: could not write target file: %s: %s\n", printable(stderr, path).c_str(),
          strerror(errno));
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
      fprintf(stderr, "ERROR: product information missing in tav_build()\n");
      break;
    case ProductInfoFit::ChannelTooLong:
      fprintf(stderr, "ERROR: TAV channel ID is longer than %d bytes\n",
              static_cast<int>(MAX_CHANNEL_NAME_LENGTH));
      break;
    case ProductInfoFit::VersionTooLong:
      fprintf(stderr, "ERROR: Version is longer than %d bytes\n",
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

int report_contents_too_large(const char* path) {
  fprintf(stderr, "ERROR: the archive would exceed %llu bytes with file: %s\n",
          static_cast<unsigned long long>(TAV_MAX_SIZE), printable(stderr, path).c_str());
  return -1;
}

// Refuses an input whose content would take the archive past TAV_MAX_SIZE
// as it is copied: the sizes were summed before copying, but a file below a
// directory may have grown since. Refusing here keeps next_offset from
// wrapping and spares copying gigabytes for nothing.
int check_room(const TavIndexBuilder& builder, const char* path, uint32_t length) {
  if (uint64_t{builder.next_offset} + length <= TAV_MAX_SIZE) return 0;
  return report_contents_too_large(path);
}

int append_entry_for(TavIndexBuilder* builder, const char* path, uint32_t length, uint32_t flags) {
  if (append_index_entry(builder, path, length, flags) == 0) return 0;
  fprintf(stderr, "ERROR: could not grow the index in tav_concat_file(): %s\n",
          printable(stderr, path).c_str());
  return -1;
}

// Checks the type and the size an input's lookup found. 0, or -1 after the
// message.
int check_input(const char* path, InputStatus known) {
  // A FIFO or a device would block the run or never end; a directory has no
  // content to read, whatever size it reports.
  if (!S_ISREG(known.mode)) return report_not_regular(path);
  if (!size_fits(known.size)) return report_file_too_large(path);
  return 0;
}

int report_open_failure(const char* path, int error) {
  report_message("ERROR: could not open file in tav_concat_file()");
  report_system_error(path, error);
  return -1;
}

// Opens an input for its copy, without blocking in case the name was swapped
// for a FIFO since the lookup: reading it by offset then fails at once, as
// does reading any file that holds less than the size recorded. The
// descriptor, or -1 after the message.
int open_input(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  return report_open_failure(path, errno);
}

// Copies exactly length bytes of the input open as fd. 0, or -1: a read
// failure has been reported, a write failure is marked in the builder.
int copy_opened_input(FILE* out, TavIndexBuilder* builder, int fd, const char* path,
                      uint32_t length) {
  int copied = copy_recorded_length(fd, out, length, path);
  if (copied == FILE_COPY_WRITE_FAILED) builder->output_failed = 1;
  return copied == FILE_COPY_OK ? 0 : -1;
}

// A directory operand whose files are packed: its name as the command line
// gives it, how long the prefix of its entries' names is (the operand and a
// "/", nothing for "."), and the directory it named when it was walked.
struct WalkedTree {
  std::string operand;
  size_t prefix_length;
  FileIdentity identity;
};

// The tree of an entry that is an operand or a listed name itself.
constexpr uint32_t NOT_IN_A_TREE = UINT32_MAX;

// Where an entry's content comes from: the walked tree it was found in
// (NOT_IN_A_TREE for an operand or a listed name), and whether it is a
// symbolic link found there, whose content is that of the file it leads to.
struct EntrySource {
  uint32_t tree;
  bool through_link;
};

// The inputs of one run as they are gathered, before any content is copied.
// Every input becomes an index entry in builder; entry_sources tells, per
// entry, where its content comes from.
struct InputCollector {
  TavIndexBuilder* builder;
  bool dereference = false;  // links below a directory lead to their files
  FileIdentity target;       // the output path's file, when it exists already
  FileIdentity temporary;    // the new output, being written beside it
  std::vector<WalkedTree> trees;
  std::vector<EntrySource> entry_sources;

  bool is_output(const struct stat& status) const {
    return target.is(status) || temporary.is(status);
  }
};

// The output found below a directory operand (`tav -c dist/app.tav dist` run
// a second time) is not an input: it is left out, and the run goes on. Not an
// error, so no "ERROR: " prefix.
void note_output_left_out(const char* path) {
  fprintf(stderr, "tav: leaving out %s: it is the archive being written\n",
          printable(stderr, path).c_str());
}

// The refusal of a symbolic link below a directory without --dereference: the
// line every entry that is no regular file gets, then what would store it.
int report_link_not_followed(const char* path) {
  report_not_regular_file(path);
  fprintf(stderr, "ERROR: %s is a symbolic link; --dereference stores what links point to\n",
          printable(stderr, path).c_str());
  return -1;
}

// Why a symbolic link below a directory cannot be stored with --dereference:
// the lookup through it failed with error, or it leads to status (not a
// regular file). -1 after the message.
int report_link_unfollowable(const char* path, int error) {
  if (error == ENOENT || error == ENOTDIR)
    fprintf(stderr, "ERROR: symbolic link leads nowhere: %s\n", printable(stderr, path).c_str());
  else if (error == ELOOP)
    fprintf(stderr, "ERROR: symbolic link loop: %s\n", printable(stderr, path).c_str());
  else
    fprintf(stderr, "ERROR: could not follow symbolic link: %s: %s\n",
            printable(stderr, path).c_str(), strerror(error));
  return -1;
}

int report_link_not_to_a_file(const char* path, mode_t mode) {
  if (S_ISDIR(mode))
    fprintf(stderr, "ERROR: symbolic link leads to a folder (folders are never followed): %s\n",
            printable(stderr, path).c_str());
  else
    fprintf(stderr, "ERROR: symbolic link leads to no regular file: %s\n",
            printable(stderr, path).c_str());
  return -1;
}

// Looks up what the symbolic link name below the directory open as dir leads
// to, following links, into status: it must be a regular file. path is the
// link's entry name, for the messages. 0, or -1 after the message.
int follow_link(int dir, const char* name, const char* path, struct stat* status) {
  if (fstatat(dir, name, status, 0) != 0) return report_link_unfollowable(path, errno);
  if (!S_ISREG(status->st_mode)) return report_link_not_to_a_file(path, status->st_mode);
  return 0;
}

// Refuses a name that extraction would not place below its working
// directory: the archive could be made but never unpacked. 0, or -1 after
// the message.
int check_storable_name(const char* name) {
  switch (entry_name_fault(name)) {
    case EntryNameFault::None:
    case EntryNameFault::Empty:  // never stored: an empty name is not found
      return 0;
    case EntryNameFault::Absolute:
    case EntryNameFault::ParentComponent:
      fprintf(stderr,
              "ERROR: cannot store the name %s: an entry name may not be absolute or contain "
              "'..'; use -C to set the folder names start from\n",
              printable(stderr, name).c_str());
      return -1;
    case EntryNameFault::TooLong:
      fprintf(stderr, "ERROR: cannot store the name %s: an entry name may be at most %zu bytes\n",
              printable(stderr, name).c_str(), MAX_ENTRY_NAME_LENGTH);
      return -1;
  }
  return -1;
}

// One name met in a directory, with its type (the S_IFMT bits of a mode).
// TARGET_MARK marks the output file itself.
struct TreeChild {
  size_t name_offset;  // into the listing's names
  mode_t type;
};
constexpr mode_t TARGET_MARK = 0;

struct TreeListing {
  std::vector<char> names;  // each NUL-terminated
  std::vector<TreeChild> children;
};

// Whether a comes before b in the bytewise order of the paths below the
// directory: a child directory sorts as its name followed by "/", the first
// byte of every path below it. Names within one directory differ and hold no
// "/", so this is a strict order.
bool child_before(const char* names, const TreeChild& a, const TreeChild& b) {
  auto x = reinterpret_cast<const unsigned char*>(names + a.name_offset);
  auto y = reinterpret_cast<const unsigned char*>(names + b.name_offset);
  while (*x != '\0' && *x == *y) {
    ++x;
    ++y;
  }
  unsigned next_a = *x != '\0' ? *x : (S_ISDIR(a.type) ? '/' : 0u);
  unsigned next_b = *y != '\0' ? *y : (S_ISDIR(b.type) ? '/' : 0u);
  return next_a < next_b;
}

// The path to open a directory whose entry names begin with prefix: prefix
// without its trailing "/", "." for the empty prefix of the operand ".".
std::string directory_path(const std::string& prefix) {
  size_t end = prefix.find_last_not_of('/');
  if (end == std::string::npos) return prefix.empty() ? "." : "/";
  return prefix.substr(0, end + 1);
}

int report_directory_error(const std::string& path) {
  fprintf(stderr, "ERROR: could not read directory: %s: %s\n",
          printable(stderr, path.c_str()).c_str(), strerror(errno));
  return -1;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The type of a directory entry as the listing tells it, or 0 when the file
// system does not tell.
mode_t listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// Opens the directory name below parent, never through a symbolic link:
// whatever else than a directory is found there fails the run as it would
// have if the listing had shown it. path is the directory's path for the
// messages. The descriptor, or -1 after the message.
int open_subdirectory(int parent, const char* name, const std::string& path) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ELOOP || errno == ENOTDIR) return report_not_regular(path.c_str());
  return report_directory_error(path);
}

// Reads the names of the directory open as fd with their types; the
// directory stream made of fd is left in dir, to open the children relative
// to it. A name is looked up (without following a symbolic link) only when
// the listing does not give its type or it may be the output: the run's own
// temporary output is left out, and the target is marked. The type a listing
// gives sorts the names and refuses what is no file; each file is looked up
// once more as it is added, for its size, and opened later without following
// a link, its size, type and permission bits then taken from its descriptor.
// 0, or -1 after the message.
int read_directory(InputCollector& collector, UniqueFd& fd, const std::string& prefix,
                   TreeListing* listing, std::unique_ptr<DIR, DirCloser>* dir) {
  std::string path = directory_path(prefix);
  dir->reset(fdopendir(fd.get()));
  // Reported before fd closes, so errno is still fdopendir's.
  if (!*dir) return report_directory_error(path);
  fd.release();  // the directory stream owns it now
  for (;;) {
    errno = 0;
    const struct dirent* found = readdir(dir->get());
    if (found == nullptr) break;
    const char* name = found->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    mode_t type = listed_type(found->d_type);
    bool may_be_output = (collector.target.known && found->d_ino == collector.target.inode) ||
                         (collector.temporary.known && found->d_ino == collector.temporary.inode);
    if (type == 0 || may_be_output) {
      struct stat status;
      if (fstatat(dirfd(dir->get()), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return report_not_found((prefix + name).c_str());
      if (S_ISREG(status.st_mode) && collector.temporary.is(status)) continue;
      type = collector.target.is(status) ? TARGET_MARK : status.st_mode & S_IFMT;
    }
    listing->children.push_back(TreeChild{listing->names.size(), type});
    listing->names.insert(listing->names.end(), name, name + strlen(name) + 1);
  }
  if (errno != 0) return report_directory_error(path);
  return 0;
}

// Adds a regular file name found in the directory open as dir, whose entry
// name is path, with the size and permission bits a lookup finds now, so that
// the archive's size is known before any content is copied. A link to a file
// with --dereference is looked up through the link. 0, or -1 after the
// message.
int add_tree_file(InputCollector& collector, int dir, const char* name, const char* path,
                  EntrySource source) {
  if (check_storable_name(path) != 0) return -1;
  struct stat status;
  if (source.through_link) {
    if (follow_link(dir, name, path, &status) != 0) return -1;
    if (collector.is_output(status)) {
      note_output_left_out(path);
      return 0;
    }
  } else {
    if (fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return report_not_found(path);
    // Found as a file by the listing, swapped for something else since.
    if (!S_ISREG(status.st_mode)) return report_not_regular(path);
  }
  if (!size_fits(status.st_size)) return report_file_too_large(path);
  if (append_entry_for(collector.builder, path, static_cast<uint32_t>(status.st_size),
                       status.st_mode & 0777) != 0)
    return -1;
  collector.entry_sources.push_back(source);
  return 0;
}

// Adds every regular file below the directory open as fd, whose entry names
// begin with prefix, in the bytewise order of the paths below it, so that one
// tree always gives the same archive whatever order the file system lists it
// in. Anything else than a regular file or a directory fails the run: the
// format has no place for it, and leaving it out would lose it silently; only
// with --dereference a symbolic link to a regular file adds that file under
// the link's name. The output itself is left out with a note. Each
// folder below is opened relative to its parent without following a link, so
// that a folder swapped for a link meanwhile cannot lead the walk outside the
// tree. prefix is extended while the walk goes deeper and restored before the
// return.
int add_directory(InputCollector& collector, UniqueFd& fd, std::string& prefix, uint32_t tree) {
  TreeListing listing;
  std::unique_ptr<DIR, DirCloser> dir;
  if (read_directory(collector, fd, prefix, &listing, &dir) != 0) return -1;
  const char* names = listing.names.data();
  std::sort(listing.children.begin(), listing.children.end(),
            [names](const TreeChild& a, const TreeChild& b) { return child_before(names, a, b); });
  size_t prefix_length = prefix.size();
  for (const TreeChild& child : listing.children) {
    const char* name = names + child.name_offset;
    prefix += name;
    int result = 0;
    if (child.type == TARGET_MARK) {
      note_output_left_out(prefix.c_str());
    } else if (S_ISDIR(child.type)) {
      UniqueFd child_fd(open_subdirectory(dirfd(dir.get()), name, prefix));
      prefix += '/';
      result = child_fd.get() < 0 ? -1 : add_directory(collector, child_fd, prefix, tree);
    } else if (S_ISREG(child.type)) {
      result = add_tree_file(collector, dirfd(dir.get()), name, prefix.c_str(),
                             EntrySource{tree, false});
    } else if (S_ISLNK(child.type) && collector.dereference) {
      result = add_tree_file(collector, dirfd(dir.get()), name, prefix.c_str(),
                             EntrySource{tree, true});
    } else if (S_ISLNK(child.type)) {
      result = report_link_not_followed(prefix.c_str());
    } else {
      result = report_not_regular(prefix.c_str());
    }
    prefix.resize(prefix_length);
    if (result != 0) return -1;
  }
  return 0;
}

// Opens a directory operand as the command line names it, a link included,
// and walks it as a tree of its own.
int add_tree(InputCollector& collector, const char* operand) {
  std::string prefix = strcmp(operand, ".") == 0 ? "" : operand;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  UniqueFd fd(open(operand, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0)
    return report_directory_error(directory_path(prefix));
  WalkedTree tree{operand, prefix.size(), FileIdentity{}};
  tree.identity.set(status);
  collector.trees.push_back(std::move(tree));
  return add_directory(collector, fd, prefix, static_cast<uint32_t>(collector.trees.size() - 1));
}

// Adds one operand: a file, or every file below a directory. The entry names
// below a directory are the operand joined to their paths below it with one
// "/"; the operand "." adds no prefix. known is the operand's lookup when it
// was made already (mode not 0).
int add_operand(InputCollector& collector, const char* operand, InputStatus known) {
  if (check_storable_name(operand) != 0) return -1;
  if (known.mode == 0) {
    struct stat status;
    if (stat(operand, &status) != 0) return report_not_found(operand);
    if (collector.target.is(status)) return report_target_is_input(operand);
    known = InputStatus{status.st_mode, status.st_size};
  }
  if (S_ISDIR(known.mode)) return add_tree(collector, operand);
  if (check_input(operand, known) != 0) return -1;
  collector.entry_sources.push_back(EntrySource{NOT_IN_A_TREE, false});
  return append_entry_for(collector.builder, operand, static_cast<uint32_t>(known.size),
                          static_cast<uint32_t>(known.mode) & 0777);
}

// Reads the next line of in, up to separator (left out) or the end of the
// file, into line. False when nothing is left, and on a read error, which the
// caller tells by ferror: a name cut short by one is never used.
bool read_list_line(FILE* in, int separator, std::string& line) {
  line.clear();
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    if (c == separator) return true;
    line.push_back(static_cast<char>(c));
  }
  return !ferror(in) && !line.empty();
}

// Adds the names of a file list, each handled as an operand. Names end at a
// line end, or at a NUL byte for a NUL-separated list; empty names are
// skipped, and nothing else in a name is interpreted. 0, or -1 after the
// message.
int add_listed_names(InputCollector& collector, const TavFileList& list) {
  bool from_stdin = strcmp(list.path, "-") == 0;
  const char* shown = from_stdin ? "standard input" : list.path;
  FilePtr opened;
  if (!from_stdin) {
    opened.reset(fopen(list.path, "rb"));
    if (!opened) {
      fprintf(stderr, "ERROR: could not open file list: %s: %s\n",
              printable(stderr, shown).c_str(), strerror(errno));
      return -1;
    }
  }
  FILE* in = from_stdin ? stdin : opened.get();
  int separator = list.null_separated ? '\0' : '\n';
  std::string line;
  while (read_list_line(in, separator, line)) {
    if (line.empty()) continue;
    // A NUL inside a line cannot be part of a path: most likely a list of
    // NUL-separated names read without --null.
    if (line.find('\0') != std::string::npos) {
      fprintf(stderr, "ERROR: a name in the file list holds a NUL byte (pass --null): %s\n",
              printable(stderr, shown).c_str());
      return -1;
    }
    if (add_operand(collector, line.c_str(), InputStatus{0, 0}) != 0) return -1;
  }
  if (ferror(in)) {
    fprintf(stderr, "ERROR: could not read file list: %s: %s\n",
            printable(stderr, shown).c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// Visits the position and the name of each index entry, in index order,
// until a visit returns other than 0, which is then returned. The caller has
// built the index, so every entry is whole; visits may change the entries'
// fixed fields, never their size.
template <typename Visit>
int for_each_entry(const TavIndexBuilder& builder, Visit visit) {
  uint32_t position = 0;
  while (position < index_size(builder)) {
    const char* name =
        reinterpret_cast<const char*>(builder.data.data() + position + TAV_INDEX_ENTRY_FIXED_SIZE);
    uint32_t next = position + static_cast<uint32_t>(TAV_INDEX_ENTRY_FIXED_SIZE + strlen(name) + 1);
    if (int result = visit(position, name); result != 0) return result;
    position = next;
  }
  return 0;
}

void print_name(const char* name) { fput_entry_name(name, stderr, is_terminal(stderr)); }

// Refuses two entries that extraction would write to the same path, the
// later silently replacing the earlier. The names are sorted by where they
// land (ties in index order), so equal places stand side by side; of all such
// pairs the one whose second name comes first in the index is reported.
// 0, or -1 after the message.
int check_distinct_places(const TavIndexBuilder& builder) {
  struct Placed {
    const char* place;
    const char* name;  // in the index, so names compare in index order by address
  };
  size_t entry_count = 0;
  size_t rewritten_bytes = 0;
  for_each_entry(builder, [&](uint32_t, const char* name) {
    ++entry_count;
    if (!is_placed_as_is(name)) rewritten_bytes += strlen(name) + 1;
    return 0;
  });
  std::vector<char> rewritten(rewritten_bytes);
  std::vector<Placed> placed;
  placed.reserve(entry_count);
  size_t used = 0;
  for_each_entry(builder, [&](uint32_t, const char* name) {
    if (is_placed_as_is(name)) {
      placed.push_back(Placed{name, name});
      return 0;
    }
    char* place = rewritten.data() + used;
    used += write_placed(name, place);
    placed.push_back(Placed{place, name});
    return 0;
  });
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    int order = strcmp(a.place, b.place);
    return order != 0 ? order < 0 : a.name < b.name;
  });
  const Placed* first = nullptr;
  const Placed* second = nullptr;
  for (size_t i = 1; i < placed.size(); ++i) {
    if (strcmp(placed[i - 1].place, placed[i].place) != 0) continue;
    // Only the first two of a run of equal places can be the earliest pair.
    if (i >= 2 && strcmp(placed[i - 2].place, placed[i].place) == 0) continue;
    if (second == nullptr || placed[i].name < second->name) {
      first = &placed[i - 1];
      second = &placed[i];
    }
  }
  if (second == nullptr) return 0;
  fputs("ERROR: two names would be extracted to the same path: '", stderr);
  print_name(first->name);
  fputs("' and '", stderr);
  print_name(second->name);
  fputs("'\n", stderr);
  return -1;
}

// Where the files of a walked tree are opened from while they are copied:
// its directory, opened again and checked to be the one walked, and the
// folder of the files being copied, kept open while they follow one another.
struct TreeCursor {
  uint32_t tree = NOT_IN_A_TREE;
  std::optional<UniqueFd> root;
  std::string folder;  // the entry names' part below the root, up to their last "/"
  std::optional<UniqueFd> dir;
};

// Makes cursor stand at the root of tree: the operand opened as the command
// line names it, which must still be the directory that was walked. 0, or -1
// after the message.
int enter_tree(TreeCursor& cursor, const WalkedTree& tree, uint32_t index) {
  cursor.tree = NOT_IN_A_TREE;
  cursor.dir.reset();
  cursor.folder.clear();
  cursor.root.reset();
  UniqueFd fd(open(tree.operand.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0)
    return report_open_failure(tree.operand.c_str(), errno);
  if (!tree.identity.is(status)) {
    fprintf(stderr, "ERROR: the folder was replaced while the archive was made: %s\n",
            printable(stderr, tree.operand.c_str()).c_str());
    return -1;
  }
  cursor.root.emplace(fd.release());
  cursor.tree = index;
  return 0;
}

// Opens the folders of relative (a path below the root, up to and with its
// last "/") one by one from the root, each relative to the one before and
// never through a link. name is the entry's whole name, for the messages. The
// last folder's descriptor, or -1 after the message.
int open_folders(int root, const char* relative, size_t length, const char* name) {
  std::optional<UniqueFd> current;
  int at = root;
  size_t start = 0;
  while (start < length) {
    size_t end = start;
    while (relative[end] != '/') ++end;
    std::string component(relative + start, end - start);
    std::string shown(name, static_cast<size_t>(relative - name) + end);
    int fd = open_subdirectory(at, component.c_str(), shown);
    if (fd < 0) return -1;
    current.emplace(fd);
    at = fd;
    start = end + 1;
  }
  return current ? current->release() : -1;
}

// Opens the file a symbolic link below a directory leads to, following links
// from the link's folder, open as parent; the lookup first makes sure that
// it is a regular file, so that no device is ever opened. name is the link's
// entry name. The descriptor, or -1 after the message.
int open_link_target(int parent, const char* link, const char* name) {
  struct stat status;
  if (follow_link(parent, link, name, &status) != 0) return -1;
  int fd = openat(parent, link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return fd;
  return report_link_unfollowable(name, errno);
}

// Opens a file found below a directory operand: from the operand's
// directory, folder by folder and then the file, none through a link; only
// the last step of an entry that is a link (source.through_link) follows it.
// The descriptor, or -1 after the message.
int open_below_directory(TreeCursor& cursor, const InputCollector& collector, EntrySource source,
                         const char* name) {
  uint32_t tree = source.tree;
  const WalkedTree& walked = collector.trees[tree];
  if (cursor.tree != tree && enter_tree(cursor, walked, tree) != 0) return -1;
  const char* relative = name + walked.prefix_length;
  const char* slash = strrchr(relative, '/');
  int parent = cursor.root->get();
  size_t base = slash != nullptr ? static_cast<size_t>(slash - relative) + 1 : 0;
  if (base > 0) {
    if (!cursor.dir || cursor.folder.size() != base ||
        memcmp(cursor.folder.data(), relative, base) != 0) {
      cursor.dir.reset();
      cursor.folder.clear();
      int fd = open_folders(cursor.root->get(), relative, base, name);
      if (fd < 0) return -1;
      cursor.dir.emplace(fd);
      cursor.folder.assign(relative, base);
    }
    parent = cursor.dir->get();
  }
  if (source.through_link) return open_link_target(parent, relative + base, name);
  int fd = openat(parent, relative + base, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) return fd;
  // A link where the listing showed a file: refused as the listing would have.
  if (errno == ELOOP) return report_not_regular(name);
  return report_open_failure(name, errno);
}

// Creation's per-file step, once every input is known: opens the input of
// the index entry at entry_position, gives the entry its content offset and
// copies the content. An entry found below a directory gets its length and
// permission bits from the file it opens: one that changed since the walk
// is stored as it is now, and refused when that takes the archive past the
// limit. 0, or -1 after the message.
int tav_concat_file(FILE* out, InputCollector& collector, TreeCursor& cursor,
                    uint32_t entry_position, EntrySource source) {
  TavIndexBuilder* builder = collector.builder;
  unsigned char* entry = builder->data.data() + entry_position;
  const char* name = reinterpret_cast<const char*>(entry + TAV_INDEX_ENTRY_FIXED_SIZE);
  bool below_directory = source.tree != NOT_IN_A_TREE;
  int fd = below_directory ? open_below_directory(cursor, collector, source, name)
                           : open_input(name);
  if (fd < 0) return -1;
  UniqueFd input(fd);
  uint32_t length = read_be32(entry + 4);
  uint32_t flags = read_be32(entry + 8);
  if (below_directory) {
    struct stat status;
    if (fstat(fd, &status) != 0) return report_open_failure(name, errno);
    if (collector.is_output(status)) return report_target_is_input(name);
    if (check_input(name, InputStatus{status.st_mode, status.st_size}) != 0) return -1;
    length = static_cast<uint32_t>(status.st_size);
    flags = status.st_mode & 0777;
  }
  if (check_room(*builder, name, length) != 0) return -1;
  write_be32(entry, builder->next_offset);
  write_be32(entry + 4, length);
  write_be32(entry + 8, flags);
  builder->next_offset += length;
  return copy_opened_input(out, builder, fd, name, length);
}

int report_too_large(const char* path) {
  fprintf(stderr, "ERROR: the archive would exceed %llu bytes: %s\n",
          static_cast<unsigned long long>(TAV_MAX_SIZE), printable(stderr, path).c_str());
  return -1;
}

// Refuses, before any content is copied, an archive that would be larger
// than TAV_MAX_SIZE with the lengths every input had when it was found: at
// the first input whose content takes the contents past the limit (the
// refusal each copy makes too), else when the index then takes the archive
// past it (the refusal the check after writing makes). So no run copies up to
// 500 MiB only to be refused. 0, or -1 after the message.
int check_final_size(const InputCollector& collector, const char* path) {
  const TavIndexBuilder& builder = *collector.builder;
  uint64_t contents_end = builder.next_offset;
  int refused = for_each_entry(builder, [&](uint32_t position, const char* name) {
    uint32_t length = read_be32(builder.data.data() + position + 4);
    if (contents_end + length > TAV_MAX_SIZE) return report_contents_too_large(name);
    contents_end += length;
    return 0;
  });
  if (refused != 0) return -1;
  if (contents_end + 4 + index_size(builder) <= TAV_MAX_SIZE) return 0;
  return report_too_large(path);
}

// Copies the content of every recorded input, in index order.
int copy_contents(FILE* out, InputCollector& collector) {
  TreeCursor cursor;
  size_t index = 0;
  return for_each_entry(*collector.builder, [&](uint32_t position, const char*) {
    return tav_concat_file(out, collector, cursor, position, collector.entry_sources[index++]);
  });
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
  const TavFileList* list = options.list;
  InputCollector collector;
  collector.dereference = options.dereference;
  struct stat status;
  // "-" is standard output, which may be a file among the inputs too.
  const bool to_standard_output = strcmp(path, "-") == 0;
  if (to_standard_output ? fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode)
                         : stat(path, &status) == 0)
    collector.target.set(status);
  std::vector<InputStatus> found;
  if (check_output_not_an_input(collector.target, file_count, files, &found) != 0) return -1;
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
    collector.temporary.set(status);

  TavIndexBuilder builder;
  collector.builder = &builder;
  if (write_header(out.get()) != 0) return report_write_failure(path);
  if (check_product_info(info) != 0) return -1;
  if (emit_product_info_block(out.get(), &builder, info) != 0) return report_write_failure(path);
  // Every input is found, every name checked and the archive's size summed
  // before any content is copied, so a refused run costs no copying.
  if (list != nullptr && add_listed_names(collector, *list) != 0) return -1;
  for (int i = 0; i < file_count; ++i) {
    InputStatus known = found.empty() ? InputStatus{0, 0} : found[static_cast<size_t>(i)];
    if (add_operand(collector, files[i], known) != 0) return -1;
  }
  if (check_distinct_places(builder) != 0) return -1;
  if (check_final_size(collector, path) != 0) return -1;
  // An input's own failures are reported where they happen; a failed write to
  // the output is reported here, where its path is known.
  if (copy_contents(out.get(), collector) != 0)
    return ferror(out.get()) || builder.output_failed ? report_write_failure(path) : -1;
  if (write_index(out.get(), builder) != 0) return report_write_failure(path);
  off_t end = ftello(out.get());
  if (end < 0) return report_write_failure(path);
  // The guard for every run, also one whose inputs grew after they were found.
  if (static_cast<uint64_t>(end) > TAV_MAX_SIZE) return report_too_large(path);
  if (patch_header(out.get(), builder) != 0) return report_write_failure(path);
  return commit_output(out, guard, path);
}
