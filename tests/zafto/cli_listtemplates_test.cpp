#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "testsupport.h"
#include "zafto/listtemplates.h"

namespace zafto {
namespace {

using testing::RunResult;
using testing::RunZafto;

TEST(ListTemplatesCommand, PrintsTheTable) {
  RunResult r = RunZafto({"list-templates"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Name           \tLanguage       \tDescription\n"
            "js-empty       \tjavascript     \tJS implementation of a empty quorix application\n"
            "rust-empty     \trust           \tRust implementation of a empty quorix application\n"
            "rust-simple    \trust           \tRust implementation of a simple quorix "
            "application\n");
}

TEST(ListTemplatesCommand, IgnoresArguments) {
  RunResult r = RunZafto({"list-templates", "x", "y"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, RunZafto({"list-templates"}).out);
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct PadCase {
  const char* label;
  std::string text;
  std::string want;
};

void PrintTo(const PadCase& c, std::ostream* os) { *os << c.label; }

class PadRightTest : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadRightTest, CountsCharactersNotBytes) {
  EXPECT_EQ(frontend::PadRight(GetParam().text, 15), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PadRightTest,
    ::testing::Values(
        PadCase{"empty", "", std::string(15, ' ')},
        PadCase{"ascii", "rust", "rust" + std::string(11, ' ')},
        PadCase{"fourteen", "abcdefghijklmn", "abcdefghijklmn "},
        PadCase{"exactly_fifteen", "abcdefghijklmno", "abcdefghijklmno"},
        PadCase{"longer_kept_whole", "abcdefghijklmnopq", "abcdefghijklmnopq"},
        // Two-, three- and four-byte characters each count once.
        PadCase{"two_byte", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9" + std::string(12, ' ')},
        PadCase{"three_byte", "\xe6\x97\xa5\xe6\x9c\xac",
                "\xe6\x97\xa5\xe6\x9c\xac" + std::string(13, ' ')},
        PadCase{"four_byte", "\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80x" + std::string(13, ' ')},
        // Fifteen two-byte characters (30 bytes) fill the column exactly.
        PadCase{"fifteen_wide", Repeat("\xc3\xa9", 15), Repeat("\xc3\xa9", 15)},
        // Bytes that do not form a character count one each.
        PadCase{"stray_continuation", "\x80\x80", "\x80\x80" + std::string(13, ' ')},
        PadCase{"truncated_sequence", "\xe6\x97", "\xe6\x97" + std::string(13, ' ')},
        PadCase{"overlong_form", "\xc0\xaf", "\xc0\xaf" + std::string(13, ' ')},
        PadCase{"surrogate", "\xed\xa0\x80", "\xed\xa0\x80" + std::string(12, ' ')}),
    [](const ::testing::TestParamInfo<PadCase>& info) { return info.param.label; });

}  // namespace
}  // namespace zafto
