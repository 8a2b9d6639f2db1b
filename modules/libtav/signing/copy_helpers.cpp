// Stream moves used by signing, stripping and signature import. Each reads,
// then writes, then feeds the signing contexts, so the contexts see exactly the
// bytes that reached the target, in file order.
#include <cstring>

#include "tav_format.h"
#include "tav_signing.h"

static int feed_contexts(const void* bytes, uint32_t count, SGNContext** contexts,
                         int context_count, const char* label) {
  for (int i = 0; i < context_count; ++i) {
    if (SGN_Update(contexts[i], static_cast<const unsigned char*>(bytes), count) != SECSuccess) {
      fprintf(stderr, "ERROR: Could not update signature context for %s\n", label);
      return -3;
    }
  }
  return 0;
}

static int write_piece(FILE* target, const void* bytes, uint32_t count, const char* label) {
  if (fwrite(bytes, count, 1, target) != 1) {
    fprintf(stderr, "ERROR: Could not write %s\n", label);
    return -2;
  }
  return 0;
}

static int read_piece(FILE* source, unsigned char* buffer, uint32_t count, const char* label) {
  if (fread(buffer, count, 1, source) != 1) {
    fprintf(stderr, "ERROR: Could not read %s\n", label);
    return -1;
  }
  return 0;
}

int write_signed(FILE* target, const void* bytes, uint32_t count, SGNContext** contexts,
                 int context_count, const char* label) {
  if (count == 0) return 0;
  int status = write_piece(target, bytes, count, label);
  if (status != 0) return status;
  return feed_contexts(bytes, count, contexts, context_count, label);
}

int copy_signed(FILE* source, FILE* target, unsigned char* buffer, uint32_t count,
                SGNContext** contexts, int context_count, const char* label) {
  if (count == 0) return 0;
  int status = read_piece(source, buffer, count, label);
  if (status != 0) return status;
  return write_signed(target, buffer, count, contexts, context_count, label);
}

int copy_plain(FILE* source, FILE* target, unsigned char* buffer, uint32_t count,
               const char* label) {
  if (count == 0) return 0;
  int status = read_piece(source, buffer, count, label);
  if (status != 0) return status;
  return write_piece(target, buffer, count, label);
}

// Walks whole entries only: an entry whose fixed fields do not fit, or whose
// name has no NUL before the end of the buffer, ends the walk, so nothing
// outside the buffer is read or written whatever the index holds.
void shift_index_offsets(unsigned char* index, uint32_t index_size, int32_t delta) {
  uint32_t pos = 0;
  while (index_size - pos >= TAV_INDEX_ENTRY_FIXED_SIZE) {
    uint32_t name_start = pos + TAV_INDEX_ENTRY_FIXED_SIZE;
    const void* nul = memchr(index + name_start, '\0', index_size - name_start);
    if (nul == nullptr) return;  // a torn last entry is left as it is
    write_be32(index + pos, read_be32(index + pos) + static_cast<uint32_t>(delta));
    pos = static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - index) + 1;
  }
}
