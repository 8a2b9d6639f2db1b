// The table of options and the look-ups of the parser.
#include "option_table.h"

#include <cstring>

#include "tav_format.h"  // TAV_MAX_SIGNATURES

namespace {

// Short names for the two kinds, used in the kind column of every row of OPTIONS.
constexpr OptionKind SETUP = OptionKind::Setup;
constexpr OptionKind OPERATION = OptionKind::Operation;

// The usage text of -v names the limit of -n.
static_assert(TAV_MAX_SIGNATURES == 8);

// The setup letters first, then the operation letters in the order of the
// usage text, then the long options in the order of --help: setup options,
// then operations, each group in the order a reader would look for them.
constexpr CommandOption OPTIONS[] = {
    {"-C", "workingDir", SETUP, OptionId::WorkingDir, 0, 0, 0, 0, nullptr, nullptr, nullptr},
    {"-H", "TAVChannelID", SETUP, OptionId::Channel, 0, 0, 0, 0, nullptr, nullptr, nullptr},
    {"-V", "ProductVersion", SETUP, OptionId::ProductVersion, 0, 0, 0, 0, nullptr, nullptr,
     nullptr},
    {"-d", "NSSConfigDir", SETUP, OptionId::ConfigDir, 0, 0, 0, 0, nullptr, nullptr, nullptr},
    {"-n", "certname", SETUP, OptionId::Nickname, 0, 0, 0, 0, nullptr, nullptr, nullptr},

    {"-c", nullptr, OPERATION, OptionId::Create, 1, ALL_OPERANDS, 0, 0, "Create a TAV file",
     "-H TAVChannelID -V ProductVersion [-C workingDir] -c archive.tav [files...]", nullptr},
    // The archive, then the names of the entries chosen.
    {"-x", nullptr, OPERATION, OptionId::Extract, 1, ALL_OPERANDS, 0, 1, "Extract a TAV file",
     "[-C workingDir] -x archive.tav", nullptr},
    {"-s", nullptr, OPERATION, OptionId::Sign, 2, 2, 0, 1, "Sign a TAV file",
     "[-C workingDir] -d NSSConfigDir -n certname -s archive.tav out_signed_archive.tav",
     nullptr},
    {"-r", nullptr, OPERATION, OptionId::Strip, 2, 2, 0, 1, "Strip a TAV signature",
     "[-C workingDir] -r signed_input_archive.tav output_archive.tav", nullptr},
    {"-X", nullptr, OPERATION, OptionId::Export, 2, 2, 0, 1, "Extract a TAV signature",
     "[-C workingDir] -n(i) -X signed_input_archive.tav base_64_encoded_signature_file",
     nullptr},
    {"-I", nullptr, OPERATION, OptionId::Import, 3, 3, 0, 2, "Import a TAV signature",
     "[-C workingDir] -n(i) -I signed_input_archive.tav base_64_encoded_signature_file "
     "changed_signed_output.tav",
     "(i) is the index of the certificate to extract\n"},
    {"-v", nullptr, OPERATION, OptionId::Verify, 1, ALL_OPERANDS, 0, ALL_OPERANDS,
     "Verify a TAV file",
     "[-C workingDir] -d NSSConfigDir -n certname -v signed_archive.tav",
     "At most 8 signature certificate names are specified by -n0 certName -n1 certName2, ...\n"
     "At most 8 verification certificate names are specified by -n0 certName -n1 certName2, "
     "...\n"},
    // The archive, then the names of the entries chosen.
    {"-t", nullptr, OPERATION, OptionId::List, 1, ALL_OPERANDS, 0, 1,
     "Print information on a TAV file", "-t archive.tav", nullptr},
    {"-T", nullptr, OPERATION, OptionId::Report, 1, 1, 0, 1,
     "Print detailed information on a TAV file including signatures", "-T archive.tav",
     nullptr},
    {"-i", nullptr, OPERATION, OptionId::Refresh, 1, 1, 0, 0,
     "Refresh the product information block of a TAV file",
     "-H TAVChannelID -V ProductVersion [-C workingDir] -i unsigned_archive_to_refresh.tav",
     nullptr},

    // verification
    {"--cert", "FILE", SETUP, OptionId::Cert, 0, 0, 0, 0,
     "a trusted certificate, one per file, PEM or DER, in slot order, up to 8 (-v, -x, -I, "
     "--prepare; not with -n)",
     nullptr, nullptr},
    {"--threshold", "K", SETUP, OptionId::Threshold, 0, 0, 0, 0,
     "pass when K (1 to 8) distinct trusted keys each verify a signature (-v, -x)", nullptr,
     nullptr},
    {"--verbose", nullptr, SETUP, OptionId::Verbose, 0, 0, 0, 0,
     "print each signature slot, who signed it, and the verdict (-v)", nullptr, nullptr},
    {"--json", nullptr, SETUP, OptionId::Json, 0, 0, 0, 0,
     "print one JSON document instead of text (-t, -T, -v)", nullptr, nullptr},
    {"--verify", nullptr, SETUP, OptionId::VerifyFirst, 0, 0, 0, 0,
     "verify with -d and -n before extracting; nothing is written unless it passes (-x)",
     nullptr, nullptr},
    // Extraction
    {"--to-stdout", nullptr, SETUP, OptionId::ToStdout, 0, 0, 0, 0,
     "-x: write the chosen entries' contents to standard output in index order, no files",
     nullptr, nullptr},
    {"--jobs", "N", SETUP, OptionId::Jobs, 0, 0, 0, 0,
     "-x: extract with N threads (1 to 64), each owning whole folders (default: the usable "
     "processors, at most 8)",
     nullptr, nullptr},
    // Packing trees (-c)
    {"--files-from", "FILE", SETUP, OptionId::FilesFrom, 0, 0, 0, 0,
     "-c: pack the names in FILE (- for standard input), one per line, before the operands",
     nullptr, nullptr},
    {"--null", nullptr, SETUP, OptionId::Null, 0, 0, 0, 0,
     "--files-from: names end at NUL bytes instead of line ends", nullptr, nullptr},
    {"--dereference", nullptr, SETUP, OptionId::Dereference, 0, 0, 0, 0,
     "-c: store a symbolic link below a directory as the file it leads to", nullptr, nullptr},
    // Signing through the digest
    {"--password-file", "FILE", SETUP, OptionId::PasswordFile, 0, 0, 0, 0,
     "-s, --sign-digest: read key passwords from FILE (mode 600), never ask", nullptr, nullptr},
    {"--help", nullptr, OPERATION, OptionId::Help, 0, 0, 0, 0, "print this text and exit",
     nullptr, nullptr},
    {"--prepare", "BITS[,BITS...] in.tav out.tav", OPERATION, OptionId::Prepare, 2, 3, 1, 2,
     "write in.tav with empty signature slots of these key sizes (or, after --cert FILE..., "
     "without BITS: one slot per certificate, sized for its key)",
     nullptr, nullptr},
    {"--digest", "prepared.tav", OPERATION, OptionId::Digest, 1, 1, 0, 1,
     "print the SHA-384 digest that each slot's key signs", nullptr, nullptr},
    {"--sign-digest", "digest.txt sig.b64", OPERATION, OptionId::SignDigest, 2, 2, 0, 1,
     "-d DIR -n NAME: sign a digest (\"-\": standard input) into -I's base64", nullptr, nullptr},
};

}  // namespace

