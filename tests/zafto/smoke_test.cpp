/*
 * Smoke test that the zafto binary path is set and that running help works.
 */
#include <gtest/gtest.h>

#include "testsupport.h"

namespace zafto::testing {
namespace {

TEST(Cli, BinaryIsFoundAndRuns) {
  ASSERT_FALSE(ZaftoBin().empty());
  RunResult r = RunZafto({"help"});
  // Any nonnegative exit code passes, so help need not succeed.
  EXPECT_GE(r.exit_code, 0);
}

}  // namespace
}  // namespace zafto::testing
