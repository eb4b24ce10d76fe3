/*
 * Checks the compiled-in cache-server configuration template and GenerateQuorixTqm against one
 * independently written expected text. The first test lists the embedded asset tree, compares the
 * raw template, placeholder still in it, with expected(), and parses it as a TextTemplate. The
 * render test inserts a range of directories and checks the result byte for byte, its length, the
 * archive path and that a second call gives the same text. The refused test gives directories
 * holding a quote, a backslash or a control byte, and expects a message with the escaped path and
 * an emptied output string.
 */
#include "tqm/tqmutils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/texttemplate.h"

namespace zafto::tqm {
namespace {

// The configuration the cache server expects, written out independently of the asset, with the
// application directory at its one place.
std::string expected(const std::string& appDir) {
  // Holds 449 bytes besides appDir, so the asset, with the 11-byte placeholder "{{.AppDir}}" in
  // its place, is 460 bytes, and a rendering for "/srv/app/target" (15 bytes) is 464. The
  // directory is followed directly by "/target.tar", with no separator added or removed.
  return "tqm 4.1;\n"
         "\n"
         "import quorix;\n"
         "\n"
         "# TODO: Replace with your backend configuration\n"
         "backend be1 {\n"
         "    .host = \"127.0.0.1\";\n"
         "    .port = \"8081\";\n"
         "}\n"
         "\n"
         "sub tqm_init {\n"
         "     # Load the quOrix Application\n"
         "     new app = quorix.app(\"" +
         appDir +
         "/target.tar\");\n"
         "}\n"
         "\n"
         "sub tqm_recv {\n"
         "     app.run();\n"
         "}\n"
         "\n"
         "sub tqm_synth {\n"
         "     app.run();\n"
         "     return( deliver );\n"
         "}\n"
         "\n"
         "sub tqm_backend_fetch {\n"
         "     app.run();\n"
         "}\n"
         "\n"
         "sub tqm_backend_response {\n"
         "     app.run();\n"
         "}\n"
         "\n"
         "sub tqm_deliver {\n"
         "     app.run();\n"
         "}\n";
}

TEST(TqmAssets, TreeHoldsExactlyTheTemplate) {
  std::vector<EmbeddedTree::DirEntry> entries;
  // ReadDir and ReadFile return an error that tests false on success, so ASSERT_FALSE stops the
  // test when the embedded tree cannot be read; exactly one entry, a file, must be listed.
  ASSERT_FALSE(Assets().ReadDir("assets", &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "template.tqm");
  EXPECT_FALSE(entries[0].IsDir);

  std::string_view text;
  ASSERT_FALSE(Assets().ReadFile("assets/template.tqm", &text));
  EXPECT_EQ(text.size(), 460u);
  // The raw asset still holds the placeholder, so expected() called with the placeholder itself
  // must match it byte for byte.
  EXPECT_EQ(text, expected("{{.AppDir}}"));
  // Rendering relies on this: a parse error of the compiled-in text would be returned to every
  // caller.
  TextTemplate parsed;
  Error err = TextTemplate::Parse("template.tqm", text, &parsed);
  EXPECT_FALSE(err) << err.Message();
}

struct RenderCase {
  const char* Name;
  std::string AppDir;
  std::string ArchivePath;  // as line 13 must name it
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.Name; }

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, InsertsTheDirectoryByteForByte) {
  const RenderCase& c = GetParam();
  std::string out;
  // GenerateQuorixTqm returns an error that tests false on success and writes the rendered text
  // into out.
  ASSERT_FALSE(GenerateQuorixTqm(c.AppDir, &out));
  EXPECT_EQ(out, expected(c.AppDir));
  // The directory goes in unchanged: "" gives "/target.tar", "/" gives "//target.tar", and a
  // "{{.AppDir}}" inside the directory stays literal instead of being expanded again.
  EXPECT_NE(out.find("     new app = quorix.app(\"" + c.ArchivePath + "\");\n"), std::string::npos);
  // 449 fixed bytes plus the directory's own bytes, e.g. 449 + 15 = 464 for "/srv/app/target";
  // each non-ASCII byte counts as one.
  EXPECT_EQ(out.size(), 449u + c.AppDir.size());

  std::string again;
  // A second call into a fresh string must give the same text.
  ASSERT_FALSE(GenerateQuorixTqm(c.AppDir, &again));
  EXPECT_EQ(again, out);
}

// The name generator returns each case's Name, so every Name is a plain identifier that a test
// name may hold.
INSTANTIATE_TEST_SUITE_P(
    Tqm, RenderTest,
    ::testing::Values(RenderCase{"Project", "/srv/app/target", "/srv/app/target/target.tar"},
                      RenderCase{"Root", "/", "//target.tar"},
                      RenderCase{"Empty", "", "/target.tar"},
                      RenderCase{"TrailingSlash", "/srv/app/", "/srv/app//target.tar"},
                      // Not a placeholder once inserted: rendering happens once.
                      RenderCase{"Braces", "/srv/{{.AppDir}}", "/srv/{{.AppDir}}/target.tar"},
                      RenderCase{"Blanks", "/srv/my app", "/srv/my app/target.tar"},
                      RenderCase{"Utf8", "/srv/gr\xc3\xbc\xc3\x9f",
                                 "/srv/gr\xc3\xbc\xc3\x9f/target.tar"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.Name; });

struct RefusedCase {
  const char* Name;
  std::string AppDir;
  std::string Shown;  // how the message names the directory
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.Name; }

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Such a directory would end or change the quoted archive path in the configuration.
TEST_P(RefusedTest, NamesThePathAndRendersNothing) {
  const RefusedCase& c = GetParam();
  // Seeded with "stale" so the test can see that a refusal empties the output instead of leaving
  // earlier content in it.
  std::string out = "stale";
  Error err = GenerateQuorixTqm(c.AppDir, &out);
  ASSERT_TRUE(err);
  // The directory is shown double-quoted and escaped: a quote as \", a backslash as \\, line feed,
  // tab and carriage return as \n, \t and \r, and other control bytes as \x with two lower-case
  // hex digits, e.g. 0x1b as \x1b and 0x7f as \x7f.
  EXPECT_EQ(err.Message(), "application directory " + c.Shown +
                               " cannot be named in the configuration: it holds a double quote, a "
                               "backslash or a control character");
  EXPECT_TRUE(out.empty());
}

// Each case puts one refused byte into an otherwise ordinary path; the Zero case builds its string
// with an explicit length of 8, because a literal read as a C string would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Tqm, RefusedTest,
    ::testing::Values(RefusedCase{"DoubleQuote", "/srv/a\"b", "\"/srv/a\\\"b\""},
                      RefusedCase{"Backslash", "/srv/a\\b", "\"/srv/a\\\\b\""},
                      RefusedCase{"LineFeed", "/srv/a\nb", "\"/srv/a\\nb\""},
                      RefusedCase{"Tab", "/srv/a\tb", "\"/srv/a\\tb\""},
                      RefusedCase{"CarriageReturn", "/srv/a\r", "\"/srv/a\\r\""},
                      RefusedCase{"Zero", std::string("/srv/a\0b", 8), "\"/srv/a\\x00b\""},
                      RefusedCase{"Escape", "/srv/\x1b[1m", "\"/srv/\\x1b[1m\""},
                      RefusedCase{"Delete", "/srv/\x7f", "\"/srv/\\x7f\""}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace zafto::tqm
