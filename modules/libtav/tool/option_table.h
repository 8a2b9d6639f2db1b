// The command line's options, letters and long names alike, in one table:
// the parser in main.cpp, the usage text, --help and the checks of a command
// line (a setup option after the operation, a second operation, missing and
// extra operands, which operands may be standard input) all read it, so an
// option, its checks and its help line cannot drift apart.
#pragma once

#include <span>

// What main.cpp does with an option once the table has matched it.
enum class OptionId {
  // Setup letters
  WorkingDir,      // -C
  Channel,         // -H
  ProductVersion,  // -V
  ConfigDir,       // -d
  Nickname,        // -n, -n0 ... -n9
  // Operation letters
  Create,   // -c
  Extract,  // -x
  Sign,     // -s
  Strip,    // -r
  Export,   // -X
  Import,   // -I
  Verify,   // -v
  List,     // -t
  Report,   // -T
  Refresh,  // -i
  // Long setup options: verification
  Cert,
  Threshold,
  Verbose,
  Json,
  VerifyFirst,  // --verify
  // Extraction
  ToStdout,
  Jobs,
  // Packing trees (-c)
  FilesFrom,
  Null,
  Dereference,
  // Signing through the digest
  PasswordFile,
  // Long operations
  Help,
  Prepare,
  Digest,
  SignDigest,
};

enum class OptionKind {
  // Applied before the operation runs. A setup letter comes before the
  // operation; a long setup option may also stand among its operands.
  Setup,
  // Ends the setup options; the arguments after it are its operands.
  Operation,
};

// Every operand from first_input on, for an operation whose operands are all
// inputs.
constexpr int ALL_OPERANDS = -1;

struct CommandOption {
  // "-c" for a letter (only the first two characters of an argument count:
  // -n0 and -Cdir are -n and -C), "--cert" for a long option.
  const char* name;
  // A setup option: the value it takes (every letter takes one), or nullptr.
  // A long operation: its operands as --help spells them.
  const char* value_name;
  OptionKind kind;
  OptionId id;
  // An operation's operands: the fewest it needs (main.cpp checks them in
  // each operation's own order) and the most it takes, or ALL_OPERANDS for
  // any number.
  int least_operands;
  int most_operands;
  // The operands [first_input, input_end) are read and may be "-", standard
  // input; input_end may be ALL_OPERANDS.
  int first_input;
  int input_end;
  // A long option: its line in --help. An operation letter: the title of its
  // lines in the usage text.
  const char* help;
  // An operation letter: its command line in the usage text after "tav ",
  // then the lines that follow it there (nullptr for none).
  const char* synopsis;
  const char* usage_note;

  bool is_letter() const { return name[1] != '-'; }
  char letter() const { return name[1]; }
};

// Every option, in the order of the usage text for the letters and of --help
// for the long options.
std::span<const CommandOption> command_options(void);
// The letter option an argument names by its first two characters ("-x",
// "-n0", "-Cdir"), or nullptr.
const CommandOption* find_letter_option(const char* arg);
// The long option that arg names, as --name or as --name=value, or nullptr.
// *value is then what follows the first "=", or nullptr when arg has none.
const CommandOption* match_long_option(const char* arg, const char** value);
