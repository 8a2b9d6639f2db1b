// The table of long options and the --help text made from it.
#include "long_options.h"

#include <cstdio>
#include <cstring>

#include "tool.h"  // print_usage

namespace {

// Setup options first, then operations, each group in the order a reader
// would look for them.
constexpr LongOption LONG_OPTIONS[] = {
    {"--password-file", "FILE", LongOptionKind::Setup, LongOptionId::PasswordFile,
     "-s, --sign-digest: read key passwords from FILE (mode 600), never ask"},
    {"--help", nullptr, LongOptionKind::Operation, LongOptionId::Help,
     "print this text and exit"},
    {"--prepare", "BITS[,BITS...] in.tav out.tav", LongOptionKind::Operation,
     LongOptionId::Prepare, "write in.tav with empty signature slots of these key sizes"},
    {"--digest", "prepared.tav", LongOptionKind::Operation, LongOptionId::Digest,
     "print the SHA-384 digest that each slot's key signs"},
    {"--sign-digest", "digest.txt sig.b64", LongOptionKind::Operation, LongOptionId::SignDigest,
     "-d DIR -n NAME: sign a digest (\"-\": standard input) into -I's base64"},
};

}  // namespace

const LongOption* find_long_option(const char* arg) {
  for (const LongOption& option : LONG_OPTIONS)
    if (strcmp(option.name, arg) == 0) return &option;
  return nullptr;
}

void print_help(void) {
  print_usage();
  fputs("Long options (setup options come before the operation):\n", stdout);
  for (const LongOption& option : LONG_OPTIONS) {
    char spelled[64];
    snprintf(spelled, sizeof spelled, "%s%s%s", option.name, option.value_name ? " " : "",
             option.value_name ? option.value_name : "");
    printf("  %-28s %s\n", spelled, option.help);
  }
}
