// Not built yet.
#include <cstdio>

#include "tool.h"

int run_verify_command(const char*, char**, int, const char*) {
  fprintf(stderr, "ERROR: not implemented\n");
  return -1;
}
