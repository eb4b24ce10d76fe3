/*
 * Pins down how util::CompareVersions reads and ranks two version strings, through tables of rows
 * that two parametrised tests check: the expected result with the arguments as given, and its
 * negation with them swapped. The rows fix the reading rule. One leading lower-case v is dropped,
 * and the text splits at its first dash into a base and a suffix. The base's dot-separated
 * components read as signed decimal integers, with leading white space skipped unless a line feed
 * is among it, and with invalid or out-of-range values read as 0. Component values and counts
 * decide before any suffix is looked at.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "util/util.h"

namespace zafto::util {
namespace {

// Want is the expected result of CompareVersions(First, Second).
struct VersionCase {
  std::string First;
  std::string Second;
  int Want;
  const char* Why;
};

// Prints both strings through PrintToString, so control and non-ASCII bytes in a row show escaped
// in the test's description.
void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.First) << " vs " << ::testing::PrintToString(c.Second);
}

class CompareVersionsTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CompareVersionsTest, Ranks) {
  const VersionCase& c = GetParam();
  // CompareVersions gives -1, 0 or 1; c.Why is added to the failure message and names the rule the
  // row exercises.
  EXPECT_EQ(CompareVersions(c.First, c.Second), c.Want) << c.Why;
}

// Swapping the arguments must swap the result; this catches a comparison that only works in
// one direction (e.g. a suffix rule applied to the first argument alone).
TEST_P(CompareVersionsTest, IsAntisymmetric) {
  const VersionCase& c = GetParam();
  // For a row whose Want is 0, the swapped call must give 0 as well, so each equal pair is checked
  // in both orders.
  EXPECT_EQ(CompareVersions(c.Second, c.First), -c.Want) << c.Why;
}

// Rows are named by their index (row0, row1, ...) because their strings hold dots, blanks and
// control bytes that a test name may not; the index is unique within each instantiation.
std::string printCase(const ::testing::TestParamInfo<VersionCase>& info) {
  return "row" + std::to_string(info.index);
}

// Worked examples: "1.10" against "1.9" reads 10 and 9 and gives 1, where a text comparison would
// give -1; "9.6" against "9.6.0" has equal components but fewer of them and gives -1;
// "1.2.3-rc.10" against "1.2.3-rc.9" compares suffix bytes, '1' below '9', and gives -1;
// "9223372036854775808" is one above the largest 64-bit signed value and reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersionsTest,
    ::testing::Values(
        VersionCase{"v18.19.0", "18.0.0", 1, "one v dropped; 19 above 0"},
        VersionCase{"v16.20.2", "18.0.0", -1, "16 below 18"},
        VersionCase{"v18.0.0", "18.0.0", 0, "the minimum itself"},
        VersionCase{"v1.2", "1.2", 0, "v dropped on either side"},
        VersionCase{"10.2.4", "9.6.0", 1, "numbers, not text"},
        VersionCase{"1.10", "1.9", 1, "numbers, not text"},
        VersionCase{"9.5.1", "9.6.0", -1, "5 below 6"},
        VersionCase{"1.75.0", "1.66.0", 1, "75 above 66"},
        VersionCase{"9.6", "9.6.0", -1, "fewer components"},
        VersionCase{"1.0", "1", 1, "more components"},
        VersionCase{"1.2.3.", "1.2.3", 1, "trailing dot adds an empty component"},
        VersionCase{"1.2", "1.2.x", -1, "extra component never read"},
        VersionCase{"V1.2.3", "0.2.3", 0, "upper-case V is not dropped"},
        VersionCase{"vv1", "0", 0, "only one v dropped"},
        VersionCase{"1.x.3", "1.0.3", 0, "x reads as 0"},
        VersionCase{"1..2", "1.0.2", 0, "empty component reads as 0"},
        VersionCase{"01.002", "1.2", 0, "leading zeros"},
        VersionCase{"2rc1", "2", 0, "digits up to the first non-digit"},
        VersionCase{"1.+2", "1.2", 0, "leading plus sign"},
        VersionCase{" 1.2", "1.2", 0, "leading blank skipped"},
        VersionCase{" v1.2", "0.2", 0, "v dropped only as the very first byte"},
        VersionCase{"1.\t2", "1.2", 0, "tab skipped"},
        VersionCase{"1.\n2", "1.2", -1, "line feed makes the component 0"},
        VersionCase{"9223372036854775808", "0", 0, "out of range reads as 0"},
        VersionCase{"9223372036854775807", "9223372036854775806", 1, "largest value"},
        VersionCase{"", "0", 0, "empty base reads as 0"}, VersionCase{"", "1", -1, "0 below 1"},
        VersionCase{"v", "0", 0, "v dropped, leaving empty"},
        VersionCase{"1.2.3-beta", "1.2.3", -1, "suffix below no suffix"},
        VersionCase{"1.2.3", "1.2.3-beta", 1, "no suffix above suffix"},
        VersionCase{"18.0.0-nightly", "18.0.0", -1, "minimum with a suffix is too old"},
        VersionCase{"1.2.3-alpha", "1.2.3-beta", -1, "byte order of suffixes"},
        VersionCase{"1.2.3-rc.10", "1.2.3-rc.9", -1, "suffix digits are bytes"},
        VersionCase{"1.2.3-RC1", "1.2.3-rc1", -1, "upper case below lower case"},
        VersionCase{"1.2.3-a-b", "1.2.3-a", 1, "split at the first dash; longer suffix"},
        VersionCase{"1.2.3-", "1.2.3", 0, "dash at the end gives an empty suffix"},
        VersionCase{"-1", "0", -1, "empty base, suffix against none"},
        VersionCase{"1.2.4-beta", "1.2.3", 1, "base decides first"},
        VersionCase{"1.2-x", "1.2.0", -1, "suffix never looked at"}),
    printCase);

// The reading rule's finer points beyond the table above: the Unicode white space, a line feed
// after a carriage return, the negative end of the range and bytes above 0x7f in suffixes.
INSTANTIATE_TEST_SUITE_P(
    Reading, CompareVersionsTest,
    ::testing::Values(
        VersionCase{"1.\r\n2", "1.2", -1, "line feed after carriage return"},
        VersionCase{"1.\r\v\f2", "1.2", 0, "carriage return, vertical tab, form feed skipped"},
        VersionCase{"\xc2\x85"
                    "1",
                    "1", 0, "U+0085 skipped"},
        VersionCase{"\xc2\xa0"
                    "1",
                    "1", 0, "U+00A0 skipped"},
        VersionCase{"\xe1\x9a\x80"
                    "1",
                    "1", 0, "U+1680 skipped"},
        VersionCase{"\xe2\x80\x80"
                    "1",
                    "1", 0, "U+2000 skipped"},
        VersionCase{"\xe2\x80\x8a"
                    "1",
                    "1", 0, "U+200A skipped"},
        VersionCase{"\xe2\x80\x8b"
                    "1",
                    "1", -1, "U+200B is not white space"},
        VersionCase{"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
                    "1",
                    "1", 0, "U+2028/9, U+202F"},
        VersionCase{"\xe2\x81\x9f\xe3\x80\x80"
                    "1",
                    "1", 0, "U+205F, U+3000"},
        VersionCase{"\xc2"
                    "1",
                    "1", -1, "a lone lead byte is not white space"},
        VersionCase{"1. \n2", "1.2", -1, "line feed after a blank"},
        VersionCase{"1.2\n", "1.2", 0, "line feed after the digits is ignored"},
        VersionCase{"1.+", "1.0", 0, "a sign alone reads as 0"},
        VersionCase{"1.+ 2", "1.0", 0, "blank between sign and digits"},
        VersionCase{"1.0x10", "1.0", 0, "no base prefix"},
        VersionCase{"1.1_000", "1.1", 0, "no digit separator"},
        VersionCase{"1.3 ", "1.3", 0, "blank after the digits ignored"},
        VersionCase{"99999999999999999999", "1", -1, "far out of range reads as 0"},
        VersionCase{"09223372036854775807", "9223372036854775806", 1, "leading zero, max"},
        VersionCase{"1-\xff", "1-a", 1, "suffix bytes compare unsigned"},
        VersionCase{"1--", "1-", -1, "suffix of one dash against none"}),
    printCase);

}  // namespace
}  // namespace zafto::util
