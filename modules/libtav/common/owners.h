// Owners for the resources that archive operations take, so that every exit
// path releases them: streams, heap memory and file descriptors.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "unique_fd.h"  // UniqueFd

struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) fclose(file);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
