/*
 * Checks the Error value and the SysError helpers. A default Error is false, with an empty message
 * and a zero errno. An Error built from text is true. Wrap builds a message from a prefix, the
 * cause's whole message and an optional suffix. SysError formats the operation, an optional path
 * and the system reason with its first letter in lower case, and records the errno. SysErrno is
 * still found after two levels of Wrap, and a summary built with an explicit cause keeps its own
 * text while taking the cause's errno.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

namespace zafto {
namespace {

TEST(Error, DefaultMeansNoError) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Message(), "");
  EXPECT_EQ(err.SysErrno(), 0);
}

TEST(Error, PlainMessageHasNoCause) {
  Error err("something broke");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message(), "something broke");
  EXPECT_EQ(err.SysErrno(), 0);
}

TEST(Error, WrapQuotesTheCause) {
  Error inner("inner failure");
  Error outer = Error::Wrap("building x: ", inner, " (giving up)");
  EXPECT_EQ(outer.Message(), "building x: inner failure (giving up)");

  // Wrapping an already wrapped error puts the new prefix in front of its whole message, suffix
  // included.
  Error twice = Error::Wrap("top: ", outer);
  EXPECT_EQ(twice.Message(), "top: building x: inner failure (giving up)");
}

TEST(Error, ExplicitCauseKeepsOwnMessage) {
  // The cause supplies only the errno here; its formatted text does not appear in the message.
  Error err("summary", SysError("open", "/x", ENOENT));
  EXPECT_EQ(err.Message(), "summary");
  EXPECT_EQ(err.SysErrno(), ENOENT);
}

struct SysCase {
  const char* Op;
  const char* Path;
  int Errnum;
  const char* Want;
};

// gtest prints each case with this, so a failing case is named by its expected message instead of
// raw struct bytes.
void PrintTo(const SysCase& c, std::ostream* os) { *os << c.Want; }

class SysErrorTest : public ::testing::TestWithParam<SysCase> {};

TEST_P(SysErrorTest, FormatsOpPathAndLowerCaseReason) {
  const SysCase& c = GetParam();
  Error err = SysError(c.Op, c.Path, c.Errnum);
  EXPECT_EQ(err.Message(), c.Want);
  EXPECT_EQ(err.SysErrno(), c.Errnum);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SysErrorTest,
    ::testing::Values(SysCase{"open", "/x", ENOENT, "open /x: no such file or directory"},
                      SysCase{"mkdir", "/x", EEXIST, "mkdir /x: file exists"},
                      SysCase{"stat", "rel/a b", EACCES, "stat rel/a b: permission denied"},
                      SysCase{"read", "d", EISDIR, "read d: is a directory"},
                      SysCase{"chdir", "f", ENOTDIR, "chdir f: not a directory"}));

TEST(Error, SysErrnoFoundThroughWrapping) {
  Error sys = SysError("open", "/x", ENOENT);
  // The errno sits two Wrap levels below the outer error, and SysErrno still reports it.
  Error wrapped = Error::Wrap("loading: ", Error::Wrap("reading config: ", sys));
  EXPECT_EQ(wrapped.SysErrno(), ENOENT);
  EXPECT_EQ(wrapped.Message(), "loading: reading config: open /x: no such file or directory");
}

TEST(Error, SysErrorWithoutAPathKeepsTheErrno) {
  // Without a path the message is just the operation, a colon and the reason.
  Error err = SysError("pipe", EMFILE);
  EXPECT_EQ(err.Message(), "pipe: too many open files");
  EXPECT_EQ(err.SysErrno(), EMFILE);
}

TEST(Error, SysReasonLowersOnlyTheFirstLetter) {
  EXPECT_EQ(SysReason(ENOENT), "no such file or directory");
  // The rest of the system's text stays as it is.
  EXPECT_EQ(SysReason(EIO), "input/output error");
  EXPECT_EQ(SysReason(E2BIG), "argument list too long");
}

}  // namespace
}  // namespace zafto
