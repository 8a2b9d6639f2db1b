// Stream moves used by signing, stripping and signature import. Each reads,
// then writes, then hashes, so the digest covers exactly the bytes that
// reached the target, in file order.
#include <string>

#include "file_copy.h"
#include "pause_point.h"
#include "signed_digest.h"
#include "diagnostics.h"
#include "signing_internal.h"
#include "tav_format.h"
#include "tav_layout.h"  // TavIndexWalk

static int hash_bytes(const void* bytes, uint32_t count, Sha384* digest,
                      const char* label) {
  if (digest == nullptr) return 0;  // a layout written without signing it
  if (digest->update(static_cast<const unsigned char*>(bytes), count) != 0) {
    report_error("ERROR: Could not update signature context for %s", label);
    return -3;
  }
  return 0;
}

static int write_piece(FILE* target, const void* bytes, uint32_t count, const char* label) {
  if (fwrite(bytes, count, 1, target) != 1) {
    report_error("ERROR: Could not write %s", label);
    return -2;
  }
  return 0;
}

static int read_piece(FILE* source, unsigned char* buffer, uint32_t count, const char* label) {
  if (fread(buffer, count, 1, source) != 1) {
    report_error("ERROR: Could not read %s", label);
    return -1;
  }
  return 0;
}

int write_signed(FILE* target, const void* bytes, uint32_t count, Sha384* digest,
                 const char* label) {
  if (count == 0) return 0;
  int status = write_piece(target, bytes, count, label);
  if (status != 0) return status;
  return hash_bytes(bytes, count, digest, label);
}

int copy_signed(FILE* source, FILE* target, unsigned char* buffer, uint32_t count,
                Sha384* digest, const char* label) {
  if (count == 0) return 0;
  int status = read_piece(source, buffer, count, label);
  if (status != 0) return status;
  return write_signed(target, buffer, count, digest, label);
}

int copy_plain(FILE* source, FILE* target, unsigned char* buffer, uint32_t count,
               const char* label) {
  if (count == 0) return 0;
  int status = read_piece(source, buffer, count, label);
  if (status != 0) return status;
  return write_piece(target, buffer, count, label);
}

// Regions shorter than this go through the streams, BLOCK_SIZE bytes at a
// time, like every other field: their bytes meet the rest of the output in
// the stream's buffer, and a write failure shows where it always did.
static constexpr uint64_t LARGE_REGION = 64 * 1024;

int copy_pieces(FILE* source, FILE* target, uint64_t length, Sha384* digest,
                const RegionLabels& labels) {
  unsigned char buffer[BLOCK_SIZE];
  for (uint64_t piece = 0; piece < length / BLOCK_SIZE; ++piece) {
    int status = digest != nullptr
                     ? copy_signed(source, target, buffer, BLOCK_SIZE, digest, labels.piece)
                     : copy_plain(source, target, buffer, BLOCK_SIZE, labels.piece);
    if (status != 0) return status;
  }
  uint32_t rest = static_cast<uint32_t>(length % BLOCK_SIZE);
  return digest != nullptr ? copy_signed(source, target, buffer, rest, digest, labels.remainder)
                           : copy_plain(source, target, buffer, rest, labels.remainder);
}

// The label of the piece that holds byte position of a region of length
// bytes: the region is named as whole BLOCK_SIZE pieces followed by a shorter
// remainder, and a failure is reported under the name of its piece.
static const char* label_at(uint64_t position, uint64_t length, const RegionLabels& labels) {
  return position < length - length % BLOCK_SIZE ? labels.piece : labels.remainder;
}

int copy_plain_region(FILE* source, FILE* target, uint64_t length, const RegionLabels& labels) {
  if (length < LARGE_REGION) return copy_pieces(source, target, length, nullptr, labels);
  uint64_t copied = 0;
  int status = copy_stream_bytes(source, target, length, &copied);
  if (status == FILE_COPY_READ_FAILED)
    report_error("ERROR: Could not read %s", label_at(copied, length, labels));
  else if (status == FILE_COPY_WRITE_FAILED)
    report_error("ERROR: Could not write %s", label_at(copied, length, labels));
  return status;
}

