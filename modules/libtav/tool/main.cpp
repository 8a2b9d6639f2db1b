// tav: the command-line front end. Applies setup options as it meets them,
// stops at the first operation option, checks that operation's prerequisites
// and runs it once; the operation's result is the exit status.
#include <unistd.h>  // chdir

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tav_archive.h"
#include "long_options.h"
#include "tav_signing.h"
#include "tool.h"

namespace {

constexpr int NO_SIGNATURE_INDEX = -1;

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
};

// The operands that follow the operation option.
struct Operands {
  char** args;
  int count;
};

int usage_failure() {
  print_usage();
  return -1;
}

bool is_signature_operation(const char* arg) {
  return strcmp(arg, "-X") == 0 || strcmp(arg, "-I") == 0;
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

// -x with --cert or --verify verifies first; --threshold alone would look like
// a check that is not made, so it is refused.
int run_extract(Settings& settings, const char* path) {
  if (settings.cert_file_count == 0 && !settings.verify) {
    if (settings.threshold > 0) {
      fprintf(stderr, "ERROR: --threshold before -x needs --cert or --verify\n");
      return -1;
    }
    return tav_unpack(path);
  }
  if (settings.cert_file_count == 0 &&
      (settings.config_dir == nullptr || settings.nickname_count == 0))
    return usage_failure();
  return run_verified_extract(verify_setup(settings), path);
}

// -c, with the names of --files-from before the operands when it was given.
int run_create(const Settings& settings, Operands operands) {
  char** files = operands.args + 1;
  const ProductInfo* info = &settings.product_info;
  TavFileList list{settings.files_from, settings.null_separated};
  TavCreateOptions options;
  options.dereference = settings.dereference;
  if (settings.files_from != nullptr) {
    options.list = &list;
  } else if (settings.null_separated) {
    fprintf(stderr, "ERROR: --null needs --files-from\n");
    return -1;
  }
  return tav_build_with_options(operands.args[0], options, operands.count - 1, files, info);
}

int run_operation(char letter, Settings& settings, Operands operands) {
  char** args = operands.args;
  int count = operands.count;
  switch (letter) {
    case 'c':
      if (!check_product_info(settings)) return -1;
      if (count < 1) return usage_failure();
      return run_create(settings, operands);
    case 'i':
      if (!check_product_info(settings)) return -1;
      if (count < 1) return usage_failure();
      return renew_product_info_block(args[0], &settings.product_info);
    case 'x':
      if (count < 1) return usage_failure();
      return run_extract(settings, args[0]);
    case 't':
      if (count < 1) return usage_failure();
      return settings.json ? list_archive_json(args[0]) : list_archive(args[0]);
    case 'T':
      if (count < 1) return usage_failure();
      return settings.json ? print_detailed_info_json(args[0]) : print_detailed_info(args[0]);
    case 's':
      if (count < 2 || settings.config_dir == nullptr || settings.nickname_count == 0)
        return usage_failure();
      if (settings.password_file != nullptr)
        return tav_sign_with_password_file(settings.config_dir, settings.nicknames,
                                           settings.nickname_count, settings.password_file,
                                           args[0], args[1]);
      return tav_sign_into(settings.config_dir, settings.nicknames, settings.nickname_count,
                           args[0], args[1]);
    case 'v':
      // --cert takes the place of -d and -n.
      if (settings.cert_file_count == 0 &&
          (settings.nickname_count == 0 || settings.config_dir == nullptr))
        return usage_failure();
      if (count < 1) return usage_failure();
      return run_verify_command(verify_setup(settings), args, count);
    case 'r':
      if (count < 2) return usage_failure();
      return tav_strip_signatures(args[0], args[1]);
    case 'X':
      if (!check_signature_index(settings, false)) return -1;
      if (count < 2) return usage_failure();
      return tav_export_signature(args[0], settings.signature_index, args[1]);
    case 'I':
      if (!check_signature_index(settings, true)) return -1;
      if (count < 3) return usage_failure();
      if (settings.cert_file_count > 1) {
        fprintf(stderr, "ERROR: -I checks with one --cert only\n");
        return -1;
      }
      if (settings.cert_file_count == 1)
        return run_checked_import(settings.cert_files[0], args[0], settings.signature_index,
                                  args[1], args[2]);
      return tav_insert_signature(args[0], settings.signature_index, args[1], args[2]);
    default:
      return usage_failure();
  }
}

// Handles one -n option at argv[i] with its value at argv[i + 1]; returns how
// many arguments it consumed, or 0 when the command line is malformed.
int take_nickname(Settings& settings, char** argv, int i) {
  const char* option = argv[i];
  char* value = argv[i + 1];
  char numbered = option[2];
  bool index_follows = is_signature_operation(value);
  if (numbered != '\0' && numbered != '0' + settings.nickname_count && !index_follows) return 0;
  if (settings.nickname_count == static_cast<int>(TAV_MAX_SIGNATURES)) return 0;
  settings.nicknames[settings.nickname_count++] = value;
  if (numbered >= '0' && numbered <= '9' && index_follows) {
    // -nK -X / -nK -I: K is the signature index, and -X or -I is read next as
    // the operation.
    settings.signature_index = numbered - '0';
    return 1;
  }
  return 2;
}

// Applies a setup long option, with its value when it takes one (nullptr
// otherwise); false when the command line is malformed.
bool apply_long_setup(Settings& settings, const LongOption& option, char* value) {
  switch (option.id) {
    case LongOptionId::Cert:
      if (settings.cert_file_count == static_cast<int>(TAV_MAX_SIGNATURES)) {
        fprintf(stderr, "ERROR: at most %u --cert files can be given\n", TAV_MAX_SIGNATURES);
        return false;
      }
      settings.cert_files[settings.cert_file_count++] = value;
      return true;
    case LongOptionId::Threshold:
      if (value[0] < '1' || value[0] > '0' + static_cast<int>(TAV_MAX_SIGNATURES) ||
          value[1] != '\0') {
        fprintf(stderr, "ERROR: --threshold takes a number from 1 to %u: %s\n",
                TAV_MAX_SIGNATURES, value);
        return false;
      }
      settings.threshold = value[0] - '0';
      return true;
    case LongOptionId::Verbose:
      settings.verbose = true;
      return true;
    case LongOptionId::Json:
      settings.json = true;
      return true;
    case LongOptionId::Verify:
      settings.verify = true;
      return true;
    case LongOptionId::FilesFrom:
      settings.files_from = value;
      return true;
    case LongOptionId::Null:
      settings.null_separated = true;
      return true;
    case LongOptionId::Dereference:
      settings.dereference = true;
      return true;
    case LongOptionId::PasswordFile:
      settings.password_file = value;
      return true;
    // Operations are run, not applied.
    case LongOptionId::Help:
    case LongOptionId::Prepare:
    case LongOptionId::Digest:
    case LongOptionId::SignDigest:
      break;
  }
  return false;
}

// --sign-digest signs with one key: the names of -n are its only use here.
int run_sign_digest(const Settings& settings, Operands operands) {
  if (operands.count < 2 || settings.config_dir == nullptr || settings.nickname_count == 0)
    return usage_failure();
  if (settings.nickname_count != 1) {
    fprintf(stderr, "ERROR: --sign-digest signs with exactly one key: give one -n (%d given)\n",
            settings.nickname_count);
    return -1;
  }
  return tav_sign_digest(settings.config_dir, settings.nicknames[0], settings.password_file,
                         operands.args[0], operands.args[1]);
}

// Runs a long option that names an operation, with the operands after it.
int run_long_operation(const LongOption& option, Settings& settings, Operands operands) {
  char** args = operands.args;
  switch (option.id) {
    case LongOptionId::Help:
      print_help();
      return 0;
    case LongOptionId::Prepare:
      if (operands.count < 3) return usage_failure();
      return tav_prepare_slots(args[0], args[1], args[2]);
    case LongOptionId::Digest:
      if (operands.count < 1) return usage_failure();
      return tav_print_digest(args[0]);
    case LongOptionId::SignDigest:
      return run_sign_digest(settings, operands);
    default:
      break;
  }
  return usage_failure();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_failure();
  if (strcmp(argv[1], "--version") == 0) {
    printf("Version: %s\n", TAV_VERSION_STRING);
    printf("Default Channel ID: %s\n", TAV_DEFAULT_CHANNEL_ID);
    return 0;
  }
  // A lone argument can only be a long option that needs no operand (--help).
  if (argc == 2 && strncmp(argv[1], "--", 2) != 0) return usage_failure();

  Settings settings;
  int i = 1;
  while (i < argc) {
    const char* arg = argv[i];
    if (strncmp(arg, "--", 2) == 0) {
      // Long options are matched whole; an unknown one is a malformed command
      // line, as any argument whose second character names no option letter.
      const LongOption* option = find_long_option(arg);
      if (option == nullptr) return usage_failure();
      if (option->kind == LongOptionKind::Operation)
        return run_long_operation(*option, settings, Operands{argv + i + 1, argc - i - 1});
      char* value = nullptr;
      if (option->value_name != nullptr) {
        if (i + 1 >= argc) return usage_failure();
        value = argv[i + 1];
      }
      if (!apply_long_setup(settings, *option, value)) return usage_failure();
      i += value != nullptr ? 2 : 1;
      continue;
    }
    char letter = arg[0] == '-' ? arg[1] : '\0';
    if (letter == '\0' || strchr("CHVdnITXcirstvx", letter) == nullptr) return usage_failure();
    if (strchr("ITXcirstvx", letter) != nullptr) {
      return run_operation(letter, settings, Operands{argv + i + 1, argc - i - 1});
    }
    if (i + 1 >= argc) return usage_failure();
    char* value = argv[i + 1];
    switch (letter) {
      case 'C':
        if (chdir(value) != 0) {
          int saved_errno = errno;
          fprintf(stderr, "ERROR: could not change the working directory to %s: %s\n",
                  printable(stderr, value).c_str(), strerror(saved_errno));
          return -1;
        }
        break;
      case 'H':
        settings.product_info.channel_name = value;
        break;
      case 'V':
        settings.product_info.product_version = value;
        break;
      case 'd':
        settings.config_dir = value;
        break;
      case 'n': {
        int consumed = take_nickname(settings, argv, i);
        if (consumed == 0) return usage_failure();
        i += consumed;
        continue;
      }
    }
    i += 2;
  }
  return usage_failure();
}
