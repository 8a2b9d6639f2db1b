// Entry names on a terminal. A name is whatever bytes the archive holds, so
// printed as it is it could move the cursor, clear lines or retitle the
// window: a listing could hide entries. On a terminal the control bytes are
// shown as octal escapes; to a pipe or a file the name goes out unchanged,
// since scripts read it there.
#include <unistd.h>  // isatty

#include <cstdio>
#include <cstring>

#include "tav_archive.h"

namespace {

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == 0x7f || byte == '\\'; }

}  // namespace

bool is_terminal(FILE* stream) { return isatty(fileno(stream)) != 0; }

void fput_entry_name(const char* name, FILE* stream, bool escape) {
  if (!escape) {
    fputs(name, stream);
    return;
  }
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
    if (!needs_escape(*p)) {
      putc(*p, stream);
    } else if (*p == '\\') {
      fputs("\\\\", stream);
    } else {
      fprintf(stream, "\\%03o", *p);
    }
  }
}