// Reads each piece into a buffer, writes it from that buffer and hashes that
// same buffer, so the digest is of what was written even if the source
// changes meanwhile; hashing runs on a second thread, beside the next read
// and write.
int copy_signed_region(FILE* source, FILE* target, uint64_t length, Sha384* digest,
                       const RegionLabels& labels) {
  if (length < LARGE_REGION) return copy_pieces(source, target, length, digest, labels);
  pause_point(PAUSE_COPYING);
  if (fflush(target) != 0) {
    report_error("ERROR: Could not write %s", label_at(0, length, labels));
    return -2;
  }
  off_t start = ftello(source);
  if (start < 0) {
    report_error("ERROR: Could not read %s", label_at(0, length, labels));
    return -1;
  }
  int in_fd = fileno(source);
  int out_fd = fileno(target);
  int status = 0;
  uint64_t stopped_at = 0;  // region offset of the first byte not read or not written
  uint64_t done = 0;
  {
    PieceHasher hasher(digest, /*background=*/true);
    while (done < length && !hasher.failed()) {
      uint64_t remaining = length - done;
      size_t want = remaining < PieceHasher::PIECE_SIZE ? static_cast<size_t>(remaining)
                                                        : PieceHasher::PIECE_SIZE;
      unsigned char* buffer = hasher.next_buffer();
      int64_t got = buffer == nullptr
                        ? -1
                        : read_file_at(in_fd, buffer, want, static_cast<uint64_t>(start) + done);
      if (got != static_cast<int64_t>(want)) {
        status = -1;
        stopped_at = done + (got > 0 ? static_cast<uint64_t>(got) : 0);
        break;
      }
      size_t written = 0;
      if (write_file_all(out_fd, buffer, want, &written) != 0) {
        status = -2;
        stopped_at = done + written;
        break;
      }
      hasher.hash(want);
      done += want;
    }
    // A piece that failed to hash lies before any read or write failure.
    uint64_t failed_at = 0;
    if (hasher.finish(&failed_at) != 0) {
      report_error("ERROR: Could not update signature context for %s",
                   label_at(failed_at, length, labels));
      return -3;
    }
  }
  if (status == -1) {
    report_error("ERROR: Could not read %s", label_at(stopped_at, length, labels));
    return -1;
  }
  if (status == -2) {
    report_error("ERROR: Could not write %s", label_at(stopped_at, length, labels));
    return -2;
  }
  if (fseeko(source, start + static_cast<off_t>(length), SEEK_SET) != 0) {
    report_error("ERROR: Could not read %s", label_at(length, length, labels));
    return -1;
  }
  if (resync_stream_position(target) != 0) {
    report_error("ERROR: Could not write %s", label_at(length, length, labels));
    return -2;
  }
  return 0;
}

namespace {

// Adds delta to the content offset of each whole entry the index walk meets,
// in place: the walk has read an entry's fields before it hands it on.
class OffsetShift : public TavIndexEntryVisitor {
 public:
  OffsetShift(unsigned char* index, int32_t delta) : index_(index), delta_(delta) {}
  bool wants_name(uint64_t, uint32_t, uint32_t) override { return false; }
  bool entry(uint64_t position, uint32_t offset, uint32_t, const std::string&) override {
    write_be32(index_ + position, offset + static_cast<uint32_t>(delta_));
    return false;
  }

 private:
  unsigned char* index_;
  int32_t delta_;
};

}  // namespace

// The entries are told apart by the layout reader's index walk, which hands
// on whole entries only, so nothing outside the buffer is read or written
// whatever the index holds, and a torn last entry is left as it is.
void shift_index_offsets(unsigned char* index, uint32_t index_size, int32_t delta) {
  OffsetShift shift(index, delta);
  TavIndexWalk walk(shift);
  walk.take(index, index_size);
}
