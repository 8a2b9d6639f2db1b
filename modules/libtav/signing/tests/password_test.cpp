// Key database passwords: read from a pipe, typed on a pseudo-terminal without
// echo (with backspaces), picked from a password file, and the prompt's
// answers to the signing library for each source.
#include <signal.h>  // SIGINT

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics.h"
#include "nss_fixture.h"
#include "password_prompt.h"
#include "tav_signing.h"
#include "testsupport.h"

using tavtest::file_exists;
using tavtest::FixtureArchive;
using tavtest::NssDatabase;
using tavtest::protected_db;
using tavtest::run_tav;
using tavtest::run_tav_on_terminal;
using tavtest::TempDir;
using tavtest::ToolResult;
using tavtest::write_file;

namespace {

const std::string kPassword = tavtest::kProtectedPassword;
const std::string kNoKey =
    "QUIET_FGETS failed\nERROR: Could not find private key\nERROR: NSSSignBegin failed\n";

const std::string kGaveUp =
    "Incorrect password/PIN entered.\nERROR: Could not find private key\n"
    "ERROR: NSSSignBegin failed\n";

std::string small_archive() {
  FixtureArchive a;
  a.product_info = {{"beta", "1.0"}};
  a.entries = {{"a", "hello", 0644}};
  return a.bytes();
}

std::vector<std::string> sign_args(const NssDatabase& db, const std::string& nickname,
                                   const TempDir& dir) {
  return {"-d", db.dir, "-n", nickname, "-s", dir.file("a.tav"), dir.file("s.tav")};
}

struct PipeCase {
  const char* label;
  std::string input;
  int status;
  std::string err;
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.label; }

class PasswordPipeTest : public ::testing::TestWithParam<PipeCase> {};

// Without a terminal there is no prompt; each attempt reads one line.
TEST_P(PasswordPipeTest, ReadsOneLinePerAttempt) {
  const PipeCase& c = GetParam();
  TempDir dir;
  write_file(dir.file("a.tav"), small_archive());
  tavtest::RunOptions options;
  options.input = c.input;
  ToolResult r = run_tav(sign_args(protected_db(), "locked", dir), options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(file_exists(dir.file("s.tav")), c.status == 0);
  if (c.status == 0) {
    ToolResult v = run_tav({"-d", protected_db().dir, "-n", "locked", "-v", dir.file("s.tav")});
    EXPECT_EQ(v.status, 0) << v.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PasswordPipeTest,
    ::testing::Values(PipeCase{"line", kPassword + "\n", 0, ""},
                      PipeCase{"without_line_end", kPassword, 0, ""},
                      PipeCase{"wrong_then_right", "wrong\n" + kPassword + "\n", 0, ""},
                      PipeCase{"two_wrong_then_right", "wrong\nwrong again\n" + kPassword + "\n",
                               0, ""},
                      // Unattended input gets three attempts; the fourth line is not read.
                      PipeCase{"three_wrong_then_right",
                               "wrong\nwrong again\nstill wrong\n" + kPassword + "\n", 255,
                               kGaveUp},
                      PipeCase{"empty_input", "", 255, kNoKey},
                      // Only the last character is removed: the CR stays in the password.
                      PipeCase{"crlf_line_end", kPassword + "\r\n", 255, kNoKey}),
    tavtest::CaseLabel());

// An endless line is refused as too long once it passes the limit.
TEST(PasswordPipeTest, EndlessInputEnds) {
  TempDir dir;
  write_file(dir.file("a.tav"), small_archive());
  std::vector<std::string> argv{"timeout", "-s", "KILL", "60", "sh", "-c", "exec \"$0\" \"$@\" </dev/zero",
                                tavtest::tav_binary()};
  for (const std::string& arg : sign_args(protected_db(), "locked", dir)) argv.push_back(arg);
  ToolResult r = tavtest::run_program(argv);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ERROR: The password is too long: at most 1024 bytes are accepted\n"
            "ERROR: Could not find private key\nERROR: NSSSignBegin failed\n");
  EXPECT_FALSE(file_exists(dir.file("s.tav")));
}

TEST(PasswordTerminalTest, TypedWithoutEchoAndWithBackspaces) {
  TempDir dir;
  write_file(dir.file("a.tav"), small_archive());
  // DEL (the usual erase key) and Ctrl-H both remove the last character.
  std::string keys = kPassword.substr(0, 6) + "xy\x7f\x08" + kPassword.substr(6, 3) + "q\x7f" +
                     kPassword.substr(9) + "\r";
  ToolResult r = run_tav_on_terminal(sign_args(protected_db(), "locked", dir), {keys});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Nothing typed is echoed: the prompt, then the line end after the input.
  EXPECT_EQ(r.out, "Please enter your password:\r\n\r\n");
  EXPECT_TRUE(file_exists(dir.file("s.tav")));
}

// A terminal whose erase character is not DEL: that character erases too.
TEST(PasswordTerminalTest, TheTerminalsOwnEraseCharacterIsBackspace) {
  TempDir dir;
  write_file(dir.file("a.tav"), small_archive());
  const char erase = 0x17;  // Ctrl-W
  std::string keys = kPassword.substr(0, 4) + "!" + erase + kPassword.substr(4) + "\r";
  ToolResult r = run_tav_on_terminal(sign_args(protected_db(), "locked", dir), {keys},
                                     "Please enter your password:", nullptr, erase);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Please enter your password:\r\n\r\n");
}

TEST(PasswordTerminalTest, RefusedPasswordIsAskedForAgain) {
  TempDir dir;
  write_file(dir.file("a.tav"), small_archive());
  // More refusals than unattended input is allowed: someone is typing.
  ToolResult r = run_tav_on_terminal(sign_args(protected_db(), "locked", dir),
                                     {"\r", "wrong\r", "wrong again\r", "still wrong\r",
                                      kPassword + "\r"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string prompt = "Please enter your password:\r\n\r\n";
  EXPECT_EQ(r.out, prompt + prompt + prompt + prompt + prompt);
}

// Interrupting the prompt must not leave the user's terminal without echo.
TEST(PasswordTerminalTest, InterruptAtThePromptRestoresEcho) {
  TempDir dir;
  write_file(dir.file("a.tav"), small_archive());
  bool echo = false;
  ToolResult r = run_tav_on_terminal(sign_args(protected_db(), "locked", dir), {"abc\x03"},
                                     "Please enter your password:", &echo);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(echo);
  EXPECT_FALSE(file_exists(dir.file("s.tav")));
  ToolResult done = run_tav_on_terminal(sign_args(protected_db(), "locked", dir),
                                        {kPassword + "\r"}, "Please enter your password:", &echo);
  EXPECT_EQ(done.status, 0);
  EXPECT_TRUE(echo);
}

// Ctrl-D ends the input: no password, so no key, and no further prompt.
TEST(PasswordTerminalTest, CtrlDMeansNoPassword) {
  TempDir dir;
  write_file(dir.file("a.tav"), small_archive());
  ToolResult r = run_tav_on_terminal(sign_args(protected_db(), "locked", dir), {"abc\x04"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Please enter your password:\r\n\r\n");
  EXPECT_EQ(r.err, "ERROR: Could not find private key\nERROR: NSSSignBegin failed\n");
  EXPECT_FALSE(file_exists(dir.file("s.tav")));
}

// With standard output redirected, the prompt still appears on the terminal
// the password is typed on, and nothing of it goes to the output.
TEST(PasswordTerminalTest, PromptGoesToTheTerminalWhenOutputIsRedirected) {
  TempDir dir;
  write_file(dir.file("a.tav"), small_archive());
  ToolResult r = run_tav_on_terminal(sign_args(protected_db(), "locked", dir),
                                     {kPassword + "\r"}, "Please enter your password:", nullptr,
                                     -1, dir.file("stdout.txt"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Please enter your password:\r\n\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tavtest::read_file(dir.file("stdout.txt")), "");
  EXPECT_TRUE(file_exists(dir.file("s.tav")));
}

// ---- In process: the signing library's password callback ----

// Answers from a list, one per request, and records each request.
struct ScriptedPasswords {
  std::vector<std::string> answers;
  std::vector<TavPasswordRequest> requests;
  std::vector<std::string> token_names;
};

int scripted_answer(const TavPasswordRequest* request, char* password, size_t size,
                    void* context) {
  auto* script = static_cast<ScriptedPasswords*>(context);
  size_t asked = script->requests.size();
  script->requests.push_back(*request);
  script->token_names.push_back(request->token_name);
  if (asked >= script->answers.size() || script->answers[asked].size() >= size) return -1;
  memcpy(password, script->answers[asked].c_str(), script->answers[asked].size() + 1);
  return 0;
}

// Signs a.tav in dir with the locked key, passwords from script (null: none
// given); the messages are collected.
int sign_locked(const TempDir& dir, ScriptedPasswords* script, Diagnostics* messages) {
  write_file(dir.file("a.tav"), small_archive());
  std::string nickname = "locked";
  char* nicknames[] = {nickname.data()};
  DiagnosticsScope collecting(*messages);
  return tav_sign_into(protected_db().dir.c_str(), nicknames, 1,
                       script != nullptr ? scripted_answer : nullptr, script,
                       dir.file("a.tav").c_str(), dir.file("s.tav").c_str());
}

TEST(PasswordCallbackTest, AsksForTheTokenAndAgainAfterARefusal) {
  TempDir dir;
  ScriptedPasswords script;
  script.answers = {"wrong", kPassword};
  Diagnostics messages;
  ASSERT_EQ(sign_locked(dir, &script, &messages), 0);
  EXPECT_EQ(messages.messages, std::vector<std::string>{});
  ASSERT_EQ(script.requests.size(), 2u);
  EXPECT_EQ(script.token_names, (std::vector<std::string>{"NSS Certificate DB",
                                                          "NSS Certificate DB"}));
  EXPECT_EQ(script.requests[0].retry, 0);
  EXPECT_EQ(script.requests[1].retry, 1);
  EXPECT_EQ(script.requests[0].protected_path, 0);
  EXPECT_EQ(script.requests[0].tokens_that_ask, 1);
  ToolResult v = run_tav({"-d", protected_db().dir, "-n", "locked", "-v", dir.file("s.tav")});
  EXPECT_EQ(v.status, 0) << v.err;
}

// Without a password the key is not found: a callback with no answer is
// asked once, and without a callback no token is logged into.
TEST(PasswordCallbackTest, NoPasswordMeansNoKey) {
  const std::vector<std::string> no_key = {"ERROR: Could not find private key",
                                           "ERROR: NSSSignBegin failed"};
  for (bool with_callback : {true, false}) {
    TempDir dir;
    ScriptedPasswords script;  // no answers
    Diagnostics messages;
    EXPECT_EQ(sign_locked(dir, with_callback ? &script : nullptr, &messages), -1);
    EXPECT_EQ(messages.messages, no_key);
    EXPECT_EQ(script.requests.size(), with_callback ? 1u : 0u);
    EXPECT_FALSE(file_exists(dir.file("s.tav")));
  }
}

// ---- In process: password files and the prompt's answers to the library ----

class PasswordPromptTest : public ::testing::Test {
 protected:
  // What the prompt answers for token, as the C library asks.
  static std::string answer(PasswordPrompt& prompt, const char* token, bool retry) {
    tav_password_request request{token, retry ? 1 : 0, 0, 1};
    char password[TAV_PASSWORD_SIZE];
    if (PasswordPrompt::answer(&request, password, sizeof password, &prompt) != 0)
      return "<none>";
    return password;
  }
  static std::string text(const SecretText& secret) {
    return secret.empty() ? "<none>" : std::string(secret.get(), secret.size());
  }

  TempDir dir_;
  const std::string token_ = "NSS Certificate DB";
};

TEST_F(PasswordPromptTest, PasswordFileLines) {
  struct Case {
    std::string file;
    bool with_token;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"only line\n", true, "only line"},
      {"only line", false, "only line"},
      {"first\r\nsecond\n", false, "first"},
      {"other:x\r\n" + token_ + ":tokenpw\n" + token_ + ":later\n", true, "tokenpw"},
      {"other:x\n" + token_ + ":\n", true, ""},
      {"other:x\nlast:line\n\n", true, "last:line"},
      {token_ + "\nfallback", true, "fallback"},  // the name alone, no colon, does not count
  };
  for (const Case& c : cases) {
    write_file(dir_.file("pw"), c.file);
    EXPECT_EQ(text(read_password_file(c.with_token ? token_.c_str() : nullptr,
                                      dir_.file("pw").c_str())),
              c.expected)
        << c.file;
  }
  // The whole 4096 bytes that are read form the last line, and fit what the
  // library gives a password.
  write_file(dir_.file("pw"), std::string(5000, 'p'));
  EXPECT_EQ(text(read_password_file(nullptr, dir_.file("pw").c_str())), std::string(4096, 'p'));
  const std::string path = dir_.file("pw");
  PasswordPrompt prompt(path.c_str());
  EXPECT_EQ(answer(prompt, token_.c_str(), false), std::string(4096, 'p'));
}

TEST_F(PasswordPromptTest, PasswordFileFailures) {
  write_file(dir_.file("empty"), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(text(read_password_file(token_.c_str(), nullptr)), "<none>");
  EXPECT_EQ(text(read_password_file(token_.c_str(), dir_.file("missing").c_str())), "<none>");
  EXPECT_EQ(text(read_password_file(token_.c_str(), dir_.file("empty").c_str())), "<none>");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "No password file \"" + dir_.file("missing") +
                "\" exists.\npassword file contains no data\nERROR: password file is empty: " +
                dir_.file("empty") + "\n");
}

TEST_F(PasswordPromptTest, PasswordFileIsReadOnceAndItsRefusalNamesTheToken) {
  const std::string path = dir_.file("pw");
  write_file(path, "from the file\n");
  PasswordPrompt prompt(path.c_str());
  EXPECT_EQ(answer(prompt, token_.c_str(), false), "from the file");
  // The file is read once; the prompt then holds the password for every token.
  write_file(dir_.file("pw"), "changed\n");
  EXPECT_EQ(answer(prompt, "another token", false), "from the file");
  testing::internal::CaptureStderr();
  EXPECT_EQ(answer(prompt, token_.c_str(), true), "<none>");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Incorrect password/PIN entered.\nERROR: the password from the password file was "
            "refused by \"" + token_ + "\"\n");
}

// A missing file is reported at each asking token and gives no password.
TEST_F(PasswordPromptTest, UnreadablePasswordFileGivesNoPassword) {
  const std::string path = dir_.file("missing");
  PasswordPrompt prompt(path.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(answer(prompt, token_.c_str(), false), "<none>");
  EXPECT_EQ(answer(prompt, token_.c_str(), true), "<none>");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "No password file \"" + dir_.file("missing") +
                "\" exists.\nIncorrect password/PIN entered.\n");
}

}  // namespace
