/*
 * Checks how ParseProjectFile reads a project file of key=value lines from a StringReader into a
 * model::ProjectFile. The language and projectname keys fill their own fields, and any other key
 * goes to Extras. Each case begins with a stale Extras entry, so the parse must replace what the
 * caller passed in. The cases fix the line rules: comments, Unicode white-space trimming, lines
 * dropped for a missing or repeated '=', and last value wins. A line of more than 65535 bytes
 * makes the whole parse fail.
 */
#include "zafto/parseprojectfile.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "platform/reader.h"

namespace zafto {
namespace {

// The text to parse and the three fields expected from it. An empty string or map means the field
// must come out empty.
struct ParseCase {
  const char* Name;
  std::string Text;
  std::string Language;
  std::string ProjectName;
  std::map<std::string, std::string> Extras;
};

// Keeps the test names in listings readable instead of a dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.Name; }

class ParseProjectFileTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseProjectFileTest, FillsFields) {
  const ParseCase& c = GetParam();
  StringReader in(c.Text);
  model::ProjectFile got;
  // This entry must be gone after parsing, so the parser clears Extras rather than adding to it.
  got.Extras["stale"] = "left over from the caller";
  Error err = ParseProjectFile(in, &got);
  // An error here would leave the field checks meaningless, so the test stops.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got.Language, c.Language);
  EXPECT_EQ(got.ProjectName, c.ProjectName);
  EXPECT_EQ(got.Extras, c.Extras);
}

// The UTF-8 byte order mark, which the parser must not take for white space.
const std::string kBom = "\xEF\xBB\xBF";

// Trimming covers Unicode White_Space such as U+00A0 and U+3000, but a '#' after a value is text.
// An empty value still overwrites an earlier one, as projectname=x followed by projectname= shows.
// The maximum line is "projectname=" (12 bytes) plus 65523 bytes, which makes 65535.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseProjectFileTest,
    ::testing::Values(
        // What `new` writes: no final line feed.
        ParseCase{"Template",
                  "projectname=app\nlanguage=rust\ndescription=Rust implementation of a thing",
                  "rust",
                  "app",
                  {{"description", "Rust implementation of a thing"}}},
        ParseCase{"Empty", "", "", "", {}},
        ParseCase{"OnlyCommentsAndBlanks", "# language=rust\n\n   \n\t# x=y\n", "", "", {}},
        ParseCase{"IndentedCommentAndBlanksAroundEquals",
                  "  \t# projectname=no\n  language =  rust \t\r\nprojectname\t= my app \n",
                  "rust",
                  "my app",
                  {}},
        ParseCase{"HashAfterValueIsText",
                  "language=rust # the language\n",
                  "rust # the language",
                  "",
                  {}},
        ParseCase{
            "CaseMatters", "Language=rust\nlanguage=Rust\n", "Rust", "", {{"Language", "rust"}}},
        ParseCase{"TwoEqualsDropsTheLine",
                  "projectname=first\nprojectname=a=b\nlanguage==rust\n",
                  "",
                  "first",
                  {}},
        ParseCase{"NoEquals", "language rust\nprojectname\n", "", "", {}},
        ParseCase{"EmptyKeyAndEmptyValues",
                  "=value\nlanguage=\nprojectname=x\nprojectname=\nkey=\n",
                  "",
                  "",
                  {{"", "value"}, {"key", ""}}},
        ParseCase{"EqualsAlone", "=\n", "", "", {{"", ""}}},
        ParseCase{"LastEntryWins",
                  "language=javascript\nk=1\nlanguage=rust\nk=2\nprojectname=a\nprojectname=b",
                  "rust",
                  "b",
                  {{"k", "2"}}},
        ParseCase{"QuotesAndBackslashesKept", "projectname=\"a\\b\"\n", "", "\"a\\b\"", {}},
        ParseCase{"CarriageReturnLineFeeds", "language=rust\r\nprojectname=p\r", "rust", "p", {}},
        // The mark is not white space: the first key keeps it and lands in Extras.
        ParseCase{"ByteOrderMarkStaysInFirstKey",
                  kBom + "projectname=p\nlanguage=rust\n",
                  "rust",
                  "",
                  {{kBom + "projectname", "p"}}},
        ParseCase{"UnicodeWhiteSpaceStripped",
                  "\xC2\xA0\xE3\x80\x80language\xE2\x80\x8A=\xC2\x85rust\xE2\x80\xA8\xE2\x81\x9F\n"
                  "\xE1\x9A\x80projectname=p\xE2\x80\xAF\xE2\x80\xA9\n",
                  "rust",
                  "p",
                  {}},
        // U+200B (zero width space) and U+180E are not White_Space; neither is a stray byte.
        ParseCase{"NonSpaceCharactersKept",
                  "language=rust\xE2\x80\x8B\nprojectname=\xE1\xA0\x8Ep\xC2\n",
                  "rust\xE2\x80\x8B",
                  "\xE1\xA0\x8Ep\xC2",
                  {}},
        // A lone continuation byte before a space sequence does not hide the space.
        ParseCase{"InvalidBytesBesideSpaces",
                  "projectname=\x80\xC2\xA0\n\xE2 language=rust\n",
                  "",
                  "\x80",
                  {{"\xE2 language", "rust"}}},
        ParseCase{"LineOfMaximumLength",
                  "language=rust\nprojectname=" + std::string(65535 - 12, 'n') + "\n",
                  "rust",
                  std::string(65535 - 12, 'n'),
                  {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.Name); });

// Each text has one line of 65536 bytes, not counting the line feed: 12 plus 65524, a comment of
// 65536 '#' characters, or 65535 bytes plus a carriage return. The error wins over the good lines
// before it, and over a comment.
TEST(ParseProjectFileErrors, LineOfOneByteTooManyIsAnErrorEvenAfterGoodLines) {
  for (const std::string& text : {
           "language=rust\nprojectname=" + std::string(65536 - 12, 'n') + "\n",
           "language=rust\n" + std::string(65536, '#'),
           // The carriage return before the line feed counts toward the limit.
           "language=rust\n" + std::string(65535, 'x') + "\r\n",
       }) {
    StringReader in(text);
    model::ProjectFile got;
    // A true Error means the parse failed. The message gives the length so a failing text can be
    // told apart.
    EXPECT_TRUE(ParseProjectFile(in, &got)) << "line length " << text.size();
  }
}

}  // namespace
}  // namespace zafto
