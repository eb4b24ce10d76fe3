#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace zafto {
namespace {

struct DecodeCase {
  const char* Label;
  std::string Text;
  size_t Length;  // 0: not a well-formed sequence
  uint32_t CodePoint;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.Label; }

class DecodeUtf8Test : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Test, ReadsOneSequence) {
  const DecodeCase& c = GetParam();
  uint32_t cp = 0xdeadbeef;
  EXPECT_EQ(DecodeUtf8(c.Text, &cp), c.Length);
  if (c.Length != 0) {
    EXPECT_EQ(cp, c.CodePoint);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8Test,
    ::testing::Values(DecodeCase{"ascii", "A\xc3\xa9", 1, 'A'},
                      DecodeCase{"nul", std::string("\0x", 2), 1, 0},
                      DecodeCase{"two_byte", "\xc3\xa9x", 2, 0xe9},
                      DecodeCase{"three_byte", "\xe6\x97\xa5", 3, 0x65e5},
                      DecodeCase{"four_byte_last", "\xf4\x8f\xbf\xbf", 4, 0x10ffff},
                      DecodeCase{"empty", "", 0, 0}, DecodeCase{"continuation", "\x80", 0, 0},
                      DecodeCase{"overlong_two", "\xc1\xbf", 0, 0},
                      DecodeCase{"overlong_three", "\xe0\x9f\xbf", 0, 0},
                      DecodeCase{"surrogate", "\xed\xa0\x80", 0, 0},
                      DecodeCase{"past_the_last", "\xf4\x90\x80\x80", 0, 0},
                      DecodeCase{"cut_short", "\xe6\x97", 0, 0},
                      DecodeCase{"bad_third_byte", "\xe6\x97(", 0, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.Label; });

// Every White_Space character is trimmed from both ends, and nothing else is.
TEST(TrimSpace, DropsEveryWhiteSpaceCharacterAtBothEnds) {
  const std::string spaces =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83"
      "\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(TrimSpace(spaces + "a b" + spaces), "a b");
  EXPECT_EQ(TrimSpace(spaces), "");
  // A byte-order mark, a zero-width space and stray bytes are kept.
  EXPECT_EQ(TrimSpace("\xEF\xBB\xBF x \xE2\x80\x8B"), "\xEF\xBB\xBF x \xE2\x80\x8B");
  EXPECT_EQ(TrimSpace(" \xA0x\x85 "), "\xA0x\x85");
}

TEST(WhiteSpaceLength, MeasuresOnlyTheFirstCharacter) {
  EXPECT_EQ(WhiteSpaceLength("\n1"), 1u);
  EXPECT_EQ(WhiteSpaceLength("\xE3\x80\x80 "), 3u);
  EXPECT_EQ(WhiteSpaceLength("1 "), 0u);
  EXPECT_EQ(WhiteSpaceLength(""), 0u);
}

struct QuoteCase {
  std::string In;
  std::string Want;
};

// One line of plain ASCII: the default printer adds an "As Text:" line for UTF-8, which breaks
// the test names that CTest lists.
void PrintTo(const QuoteCase& c, std::ostream* os) {
  static constexpr char kHex[] = "0123456789abcdef";
  *os << '"';
  for (char ch : c.In) {
    auto b = static_cast<unsigned char>(ch);
    if (b > 0x20 && b < 0x7f) {
      *os << ch;
    } else {
      *os << "\\x" << kHex[b >> 4] << kHex[b & 0xf];
    }
  }
  *os << '"';
}

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) {
  EXPECT_EQ(Quote(GetParam().In, QuoteStyle::kPrintable), GetParam().Want);
}

class ControlBytesQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ControlBytesQuoteTest, Quotes) {
  EXPECT_EQ(Quote(GetParam().In, QuoteStyle::kControlBytes), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(Ascii, QuoteTest,
                         ::testing::Values(QuoteCase{"", R"("")"},
                                           QuoteCase{"/opt/zafto/wizer", R"("/opt/zafto/wizer")"},
                                           QuoteCase{" ~!'`", R"(" ~!'`")"},
                                           QuoteCase{"a\"b\\c", R"("a\"b\\c")"},
                                           QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                                           QuoteCase{std::string("\x00\x01\x1b\x1f\x7f", 5),
                                                     R"("\x00\x01\x1b\x1f\x7f")"}));

INSTANTIATE_TEST_SUITE_P(
    Utf8, QuoteTest,
    ::testing::Values(
        // Printable characters stay as they are.
        QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        QuoteCase{"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"\xcc\x81", "\"\xcc\x81\""},  // a combining mark on its own
        // Non-printable code points: C1 controls, spaces other than the blank, format
        // characters, private use, unassigned.
        QuoteCase{"\xc2\x80", R"("\u0080")"}, QuoteCase{"\xc2\x9f", R"("\u009f")"},
        QuoteCase{"\xc2\xa0", R"("\u00a0")"}, QuoteCase{"\xc2\xad", R"("\u00ad")"},
        QuoteCase{"\xe2\x80\x8b", R"("\u200b")"}, QuoteCase{"\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"\xe3\x80\x80", R"("\u3000")"}, QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"\xee\x80\x80", R"("\ue000")"}, QuoteCase{"\xcd\xb8", R"("\u0378")"},
        QuoteCase{"\xef\xbf\xbf", R"("\uffff")"}, QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        // Bytes that are not valid UTF-8 are escaped one by one, and decoding resumes at the
        // next byte.
        QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"\x80", R"("\x80")"},
        QuoteCase{"\xc3", R"("\xc3")"}, QuoteCase{"\xc3(", R"("\xc3(")"},
        QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
        QuoteCase{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
        QuoteCase{"\xe2\x82", R"("\xe2\x82")"},                  // cut short
        QuoteCase{"\xe2\x82\xe2\x82\xac", "\"\\xe2\\x82\xe2\x82\xac\""}));

// The style for paths: only ASCII control bytes are escaped, where kPrintable would name some
// by letter and escape non-printable or invalid UTF-8 as well.
INSTANTIATE_TEST_SUITE_P(
    ControlBytes, ControlBytesQuoteTest,
    ::testing::Values(QuoteCase{"/srv/a\"b\\c", R"("/srv/a\"b\\c")"},
                      QuoteCase{"\a\b\f\n\r\t\v", R"("\x07\x08\x0c\n\r\t\x0b")"},
                      QuoteCase{std::string("\x00\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
                      QuoteCase{"caf\xc3\xa9 \xc2\xa0\xff", "\"caf\xc3\xa9 \xc2\xa0\xff\""}));

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct PadCase {
  const char* Label;
  std::string Text;
  std::string Want;
};

void PrintTo(const PadCase& c, std::ostream* os) { *os << c.Label; }

class PadRightTest : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadRightTest, CountsCharactersNotBytes) {
  EXPECT_EQ(PadRight(GetParam().Text, 15), GetParam().Want);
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
        PadCase{"fifteen_wide", repeat("\xc3\xa9", 15), repeat("\xc3\xa9", 15)},
        // Bytes that do not form a character count one each.
        PadCase{"stray_continuation", "\x80\x80", "\x80\x80" + std::string(13, ' ')},
        PadCase{"truncated_sequence", "\xe6\x97", "\xe6\x97" + std::string(13, ' ')},
        PadCase{"overlong_form", "\xc0\xaf", "\xc0\xaf" + std::string(13, ' ')},
        PadCase{"surrogate", "\xed\xa0\x80", "\xed\xa0\x80" + std::string(12, ' ')}),
    [](const ::testing::TestParamInfo<PadCase>& info) { return info.param.Label; });

}  // namespace
}  // namespace zafto
