// The verification long options as the command line takes them, without a
// certificate database: --threshold values refused before anything is read,
// and --help naming each option.
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

using tavtest::run_tav;
using tavtest::ToolResult;

namespace {

TEST(ThresholdValueTest, RefusesWhatIsNotOneToEight) {
  for (const char* value : {"0", "9", "", "1x", "-1", "12"}) {
    ToolResult r = run_tav({"--threshold", value, "--cert", "c.pem", "-v", "a.tav"});
    EXPECT_EQ(r.status, 255) << value;
    EXPECT_EQ(r.err.rfind("ERROR: --threshold takes a number from 1 to 8", 0), 0u) << r.err;
  }
}

TEST(VerifyOptionsHelpTest, ListsEachVerificationOption) {
  ToolResult r = run_tav({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* line : {"\n  --cert FILE ", "\n  --threshold K ", "\n  --verbose ",
                           "\n  --json ", "\n  --verify "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

}  // namespace
