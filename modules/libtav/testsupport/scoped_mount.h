// A small tmpfs mounted for one test, for the failures that permissions
// cannot cause when the tests run as root: a full disk and a read-only file
// system. ok() is false where mounting is not allowed; such tests skip.
#pragma once

#include <string>

#include "testsupport.h"

class ScopedTmpfs {
 public:
  // options: for example "size=64k" or "ro"
  ScopedTmpfs(const std::string& mount_point, const std::string& options)
      : mount_point_(mount_point) {
    auto result = tavtest::run_program({"mount", "-t", "tmpfs", "-o", options, "tmpfs", mount_point});
    ok_ = result.status == 0;
  }
  ~ScopedTmpfs() {
    if (ok_) tavtest::run_program({"umount", mount_point_});
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool ok() const { return ok_; }
  // Makes the mounted file system read-only.
  bool remount_read_only() {
    return tavtest::run_program({"mount", "-o", "remount,ro", mount_point_}).status == 0;
  }

 private:
  std::string mount_point_;
  bool ok_ = false;
};
