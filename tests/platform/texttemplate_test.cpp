/*
 * Tests TextTemplate's narrow template form: Parse takes plain text and "{{.Name}}" fields, and
 * Execute fills each field once from a name-to-value map, putting values in without rendering them
 * again. Both return an Error that tests false on success. An unknown field makes Execute fail and
 * leaves the output string as it was. Any other action makes Parse fail with a message that names
 * the template.
 */
#include "platform/texttemplate.h"

#include <gtest/gtest.h>

namespace zafto {
namespace {

TEST(TextTemplate, ReplacesPlaceholdersVerbatim) {
  TextTemplate t;
  ASSERT_FALSE(
      TextTemplate::Parse("f", "name={{.ProjectName}}\nlib=\"file:{{.LibPath}}\"}} {", &t));
  std::string out;
  // Values holding quotes, markup, line feeds and "{{" go in as they are and are not rendered
  // again.
  ASSERT_FALSE(t.Execute({{"ProjectName", "a\"<b>&\n{{.LibPath}}"}, {"LibPath", "/x y"}}, &out));
  EXPECT_EQ(out, "name=a\"<b>&\n{{.LibPath}}\nlib=\"file:/x y\"}} {");
}

TEST(TextTemplate, TextWithoutActionsIsUnchanged) {
  // The stray braces, control characters and the embedded NUL check that text passes through byte
  // for byte; sizeof minus one keeps that NUL but drops the literal's terminator.
  static constexpr char kText[] = "a } b }} c \t\r\n{ d\0e";
  const std::string text(kText, sizeof kText - 1);
  TextTemplate t;
  ASSERT_FALSE(TextTemplate::Parse("f", text, &t));
  std::string out;
  ASSERT_FALSE(t.Execute({}, &out));
  EXPECT_EQ(out, text);
}

TEST(TextTemplate, UnknownFieldFailsToRender) {
  TextTemplate t;
  ASSERT_FALSE(TextTemplate::Parse("f", "{{.Nope}}", &t));
  std::string out = "untouched";
  Error err = t.Execute({{"ProjectName", "x"}}, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Nope"), std::string::npos);
  EXPECT_EQ(out, "untouched");
}

class TextTemplateRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(TextTemplateRejects, OtherActions) {
  TextTemplate t;
  Error err = TextTemplate::Parse("name.txt", GetParam(), &t);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("name.txt"), std::string::npos);
}

// Each string is an unfinished, malformed or unsupported action, some after valid text, so Parse
// must fail on the first bad action wherever it stands.
INSTANTIATE_TEST_SUITE_P(Table, TextTemplateRejects,
                         ::testing::Values("{{", "x {{ .A }}", "{{.A}", "{{if .A}}{{end}}",
                                           "{{.A | html}}", "{{/* c */}}", "{{.}}", "{{.1a}}",
                                           "ok {{.A}} then {{", "{{- .A}}", "{{range}}"));

}  // namespace
}  // namespace zafto
