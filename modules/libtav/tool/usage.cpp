// The usage text and --help, made from the option table: the operation
// letters' lines in the usage text, then with --help one line per long
// option.
#include <cstdio>

#include "option_table.h"
#include "tool.h"

// Prints a "help:" line and a "  tav synopsis" line for each single-letter Operation option, in
// table order, then the fixed version lines.
void print_usage(void) {
  fputs("usage:\n", stdout);
  for (const CommandOption& option : command_options()) {
    // Long options and letter options of other kinds are skipped here; long options appear only
    // under --help.
    if (!option.is_letter() || option.kind != OptionKind::Operation) continue;
    printf("%s:\n  tav %s\n", option.help, option.synopsis);
    // The note is printed verbatim, so it must end with its own newline.
    if (option.usage_note != nullptr) fputs(option.usage_note, stdout);
  }
  fputs(
      "Print executable version:\n"
      "  tav --version\n"
      "This program does not handle unicode file paths properly\n",
      stdout);
}

void print_help(void) {
  print_usage();
  fputs("Long options (--name VALUE or --name=VALUE; setup options may also follow the\n"
        "operation, and -- ends the options there):\n",
        stdout);
  for (const CommandOption& option : command_options()) {
    if (option.is_letter()) continue;
    char spelled[64];
    // For example, "--threshold" with value name "K" gives "--threshold K"; a name with no value
    // name gets no trailing space, and anything past 63 characters is cut off.
    snprintf(spelled, sizeof spelled, "%s%s%s", option.name, option.value_name ? " " : "",
             option.value_name ? option.value_name : "");
    // Pads to 28 columns plus one space, so every line has a space after the spelling, which the
    // help test's search strings such as "\n  --threshold K " rely on.
    printf("  %-28s %s\n", spelled, option.help);
  }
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