// The span covers the whole constexpr array, which has static storage, so it stays valid for the
// life of the program; callers see the rows in the order listed above.
std::span<const CommandOption> command_options(void) { return OPTIONS; }

// Only arg[0] and arg[1] are compared, so "-n0", "-n7" and "-Cdir" find -n and -C, and the rest of
// the argument is left for the caller to read as the value. arg must be non-null and
// NUL-terminated.
const CommandOption* find_letter_option(const char* arg) {
  // A bare "-" has arg[1] == '\0' and is refused here, so it stays free to be an operand meaning
  // standard input. A word without a leading dash is refused too.
  if (arg[0] != '-' || arg[1] == '\0') return nullptr;
  for (const CommandOption& option : OPTIONS)
    if (option.is_letter() && option.letter() == arg[1]) return &option;
  return nullptr;
}

// *value is cleared first, so it is nullptr on every path except a match written as --name=value.
const CommandOption* match_long_option(const char* arg, const char** value) {
  *value = nullptr;
  // Arguments such as "-x" or "cert" are not long options; *value stays nullptr.
  if (strncmp(arg, "--", 2) != 0) return nullptr;
  // Only the first '=' splits name from value: "--files-from=a=b" gives the name "--files-from"
  // and the value "a=b".
  const char* equals = strchr(arg, '=');
  // Example: "--jobs=4" has '=' at offset 6, so name_length is 6, which covers exactly "--jobs".
  // Without '=' the whole argument is the name.
  const size_t name_length = equals == nullptr ? strlen(arg) : static_cast<size_t>(equals - arg);
  // The lengths must be equal before the characters are compared, so a prefix never matches.
  // "--ver" does not match "--verify" or "--verbose", and "--jsonx" does not match "--json".
  for (const CommandOption& option : OPTIONS) {
    if (!option.is_letter() && strlen(option.name) == name_length &&
        strncmp(option.name, arg, name_length) == 0) {
      // The value starts just after '='. "--threshold=" gives an empty string, not nullptr. A
      // value is also returned for options that take none, such as "--help=x", and the caller
      // decides what to do with it.
      if (equals != nullptr) *value = equals + 1;
      return &option;
    }
  }
  // An unknown long name, with or without '=', returns nullptr and leaves *value nullptr.
  return nullptr;
}
