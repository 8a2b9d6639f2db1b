// Not built yet.
#include <cstdio>

#include "tool.h"

int print_detailed_info(const char*) {
  fprintf(stderr, "ERROR: not implemented\n");
  return -1;
}
