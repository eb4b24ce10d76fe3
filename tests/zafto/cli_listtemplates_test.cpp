/*
 * Runs the built tool's list-templates command and checks its exact output: a header and a row for
 * each template, with every column but the last padded to fifteen characters and followed by a
 * tab.
 */
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

namespace zafto {
namespace {

using testing::RunResult;
using testing::RunZafto;

TEST(ListTemplatesCommand, PrintsTheTable) {
  RunResult r = RunZafto({"list-templates"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out,
            "Name           \tLanguage       \tDescription\n"
            "js-empty       \tjavascript     \tJS implementation of a empty quorix application\n"
            "rust-empty     \trust           \tRust implementation of a empty quorix application\n"
            "rust-simple    \trust           \tRust implementation of a simple quorix "
            "application\n");
}

TEST(ListTemplatesCommand, IgnoresArguments) {
  RunResult r = RunZafto({"list-templates", "x", "y"});
  EXPECT_EQ(r.ExitCode, 0);
  // Extra arguments change neither the status nor the output, which must equal that of a bare run.
  EXPECT_EQ(r.Out, RunZafto({"list-templates"}).Out);
}

}  // namespace
}  // namespace zafto
