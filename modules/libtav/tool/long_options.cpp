// The table of long options and the --help text made from it.
#include "long_options.h"

#include <cstdio>
#include <cstring>

#include "tool.h"  // print_usage

namespace {

// Setup options first, then operations, each group in the order a reader
// would look for them.
constexpr LongOption LONG_OPTIONS[] = {
    // verification
    {"--cert", "FILE", LongOptionKind::Setup, LongOptionId::Cert,
     "a trusted certificate, one per file, PEM or DER, in slot order, up to 8 (-v, -x, -I, "
     "--prepare; not with -n)"},
    {"--threshold", "K", LongOptionKind::Setup, LongOptionId::Threshold,
     "pass when K (1 to 8) distinct trusted keys each verify a signature (-v, -x)"},
    {"--verbose", nullptr, LongOptionKind::Setup, LongOptionId::Verbose,
     "print each signature slot, who signed it, and the verdict (-v)"},
    {"--json", nullptr, LongOptionKind::Setup, LongOptionId::Json,
     "print one JSON document instead of text (-t, -T, -v)"},
    {"--verify", nullptr, LongOptionKind::Setup, LongOptionId::Verify,
     "verify with -d and -n before extracting; nothing is written unless it passes (-x)"},
    // Extraction
    {"--to-stdout", nullptr, LongOptionKind::Setup, LongOptionId::ToStdout,
     "-x: write the chosen entries' contents to standard output in index order, no files"},
    {"--jobs", "N", LongOptionKind::Setup, LongOptionId::Jobs,
     "-x: extract with N threads (1 to 64), each owning whole folders (default: the usable "
     "processors, at most 8)"},
    // Packing trees (-c)
    {"--files-from", "FILE", LongOptionKind::Setup, LongOptionId::FilesFrom,
     "-c: pack the names in FILE (- for standard input), one per line, before the operands"},
    {"--null", nullptr, LongOptionKind::Setup, LongOptionId::Null,
     "--files-from: names end at NUL bytes instead of line ends"},
    {"--dereference", nullptr, LongOptionKind::Setup, LongOptionId::Dereference,
     "-c: store a symbolic link below a directory as the file it leads to"},
    // Signing through the digest
    {"--password-file", "FILE", LongOptionKind::Setup, LongOptionId::PasswordFile,
     "-s, --sign-digest: read key passwords from FILE (mode 600), never ask"},
    {"--help", nullptr, LongOptionKind::Operation, LongOptionId::Help,
     "print this text and exit"},
    {"--prepare", "BITS[,BITS...] in.tav out.tav", LongOptionKind::Operation,
     LongOptionId::Prepare,
     "write in.tav with empty signature slots of these key sizes (or, after --cert FILE..., "
     "without BITS: one slot per certificate, sized for its key)"},
    {"--digest", "prepared.tav", LongOptionKind::Operation, LongOptionId::Digest,
     "print the SHA-384 digest that each slot's key signs"},
    {"--sign-digest", "digest.txt sig.b64", LongOptionKind::Operation, LongOptionId::SignDigest,
     "-d DIR -n NAME: sign a digest (\"-\": standard input) into -I's base64"},
};

}  // namespace

// Holds one read-only table of long options, which two lookups search in order and the help text
// prints, so calls can come in any order. find_long_option takes only an exact name, and
// match_long_option also takes --name=value, splitting at the first "=". print_help prints the
// usage text, then one aligned line per entry in table order, then the rules for the operands of
// -c, -x and -t.
const LongOption* find_long_option(const char* arg) {
  for (const LongOption& option : LONG_OPTIONS)
    if (strcmp(option.name, arg) == 0) return &option;
  return nullptr;
}

// *value is cleared first, so it is nullptr both when arg has no "=" and when no entry matches.
const LongOption* match_long_option(const char* arg, const char** value) {
  *value = nullptr;
  const char* equals = strchr(arg, '=');
  // Without "=", the whole argument must equal a name: "--json" matches, and a prefix such as
  // "--js" matches nothing.
  if (equals == nullptr) return find_long_option(arg);
  // The name is the bytes before the first "=": "--cert=a.pem" gives 6, and "--files-from=a=b"
  // keeps "a=b" whole as the value.
  const size_t name_length = static_cast<size_t>(equals - arg);
  for (const LongOption& option : LONG_OPTIONS) {
    // Comparing the lengths as well stops a shorter argument name from matching a longer table
    // name that starts with it; "--cert=" matches with an empty value, not nullptr.
    if (strlen(option.name) == name_length && strncmp(option.name, arg, name_length) == 0) {
      *value = equals + 1;
      return &option;
    }
  }
  return nullptr;
}

void print_help(void) {
  print_usage();
  fputs("Long options (--name VALUE or --name=VALUE; setup options may also follow the\n"
        "operation, and -- ends the options there):\n",
        stdout);
  for (const LongOption& option : LONG_OPTIONS) {
    // 64 bytes holds the longest spelling, "--prepare BITS[,BITS...] in.tav out.tav" at 39
    // characters; snprintf cuts a longer one instead of overrunning.
    char spelled[64];
    // An option without a value is spelled alone ("--json"); one with a value gets a space and its
    // value name ("--jobs N").
    snprintf(spelled, sizeof spelled, "%s%s%s", option.name, option.value_name ? " " : "",
             option.value_name ? option.value_name : "");
    // The spelling is padded to 28 columns so the help texts line up; a longer spelling, like that
    // of --prepare, pushes its text right rather than being cut.
    printf("  %-28s %s\n", spelled, option.help);
  }
  // This closing text is fixed and is not built from the table.
  fputs("Operands of -c may be directories: each adds every regular file below it, in bytewise\n"
        "order of the paths below it; empty directories add nothing, and a symbolic link, FIFO,\n"
        "socket or device below one fails the run (with --dereference, a link to a regular file\n"
        "is stored as that file). Two names that extraction would write to one path (a and ./a,\n"
        "a//b and a/b, a name given twice) are refused before the output is replaced. An archive\n"
        "holds at most 524,288,000 bytes: -c refuses a larger one before copying any content.\n"
        "Operands of -x and -t after the archive are names: only the entries they name are\n"
        "extracted or listed, an entry also when it lies below a named folder (docs names\n"
        "docs/a.txt); names compare without empty and \".\" components (./docs//a.txt is\n"
        "docs/a.txt). A name that matches no entry fails the run before anything is written.\n",
        stdout);
}
