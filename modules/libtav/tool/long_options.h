// The long options: everything the command line offers beyond its option
// letters. One table feeds both the parser in main.cpp and --help, so an
// option and its help line cannot drift apart.
#pragma once

// What main.cpp does with an option once the table has matched it.
enum class LongOptionId {
  Help,
  // verification
  Cert,
  Threshold,
  Verbose,
  Json,
  Verify,
  // Extraction
  ToStdout,
  Jobs,
  // Packing trees (-c)
  FilesFrom,
  Null,
  Dereference,
  // Signing through the digest: prepared slots, the digest, signing a digest.
  PasswordFile,
  Prepare,
  Digest,
  SignDigest,
};

enum class LongOptionKind {
  // Applied before the operation runs, like -d, wherever it stands: before
  // the operation or among its operands.
  Setup,
  // Ends the setup options, like -c; the arguments after it are its operands.
  Operation,
};

struct LongOption {
  const char* name;        // with its two leading dashes
  const char* value_name;  // the value a setup option takes, or nullptr for none
  LongOptionKind kind;
  LongOptionId id;
  const char* help;  // one line, printed after the option by --help
};

// The table entry whose name is exactly arg, or nullptr.
const LongOption* find_long_option(const char* arg);
// The table entry that arg names, as --name or as --name=value, or nullptr.
// *value is then what follows the first "=", or nullptr when arg has none.
const LongOption* match_long_option(const char* arg, const char** value);
// --help: the usage text, then one line per long option, on standard output.
void print_help(void);
