// Key and token passwords for signing: typed on the terminal, piped in on
// standard input, or read from a --password-file. The C library (tav.h) asks
// for them through the callback here whenever a token it uses needs a log-in;
// this side decides where they come from and prints the prompts.
#pragma once

#include <cstddef>

#include "tav/tav.h"  // tav_password_request, tav_password_callback

// A password in memory: wiped before it is released, never copied.
class SecretText {
 public:
  SecretText() = default;
  // A copy of length bytes of text (a NUL is added); empty on allocation failure.
  SecretText(const char* text, size_t length);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { clear(); }

  bool empty() const { return text_ == nullptr; }
  const char* get() const { return text_; }
  size_t size() const { return length_; }
  void clear();

 private:
  char* text_ = nullptr;
  size_t length_ = 0;
};

// Where the passwords of one run come from: asked for (the terminal, or one
// line of standard input per attempt) without a password file, else read from
// it once and kept for every token of the run.
class PasswordPrompt {
 public:
  explicit PasswordPrompt(const char* password_file) : password_file_(password_file) {}
  PasswordPrompt(const PasswordPrompt&) = delete;
  PasswordPrompt& operator=(const PasswordPrompt&) = delete;

  // The tav_password_callback: context is a PasswordPrompt.
  static int answer(const tav_password_request* request, char* password, size_t size,
                    void* context);

 private:
  SecretText password_for(const tav_password_request& request);

  const char* password_file_;
  SecretText from_file_;  // the password read from the file, once read
  bool file_read_ = false;
};

// A password file must be readable by its owner only, as a private key file
// is: 0, or -1 after a message naming the file and what is wrong with it.
int check_password_file(const char* path);
// One password typed or piped in; with a token name, the prompt on a terminal
// names the token first (when several tokens may ask for a password). Empty
// after the reason when there is none.
SecretText read_console_password_for(const char* token_name);
// The password of the token named token_name (null: any) from the file at
// path: its "token:password" line, else the last line. Empty after the reason
// when the file cannot be read or holds nothing.
SecretText read_password_file(const char* token_name, const char* path);
