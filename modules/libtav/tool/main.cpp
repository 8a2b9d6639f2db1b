// tav: the command-line front end. Applies setup options as it meets them up
// to the first operation option, reads the arguments after it (long setup
// options among them are applied too), checks that operation's prerequisites
// and runs it once; the operation's result is the exit status, unless its
// report could not be written. Which options exist, whether each takes a
// value, is an operation and how many operands it takes: option_table.cpp.
#include <unistd.h>  // chdir

#include <cerrno>
#include <cstdarg>  // va_list
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_messages.h"  // ApiMessages, tav.h
#include "tav_archive.h"
#include "diagnostics.h"
#include "processor_count.h"  // usable_processor_count
#include "option_table.h"
#include "regular_file.h"  // is_standard_input, reserve_standard_input
#include "terminal_text.h"  // is_terminal, escape_for_terminal
#include "signing_commands.h"
#include "tav_signing.h"
#include "tool.h"

namespace {

constexpr int NO_SIGNATURE_INDEX = -1;
// --jobs takes at most MAX_JOBS; without it an extraction runs on the usable
// processors, at most DEFAULT_MAX_JOBS (more threads gain little on one disk).
constexpr unsigned MAX_JOBS = 64;
constexpr unsigned DEFAULT_MAX_JOBS = 8;

struct Settings {
  ProductInfo product_info{nullptr, nullptr};
  const char* config_dir = nullptr;
  char* nicknames[TAV_MAX_SIGNATURES] = {};
  int nickname_count = 0;
  int signature_index = NO_SIGNATURE_INDEX;
  // verification
  char* cert_files[TAV_MAX_SIGNATURES] = {};
  int cert_file_count = 0;
  int threshold = 0;
  bool verbose = false;
  bool json = false;
  bool verify = false;
  const char* files_from = nullptr;  // --files-from
  bool null_separated = false;       // --null
  bool dereference = false;          // --dereference
  const char* password_file = nullptr;  // --password-file
  bool to_stdout = false;               // --to-stdout
  unsigned jobs = 0;                    // --jobs; 0: the usable processors, at most 8
};

// The operands that follow the operation option.
struct Operands {
  char** args;
  int count;
};

// A malformed command line: one "ERROR: " line saying why, then the usage
// text.
__attribute__((format(printf, 1, 2))) int usage_failure(const char* format, ...) {
  fputs("ERROR: ", stderr);
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  fputc('\n', stderr);
  print_usage();
  return -1;
}

// The usage text after a message printed already.
int usage_after_message() {
  print_usage();
  return -1;
}

bool check_product_info(const Settings& settings) {
  if (settings.product_info.product_version == nullptr) {
    fprintf(stderr, "ERROR: Version not specified (pass `-V <version>`).\n");
    return false;
  }
  if (settings.product_info.channel_name == nullptr) {
    fprintf(stderr, "ERROR: TAV channel ID not specified (pass `-H <tav-channel-id>`).\n");
    return false;
  }
  return true;
}

// lower_case_message: -I words its missing-index message with a lower-case "s".
bool check_signature_index(const Settings& settings, bool lower_case_message) {
  if (settings.signature_index == NO_SIGNATURE_INDEX) {
    fprintf(stderr, lower_case_message ? "ERROR: signature index was not passed.\n"
                                       : "ERROR: Signature index was not passed.\n");
    return false;
  }
  if (settings.signature_index >= static_cast<int>(TAV_MAX_SIGNATURES)) {
    fprintf(stderr, "ERROR: Signature index is out of range: %d.\n", settings.signature_index);
    return false;
  }
  return true;
}

VerifySetup verify_setup(Settings& settings) {
  VerifySetup setup;
  setup.config_dir = settings.config_dir;
  setup.nicknames = settings.nicknames;
  setup.nickname_count = settings.nickname_count;
  setup.cert_files = settings.cert_files;
  setup.cert_file_count = settings.cert_file_count;
  setup.threshold = settings.threshold;
  setup.verbose = settings.verbose;
  setup.json = settings.json;
  return setup;
}

// The threads of an extraction: --jobs, or the processors the run may use.
unsigned extraction_jobs(const Settings& settings) {
  if (settings.jobs != 0) return settings.jobs;
  unsigned processors = usable_processor_count();
  return processors < DEFAULT_MAX_JOBS ? processors : DEFAULT_MAX_JOBS;
}

// -x with --cert or --verify verifies first; --threshold, -d or -n alone
// would look like a check that is not made, so they are refused. The names
// after the archive choose the entries written.
int run_extract(Settings& settings, Operands operands) {
  const char* path = operands.args[0];
  const TavSelection chosen(operands.args + 1, operands.count - 1);
  if (settings.to_stdout && settings.verbose) {
    fprintf(stderr, "ERROR: --verbose cannot be given with --to-stdout: its report would be "
                    "mixed into the contents\n");
    return -1;
  }
  if (settings.cert_file_count == 0 && !settings.verify) {
    if (settings.threshold > 0) {
      fprintf(stderr, "ERROR: --threshold before -x needs --cert or --verify\n");
      return -1;
    }
    if (settings.config_dir != nullptr || settings.nickname_count > 0) {
      fprintf(stderr,
              "ERROR: -d and -n with -x need --verify: --verify makes -x check the signatures "
              "before extracting\n");
      return -1;
    }
    // tav_archive_open has no form for standard input, nor the library for --to-stdout.
    if (settings.to_stdout || is_standard_input(path))
      return run_extract_command(path, &chosen, settings.to_stdout, extraction_jobs(settings));
    return extract_through_library(path, operands.args + 1, operands.count - 1,
                                   extraction_jobs(settings));
  }
  if (settings.cert_file_count == 0 &&
      (settings.config_dir == nullptr || settings.nickname_count == 0))
    return usage_failure("--verify needs -d and -n");
  // tav_archive_extract: a private copy, not one pass staging what it hashes; no nicknames, "-".
  return run_verified_extract(verify_setup(settings), path, nullptr, nullptr, &chosen,
                              settings.to_stdout);
}

// -c through the C library: tav_create_with_options.
int create_through_library(const Settings& settings, Operands operands) {
  ApiMessages messages;
  CreateOptionsPtr options(tav_create_options_new());
  if (options == nullptr) return messages.pass_on(TAV_FAILED);
  if (settings.files_from != nullptr &&
      tav_create_options_set_file_list(options.get(), settings.files_from,
                                       settings.null_separated ? 1 : 0, messages.error()) != 0)
    return messages.pass_on(TAV_FAILED);
  if (tav_create_options_set_dereference(options.get(), settings.dereference ? 1 : 0,
                                         messages.error()) != 0)
    return messages.pass_on(TAV_FAILED);
  const ProductInfo& info = settings.product_info;
  return messages.pass_on(tav_create_with_options(
      operands.args[0], operands.args + 1, static_cast<uint64_t>(operands.count - 1),
      info.channel_name, info.product_version, options.get(), messages.error()));
}

// -c, with the names of --files-from before the operands when it was given.
int run_create(const Settings& settings, Operands operands) {
  if (settings.files_from == nullptr && settings.null_separated) {
    fprintf(stderr, "ERROR: --null needs --files-from\n");
    return -1;
  }
  const bool standard_stream = is_standard_input(operands.args[0]) ||
                               (settings.files_from != nullptr &&
                                is_standard_input(settings.files_from));
  if (!standard_stream) return create_through_library(settings, operands);
  // The library has no form for standard output or a list on standard input
  // (tav_create_with_options takes files only): the internal call.
  char** files = operands.args + 1;
  TavFileList list{settings.files_from, settings.null_separated};
  TavCreateOptions options;
  options.dereference = settings.dereference;
  if (settings.files_from != nullptr) options.list = &list;
  return tav_build_with_options(operands.args[0], options, operands.count - 1, files,
                                &settings.product_info);
}

int missing_operand(const CommandOption& operation) {
  return usage_failure("missing operand for %s", operation.name);
}

// --sign-digest signs with one key: the names of -n are its only use here.
int run_sign_digest(const Settings& settings, const CommandOption& operation, Operands operands) {
  if (operands.count < operation.least_operands) return missing_operand(operation);
  if (settings.config_dir == nullptr || settings.nickname_count == 0)
    return usage_failure("--sign-digest needs -d and -n");
  if (settings.nickname_count != 1) {
    fprintf(stderr, "ERROR: --sign-digest signs with exactly one key: give one -n (%d given)\n",
            settings.nickname_count);
    return -1;
  }
  return sign_digest_command(settings.config_dir, settings.nicknames[0], settings.password_file,
                             operands.args[0], operands.args[1]);
}

// --prepare: with --cert the slots are sized from the certificates' keys, and
// the sizes are not given.
int run_prepare(Settings& settings, const CommandOption& operation, Operands operands) {
  char** args = operands.args;
  if (settings.cert_file_count > 0) {
    if (operands.count < operation.least_operands) return missing_operand(operation);
    if (operands.count > operation.least_operands) {
      fprintf(stderr, "ERROR: --prepare takes either key sizes or --cert files, not both\n");
      return -1;
    }
    return run_prepare_for_certificates(settings.cert_files, settings.cert_file_count, args[0],
                                        args[1]);
  }
  if (operands.count < operation.most_operands) return missing_operand(operation);
  return tav_prepare_slots(args[0], args[1], args[2]);
}

// Runs the operation with its operands. Each operation checks its
// prerequisites and its operands in its own order: the first failing check
// gives the message.
int run_operation(const CommandOption& operation, Settings& settings, Operands operands) {
  char** args = operands.args;
  const bool missing = operands.count < operation.least_operands;
  switch (operation.id) {
    case OptionId::Create:
      if (!check_product_info(settings)) return -1;
      if (missing) return missing_operand(operation);
      return run_create(settings, operands);
    case OptionId::Refresh:
      if (!check_product_info(settings)) return -1;
      if (missing) return missing_operand(operation);
      // No tav_ call refreshes the product information.
      return renew_product_info_block(args[0], &settings.product_info);
    case OptionId::Extract:
      if (missing) return missing_operand(operation);
      return run_extract(settings, operands);
    case OptionId::List: {
      if (missing) return missing_operand(operation);
      if (!settings.json && !is_standard_input(args[0]))
        return list_through_library(args[0], args + 1, operands.count - 1);
      const TavSelection chosen(args + 1, operands.count - 1);
      // tav_archive_open has no form for standard input; no tav_ call gives --json's report.
      return settings.json ? list_archive_json(args[0], &chosen) : list_archive(args[0], &chosen);
    }
    case OptionId::Report:
      if (missing) return missing_operand(operation);
      // No tav_ call gives the archive information.
      return settings.json ? print_detailed_info_json(args[0]) : print_detailed_info(args[0]);
    case OptionId::Sign:
      if (missing) return missing_operand(operation);
      if (settings.config_dir == nullptr || settings.nickname_count == 0)
        return usage_failure("-s needs -d and -n");
      return sign_command(settings.config_dir, settings.nicknames, settings.nickname_count,
                          settings.password_file, args[0], args[1]);
    case OptionId::Verify:
      // --cert takes the place of -d and -n.
      if (settings.cert_file_count == 0 &&
          (settings.nickname_count == 0 || settings.config_dir == nullptr))
        return usage_failure("-v needs -d and -n, or --cert");
      if (missing) return missing_operand(operation);
      // --cert: tav_archive_verify_explained; no tav_ call has nicknames, --verbose, --json.
      return run_verify_command(verify_setup(settings), args, operands.count);
    case OptionId::Strip:
      if (missing) return missing_operand(operation);
      // No tav_ call strips signatures.
      return tav_strip_signatures(args[0], args[1]);
    case OptionId::Export:
      if (!check_signature_index(settings, false)) return -1;
      if (missing) return missing_operand(operation);
      return export_command(args[0], settings.signature_index, args[1]);
    case OptionId::Import:
      if (!check_signature_index(settings, true)) return -1;
      if (missing) return missing_operand(operation);
      if (settings.cert_file_count > 1) {
        fprintf(stderr, "ERROR: -I checks with one --cert only\n");
        return -1;
      }
      // tav_import_signature's trust set has no form for a --cert file named in messages.
      if (settings.cert_file_count == 1)
        return run_checked_import(settings.cert_files[0], args[0], settings.signature_index,
                                  args[1], args[2]);
      return import_command(args[0], settings.signature_index, args[1], args[2]);
    case OptionId::Help:
      print_help();
      return 0;
    case OptionId::Prepare:
      // No tav_ call prepares signature slots.
      return run_prepare(settings, operation, operands);
    case OptionId::Digest:
      if (missing) return missing_operand(operation);
      return digest_command(args[0]);
    case OptionId::SignDigest:
      return run_sign_digest(settings, operation, operands);
    default:
      break;
  }
  return usage_failure("unknown operation: %s", operation.name);
}

// -X and -I, which read the signature index from the -nK before them.
bool is_signature_operation(const char* arg) {
  const CommandOption* option = find_letter_option(arg);
  return option != nullptr && arg[2] == '\0' &&
         (option->id == OptionId::Export || option->id == OptionId::Import);
}

// Handles one -n option at argv[i] with its value at argv[i + 1]; returns how
// many arguments it consumed, or 0 after saying why the command line is
// malformed.
int take_nickname(Settings& settings, char** argv, int i) {
  const char* option = argv[i];
  char* value = argv[i + 1];
  char numbered = option[2];
  bool index_follows = is_signature_operation(value);
  if (numbered != '\0' && numbered != '0' + settings.nickname_count && !index_follows) {
    fprintf(stderr, "ERROR: %s is out of order: the next name is given with -n or -n%d\n",
            printable(stderr, option).c_str(), settings.nickname_count);
    return 0;
  }
  if (settings.nickname_count == static_cast<int>(TAV_MAX_SIGNATURES)) {
    fprintf(stderr, "ERROR: at most %u names can be given with -n\n", TAV_MAX_SIGNATURES);
    return 0;
  }
  settings.nicknames[settings.nickname_count++] = value;
  if (numbered >= '0' && numbered <= '9' && index_follows) {
    // -nK -X / -nK -I: K is the signature index, and -X or -I is read next as
    // the operation.
    settings.signature_index = numbered - '0';
    return 1;
  }
  return 2;
}

// --jobs N: a number from 1 to MAX_JOBS, in decimal digits only.
bool parse_jobs(const char* value, unsigned* jobs) {
  unsigned number = 0;
  const char* digit = value;
  for (; *digit >= '0' && *digit <= '9' && number <= MAX_JOBS; ++digit)
    number = number * 10 + static_cast<unsigned>(*digit - '0');
  if (digit == value || *digit != '\0' || number < 1 || number > MAX_JOBS) {
    fprintf(stderr, "ERROR: --jobs takes a number from 1 to %u: %s\n", MAX_JOBS, value);
    return false;
  }
  *jobs = number;
  return true;
}

// Applies a setup option, with its value when it takes one (nullptr
// otherwise); false after saying why the value is refused. -C and -n, which
// need more than their value, are taken by take_letter_setup.
bool apply_setup(Settings& settings, const CommandOption& option, char* value) {
  switch (option.id) {
    case OptionId::Channel:
      settings.product_info.channel_name = value;
      return true;
    case OptionId::ProductVersion:
      settings.product_info.product_version = value;
      return true;
    case OptionId::ConfigDir:
      settings.config_dir = value;
      return true;
    case OptionId::Cert:
      if (settings.cert_file_count == static_cast<int>(TAV_MAX_SIGNATURES)) {
        fprintf(stderr, "ERROR: at most %u --cert files can be given\n", TAV_MAX_SIGNATURES);
        return false;
      }
      settings.cert_files[settings.cert_file_count++] = value;
      return true;
    case OptionId::Threshold:
      if (value[0] < '1' || value[0] > '0' + static_cast<int>(TAV_MAX_SIGNATURES) ||
          value[1] != '\0') {
        fprintf(stderr, "ERROR: --threshold takes a number from 1 to %u: %s\n",
                TAV_MAX_SIGNATURES, value);
        return false;
      }
      settings.threshold = value[0] - '0';
      return true;
    case OptionId::Verbose:
      settings.verbose = true;
      return true;
    case OptionId::Json:
      settings.json = true;
      return true;
    case OptionId::VerifyFirst:
      settings.verify = true;
      return true;
    case OptionId::FilesFrom:
      settings.files_from = value;
      return true;
    case OptionId::Null:
      settings.null_separated = true;
      return true;
    case OptionId::Dereference:
      settings.dereference = true;
      return true;
    case OptionId::PasswordFile:
      settings.password_file = value;
      return true;
    case OptionId::ToStdout:
      settings.to_stdout = true;
      return true;
    case OptionId::Jobs:
      return parse_jobs(value, &settings.jobs);
    default:
      break;
  }
  return false;
}

// Applies the long setup option at argv[*i], whose value follows its "=" or
// is the next argument, whatever that looks like; moves *i past it. 0, or -1
// after the messages.
int take_long_setup(Settings& settings, const CommandOption& option, const char* inline_value,
                    char** argv, int argc, int* i) {
  char* value = nullptr;
  if (option.value_name == nullptr) {
    if (inline_value != nullptr) return usage_failure("%s takes no value", option.name);
    *i += 1;
  } else if (inline_value != nullptr) {
    value = const_cast<char*>(inline_value);
    *i += 1;
  } else {
    if (*i + 1 >= argc) return usage_failure("missing value for %s", option.name);
    value = argv[*i + 1];
    *i += 2;
  }
  // apply_setup says why it refuses a value.
  if (!apply_setup(settings, option, value)) return usage_after_message();
  return 0;
}

int change_directory(const char* path) {
  if (chdir(path) == 0) return 0;
  int saved_errno = errno;
  fprintf(stderr, "ERROR: could not change the working directory to %s: %s\n",
          printable(stderr, path).c_str(), strerror(saved_errno));
  return -1;
}

// Applies the setup letter at argv[*i] with its value, the next argument
// whatever it looks like; moves *i past them. 0, or -1 after the messages.
int take_letter_setup(Settings& settings, const CommandOption& option, char** argv, int argc,
                      int* i) {
  if (*i + 1 >= argc) return usage_failure("missing value for %s", option.name);
  char* value = argv[*i + 1];
  switch (option.id) {
    case OptionId::WorkingDir:
      if (change_directory(value) != 0) return -1;
      break;
    case OptionId::Nickname: {
      int consumed = take_nickname(settings, argv, *i);
      if (consumed == 0) return usage_after_message();
      *i += consumed;
      return 0;
    }
    default:
      if (!apply_setup(settings, option, value)) return usage_after_message();
      break;
  }
  *i += 2;
  return 0;
}

// Reads the setup options up to the operation, applying each as it comes;
// *i is then the argument after the operation. A long operation given as
// --name=value has value as its first operand. 0, or -1 after the messages.
int read_setup(Settings& settings, char** argv, int argc, int* i,
               const CommandOption** operation, std::vector<char*>* operands) {
  while (*i < argc) {
    char* arg = argv[*i];
    if (strncmp(arg, "--", 2) == 0) {
      const char* inline_value = nullptr;
      const CommandOption* option = match_long_option(arg, &inline_value);
      if (option == nullptr) {
        if (strcmp(arg, "--version") == 0)
          return usage_failure("--version must be the first argument");
        if (arg[2] == '\0') return usage_failure("-- ends the options after an operation");
        return usage_failure("unknown option: %s", printable(stderr, arg).c_str());
      }
      if (option->kind == OptionKind::Setup) {
        if (take_long_setup(settings, *option, inline_value, argv, argc, i) != 0) return -1;
        continue;
      }
      if (inline_value != nullptr && option->value_name == nullptr)
        return usage_failure("%s takes no value", option->name);
      *operation = option;
      if (inline_value != nullptr) operands->push_back(const_cast<char*>(inline_value));
      *i += 1;
      return 0;
    }
    const CommandOption* option = find_letter_option(arg);
    if (option == nullptr) {
      if (arg[0] != '-') return usage_failure("not an option: %s", printable(stderr, arg).c_str());
      return usage_failure("unknown option: %s", printable(stderr, arg).c_str());
    }
    if (option->kind == OptionKind::Operation) {
      *operation = option;
      *i += 1;
      return 0;
    }
    if (take_letter_setup(settings, *option, argv, argc, i) != 0) return -1;
  }
  return usage_failure("no operation given");
}

// Reads the arguments after the operation, from argv[i]: a long setup option
// (--name or --name=value) is applied wherever it stands, "--" ends the
// options, and every other argument is an operand. Except among -c's files,
// a setup letter or a second operation is refused, and so is an operand the
// operation does not take: all before anything runs. 0, or -1 after the
// messages.
int read_operands(Settings& settings, const CommandOption& operation, char** argv, int argc,
                  int i, std::vector<char*>* operands) {
  bool options_ended = false;
  while (i < argc) {
    char* arg = argv[i];
    if (!options_ended && strcmp(arg, "--") == 0) {
      options_ended = true;
      ++i;
      continue;
    }
    const char* inline_value = nullptr;
    const CommandOption* option = nullptr;
    if (!options_ended) option = match_long_option(arg, &inline_value);
    // -c's files may begin with "-", as they always could.
    if (option == nullptr && !options_ended && operation.id != OptionId::Create)
      option = find_letter_option(arg);
    if (option != nullptr && option->kind == OptionKind::Operation) {
      fprintf(stderr, "ERROR: only one operation per run: %s\n", option->name);
      return -1;
    }
    if (option != nullptr && option->is_letter()) {
      fprintf(stderr, "ERROR: %s must come before the operation\n", option->name);
      return -1;
    }
    if (option != nullptr) {
      if (take_long_setup(settings, *option, inline_value, argv, argc, &i) != 0) return -1;
      continue;
    }
    operands->push_back(arg);
    ++i;
  }
  const int most = operation.most_operands;
  if (most != ALL_OPERANDS && operands->size() > static_cast<size_t>(most)) {
    fprintf(stderr, "ERROR: unexpected operand: %s\n",
            printable(stderr, (*operands)[static_cast<size_t>(most)]).c_str());
    return -1;
  }
  return 0;
}

// "-" as an archive or text to read is standard input, which a run can read
// only once: the operands that may be "-" are counted, and a run with one
// reserves standard input for it (passwords then never come from there).
// --prepare after --cert takes no BITS operand: its operands start with the
// input, one place before where the table (BITS in out) puts it.
int reserve_standard_input_for(const CommandOption& operation, const Settings& settings,
                               Operands operands) {
  const int shift = operation.id == OptionId::Prepare && settings.cert_file_count > 0 ? 1 : 0;
  int first = operation.first_input - shift;
  int last = operation.input_end == ALL_OPERANDS ? operands.count : operation.input_end - shift;
  if (last > operands.count) last = operands.count;
  int readers = 0;
  for (int i = first; i < last; ++i)
    if (is_standard_input(operands.args[i])) ++readers;
  if (readers > 1) {
    fprintf(stderr, "ERROR: standard input can be read only once: give - for one input only\n");
    return -1;
  }
  if (readers == 1) reserve_standard_input(TAV_MAX_SIZE);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage_failure("no operation given");
  if (strcmp(argv[1], "--version") == 0) {
    printf("Version: %s\n", TAV_VERSION_STRING);
    printf("Default Channel ID: %s\n", TAV_DEFAULT_CHANNEL_ID);
    return 0;
  }
  // An operation letter alone has no operand, whatever it would check first.
  const CommandOption* lone = argc == 2 ? find_letter_option(argv[1]) : nullptr;
  if (lone != nullptr && lone->kind == OptionKind::Operation) return missing_operand(*lone);

  Settings settings;
  const CommandOption* operation = nullptr;
  std::vector<char*> operands;
  int i = 1;
  if (read_setup(settings, argv, argc, &i, &operation, &operands) != 0) return -1;
  if (read_operands(settings, *operation, argv, argc, i, &operands) != 0) return -1;
  if (settings.to_stdout && operation->id != OptionId::Extract) {
    fprintf(stderr, "ERROR: --to-stdout needs -x\n");
    return -1;
  }
  if (settings.jobs != 0 && operation->id != OptionId::Extract) {
    fprintf(stderr, "ERROR: --jobs needs -x\n");
    return -1;
  }
  Operands given{operands.data(), static_cast<int>(operands.size())};
  if (reserve_standard_input_for(*operation, settings, given) != 0) return -1;
  return run_operation(*operation, settings, given);
}

// Every report goes to standard output: a run whose output did not arrive
// fails, after one message (unless a printer has given one already).
int finish_output(int result) {
  const bool flushed = fflush(stdout) == 0;
  const int saved_errno = errno;
  if (flushed && !ferror(stdout)) return result;
  if (flushed) {
    report_output_failure("ERROR: could not write to standard output\n");
  } else {
    std::string message = "ERROR: could not write to standard output: ";
    message += strerror(saved_errno);
    message += '\n';
    report_output_failure(message.c_str());
  }
  return -1;
}

// The library's messages, each on a line of standard error as it comes; the
// names in them are escaped there when it is a terminal.
void print_message(const std::string& message, void*) {
  if (is_terminal(stderr))
    fprintf(stderr, "%s\n", escape_for_terminal(message.c_str()).c_str());
  else
    fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  DiagnosticsScope messages(print_message, nullptr);
  return finish_output(run(argc, argv));
}
