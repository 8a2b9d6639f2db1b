// Builds the shared NSS test databases and the archives signed with them once
// per ctest run (the nss_fixture_setup test), so that key generation and
// signing are not repeated in every test process.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "nss_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_nss_fixture DIR\n");
    return 2;
  }
  try {
    std::filesystem::remove_all(argv[1]);
    std::filesystem::create_directories(argv[1]);
    tavtest::build_shared_nss_fixture(argv[1]);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
