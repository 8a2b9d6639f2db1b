// Escaping for terminals: what a terminal could act on becomes \ooo, valid
// text stays as it is.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "terminal_text.h"
#include "testsupport.h"  // CaseLabel

namespace {

struct EscapeCase {
  const char* label;
  std::string text;
  std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class EscapeForTerminal : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForTerminal, EscapesWhatATerminalActsOn) {
  EXPECT_EQ(escape_for_terminal(GetParam().text.c_str()), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    TerminalText, EscapeForTerminal,
    ::testing::Values(
        EscapeCase{"plain_ascii", "release-1.0_beta+x", "release-1.0_beta+x"},
        EscapeCase{"control_bytes", "a\x1b[2J\x01\x1f\x7f\tb", "a\\033[2J\\001\\037\\177\\011b"},
        EscapeCase{"backslash", "a\\b\\033", "a\\\\b\\\\033"},
        // Two, three and four byte characters that are plain text.
        EscapeCase{"valid_utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                   "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        // U+0085 and U+009B (the C1 CSI) encoded as UTF-8.
        EscapeCase{"c1_characters", "a\xc2\x85" "b\xc2\x9b" "c", "a\\302\\205b\\302\\233c"},
        // Raw 0x9b is a C1 CSI to some terminals; it is no UTF-8.
        EscapeCase{"raw_c1_bytes", "a\x9b" "2J\x80", "a\\2332J\\200"},
        // U+00A0 follows the C1 range and is text.
        EscapeCase{"after_c1", "\xc2\xa0", "\xc2\xa0"},
        // U+202A..U+202E and U+2066..U+2069; U+2029 and U+206A either side are text.
        EscapeCase{"bidi_overrides", "\xe2\x80\xae" "cba\xe2\x80\xaa",
                   "\\342\\200\\256cba\\342\\200\\252"},
        EscapeCase{"bidi_isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\342\\201\\246x\\342\\201\\251"},
        EscapeCase{"next_to_bidi", "\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},
        // Overlong forms, surrogates, values above U+10FFFF and sequences cut
        // short are not UTF-8: each byte is escaped.
        EscapeCase{"overlong", "\xc0\xaf\xe0\x80\xaf", "\\300\\257\\340\\200\\257"},
        EscapeCase{"surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
        EscapeCase{"above_max", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
        EscapeCase{"cut_short", "a\xe2\x80", "a\\342\\200"},
        EscapeCase{"lead_then_ascii", "\xc3(", "\\303("},
        EscapeCase{"bytes_f5_to_ff", "\xf5\xff", "\\365\\377"}),
    tavtest::CaseLabel());

// The check the JSON reports use to decide whether a string needs its exact
// bytes in base64 beside it. It takes a length, not a NUL: a NUL is text, and
// a sequence is judged only on the bytes inside the view.
struct Utf8Case {
  const char* label;
  std::string_view bytes;
  bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.label; }

class IsValidUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(IsValidUtf8, JudgesOnlyTheBytesInTheView) {
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    TerminalText, IsValidUtf8,
    ::testing::Values(
        Utf8Case{"empty", ""sv, true},
        Utf8Case{"inner_nul", "a\0b"sv, true},
        // U+007F, U+0080, U+07FF, U+0800, U+FFFF, U+10000 and U+10FFFF.
        Utf8Case{"range_edges",
                 "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv,
                 true},
        Utf8Case{"above_max", "\xf4\x90\x80\x80"sv, false},
        Utf8Case{"overlong_two_bytes", "\xc1\xbf"sv, false},
        Utf8Case{"overlong_three_bytes", "\xe0\x9f\xbf"sv, false},
        Utf8Case{"surrogate", "\xed\xb0\x80"sv, false},
        Utf8Case{"stray_continuation", "a\x80"sv, false},
        Utf8Case{"second_byte_not_continuation", "\xe2\x28\xa1"sv, false},
        // The character continues past the view: only its first two bytes count.
        Utf8Case{"cut_by_the_view", "\xe2\x82\xac"sv.substr(0, 2), false},
        Utf8Case{"nul_inside_sequence", "\xe2\0\xac"sv, false}),
    tavtest::CaseLabel());

}  // namespace
