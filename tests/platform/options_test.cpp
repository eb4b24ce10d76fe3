/*
 * Tests OptionSet, a command-line option parser. BoolVar and StringVar bind options to caller
 * variables and write each default into them at once. Parse then fills the variables, stops at the
 * first non-option or at "--", and returns kParsed, kHelp or kError. Help and error text, each
 * followed by the usage listing, go to the Writer set by SetOutput. RecordingWriter keeps each
 * write separate, so tests can check that PrintDefaults emits one write per option, sorted by name
 * in byte order. ParseOrExit is checked in death tests for its exit codes and output.
 */
#include "platform/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/output.h"
#include "platform/text.h"

namespace zafto::options {
namespace {

using Args = std::vector<std::string>;

// Records each write separately, so a test can see that an entry went out in one piece.
class RecordingWriter : public Writer {
 public:
  void Write(std::string_view text) override { Writes.emplace_back(text); }
  std::string All() const {
    std::string all;
    for (const std::string& w : Writes) {
      all += w;
    }
    return all;
  }
  std::vector<std::string> Writes;
};

// A set shaped like the tool's "new" command, with short usage texts and an extra option with
// a default, so that every kind of option takes part in each parse.
class ParseFixture {
 public:
  // The constructor body runs after every member is initialised, so Verbose and Tmpl already hold
  // true and "unset" when the definitions overwrite them with their defaults.
  ParseFixture() : Set("new") {
    Set.SetOutput(&Out);
    Set.BoolVar(&Verbose, "v", false, "verbose");
    Set.StringVar(&Tmpl, "t", "", "template");
    Set.StringVar(&Wizer, "x", "/w", "wizer");
  }
  OptionSet Set;
  RecordingWriter Out;
  bool Verbose = true;  // the definition must reset this to the default
  std::string Tmpl = "unset";
  std::string Wizer;
};

// A string option shows "string" after its name and puts its usage on the next indented line. The
// one-letter boolean keeps its usage on the same line after a tab. Only the non-empty default is
// shown.
constexpr char kList[] =
    "  -t string\n    \ttemplate\n"
    "  -v\tverbose\n"
    "  -x string\n    \twizer (default \"/w\")\n";

const std::string kUsage = std::string("Usage of new:\n") + kList;

struct ParseCase {
  Args Argv;
  ParseOutcome Outcome;
  bool Verbose;
  std::string Tmpl;
  Args Rest;        // checked only when the parse succeeds
  std::string Out;  // everything written to the output
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.Argv); }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
  const ParseCase& c = GetParam();
  ParseFixture f;
  EXPECT_EQ(f.Set.Parse(c.Argv), c.Outcome);
  EXPECT_EQ(f.Out.All(), c.Out);
  EXPECT_EQ(f.Verbose, c.Verbose);
  EXPECT_EQ(f.Tmpl, c.Tmpl);
  if (c.Outcome == ParseOutcome::kParsed) {
    EXPECT_EQ(f.Set.Args(), c.Rest);
  }
}

constexpr auto kOk = ParseOutcome::kParsed;
constexpr auto kHelp = ParseOutcome::kHelp;
constexpr auto kErr = ParseOutcome::kError;

// "--v" works like "-v", "-t=" sets the empty string, and "--t=a=b" splits at the first "=". "-"
// and "" count as non-options and end parsing, and a later setting of the same option replaces an
// earlier one.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseTest,
    ::testing::Values(
        ParseCase{{}, kOk, false, "", {}, ""}, ParseCase{{"-v"}, kOk, true, "", {}, ""},
        ParseCase{{"--v"}, kOk, true, "", {}, ""},
        // A boolean never takes the next element.
        ParseCase{{"-v", "false"}, kOk, true, "", {"false"}, ""},
        ParseCase{{"-v", "-v=false"}, kOk, false, "", {}, ""},
        ParseCase{{"-t", "js-empty", "dir", "more"}, kOk, false, "js-empty", {"dir", "more"}, ""},
        ParseCase{{"--t=a=b"}, kOk, false, "a=b", {}, ""},
        ParseCase{{"-t="}, kOk, false, "", {}, ""},
        // A text option takes the next element whatever it holds.
        ParseCase{{"-t", "-v"}, kOk, false, "-v", {}, ""},
        ParseCase{{"-t", "--"}, kOk, false, "--", {}, ""},
        ParseCase{{"-t", "a", "-t", "b"}, kOk, false, "b", {}, ""},
        // The first non-option ends parsing: later options are left as arguments.
        ParseCase{{"dir", "-t", "x"}, kOk, false, "", {"dir", "-t", "x"}, ""},
        ParseCase{{"--", "-v", "--"}, kOk, false, "", {"-v", "--"}, ""},
        ParseCase{{"-v", "--"}, kOk, true, "", {}, ""},
        ParseCase{{"-", "-v"}, kOk, false, "", {"-", "-v"}, ""},
        ParseCase{{"", "-v"}, kOk, false, "", {"", "-v"}, ""}));

// A name is rejected if it has three dashes or is empty before "=". An unknown name is reported
// with a single dash even when given with two, and names are case-sensitive. The bad boolean text
// is shown quoted and escaped. Each error line is followed by the whole usage listing, and the
// first error wins over a later "-h".
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseTest,
    ::testing::Values(
        ParseCase{{"---t", "x"}, kErr, false, "", {}, "bad flag syntax: ---t\n" + kUsage},
        ParseCase{{"-=x"}, kErr, false, "", {}, "bad flag syntax: -=x\n" + kUsage},
        ParseCase{{"--=x"}, kErr, false, "", {}, "bad flag syntax: --=x\n" + kUsage},
        ParseCase{{"-q"}, kErr, false, "", {}, "flag provided but not defined: -q\n" + kUsage},
        ParseCase{
            {"--quiet=1"}, kErr, false, "", {}, "flag provided but not defined: -quiet\n" + kUsage},
        ParseCase{{"-V"}, kErr, false, "", {}, "flag provided but not defined: -V\n" + kUsage},
        ParseCase{{"-t"}, kErr, false, "", {}, "flag needs an argument: -t\n" + kUsage},
        // Options before the error have taken effect; nothing after it is read.
        ParseCase{
            {"-v", "-t", "a", "--x"}, kErr, true, "a", {}, "flag needs an argument: -x\n" + kUsage},
        ParseCase{{"-v=yes"},
                  kErr,
                  false,
                  "",
                  {},
                  "invalid boolean value \"yes\" for -v: parse error\n" + kUsage},
        ParseCase{{"-v="},
                  kErr,
                  false,
                  "",
                  {},
                  "invalid boolean value \"\" for -v: parse error\n" + kUsage},
        ParseCase{{"-v=\"\n"},
                  kErr,
                  false,
                  "",
                  {},
                  "invalid boolean value \"\\\"\\n\" for -v: parse error\n" + kUsage},
        ParseCase{
            {"-q", "-h"}, kErr, false, "", {}, "flag provided but not defined: -q\n" + kUsage}));

// -h and -help, with one or two dashes and even with "=value", return kHelp and write only the
// usage listing; options given before them have already taken effect.
INSTANTIATE_TEST_SUITE_P(Help, ParseTest,
                         ::testing::Values(ParseCase{{"-h"}, kHelp, false, "", {}, kUsage},
                                           ParseCase{{"--h"}, kHelp, false, "", {}, kUsage},
                                           ParseCase{{"-help"}, kHelp, false, "", {}, kUsage},
                                           ParseCase{{"--help"}, kHelp, false, "", {}, kUsage},
                                           ParseCase{{"-h=x"}, kHelp, false, "", {}, kUsage},
                                           ParseCase{{"--help="}, kHelp, false, "", {}, kUsage},
                                           ParseCase{{"-v", "-h"}, kHelp, true, "", {}, kUsage}));

struct BoolCase {
  std::string Text;
  bool Accepted;
  bool Value;
};

void PrintTo(const BoolCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.Text); }

class BoolValueTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolValueTest, AcceptsExactlyTheTwelveTexts) {
  const BoolCase& c = GetParam();
  OptionSet set("run");
  RecordingWriter out;
  set.SetOutput(&out);
  bool v = false;
  set.BoolVar(&v, "v", false, "verbose");
  // Start from the opposite value so that both true and false are seen being written.
  ASSERT_EQ(set.Parse({c.Value ? "-v=false" : "-v"}), ParseOutcome::kParsed);
  // The second parse of the same set shows that a bad value leaves v unchanged only for rejected
  // texts, which the accepted branch then contrasts.
  ParseOutcome got = set.Parse({"-v=" + c.Text});
  if (c.Accepted) {
    EXPECT_EQ(got, ParseOutcome::kParsed);
    EXPECT_EQ(v, c.Value);
    EXPECT_EQ(out.All(), "");
  } else {
    EXPECT_EQ(got, ParseOutcome::kError);
    // The rejected text is quoted the same way Quote does with the printable style.
    EXPECT_EQ(out.All(), "invalid boolean value " + Quote(c.Text, QuoteStyle::kPrintable) +
                             " for -v: parse error\nUsage of run:\n  -v\tverbose\n");
  }
}

// Twelve spellings are accepted: 1, t, T, TRUE, true and True for true, and the matching six for
// false. Mixed case beyond those, surrounding spaces and other digits are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoolValueTest,
    ::testing::Values(BoolCase{"1", true, true}, BoolCase{"t", true, true},
                      BoolCase{"T", true, true}, BoolCase{"TRUE", true, true},
                      BoolCase{"true", true, true}, BoolCase{"True", true, true},
                      BoolCase{"0", true, false}, BoolCase{"f", true, false},
                      BoolCase{"F", true, false}, BoolCase{"FALSE", true, false},
                      BoolCase{"false", true, false}, BoolCase{"False", true, false},
                      BoolCase{"tRUE", false, false}, BoolCase{"yes", false, false},
                      BoolCase{"2", false, false}, BoolCase{" true", false, false},
                      BoolCase{"true ", false, false}, BoolCase{"01", false, false}));

TEST(OptionSetTest, DefinitionWritesTheDefault) {
  OptionSet set("build");
  bool v = true;
  std::string x = "stale";
  set.BoolVar(&v, "v", false, "verbose");
  // Defining an option writes its default into the variable at once, before any parse.
  set.StringVar(&x, "x", "/opt/zafto/wizer", "Wizer-path");
  EXPECT_FALSE(v);
  EXPECT_EQ(x, "/opt/zafto/wizer");
}

// A reused set must not report the arguments of an earlier parse.
TEST(OptionSetTest, ArgsAreThoseOfTheLastParse) {
  OptionSet set("run");
  bool v = false;
  set.BoolVar(&v, "v", false, "verbose");
  ASSERT_EQ(set.Parse({"a", "b"}), ParseOutcome::kParsed);
  ASSERT_EQ(set.Parse({"-v"}), ParseOutcome::kParsed);
  EXPECT_TRUE(set.Args().empty());
}

struct OptionDef {
  bool IsBool;
  std::string Name;
  std::string DefaultText;  // for a boolean: "true" or anything else for false
  std::string Usage;
};

struct LayoutCase {
  const char* What;
  std::vector<OptionDef> Defs;  // in definition order
  std::vector<std::string> Entries;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.What; }

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, WritesSortedEntriesOneWriteEach) {
  const LayoutCase& c = GetParam();
  OptionSet set("cmd");
  RecordingWriter out;
  set.SetOutput(&out);
  // The values are held through unique_ptr, so the addresses given to the set stay valid while the
  // vectors grow and reallocate.
  std::vector<std::unique_ptr<bool>> bools;
  std::vector<std::unique_ptr<std::string>> strings;
  for (const OptionDef& d : c.Defs) {
    if (d.IsBool) {
      bools.push_back(std::make_unique<bool>());
      set.BoolVar(bools.back().get(), d.Name, d.DefaultText == "true", d.Usage);
    } else {
      strings.push_back(std::make_unique<std::string>());
      set.StringVar(strings.back().get(), d.Name, d.DefaultText, d.Usage);
    }
  }
  set.PrintDefaults();
  EXPECT_EQ(out.Writes, c.Entries);
}

const char kVerbose[] = "Output verbose information";

// Entries are sorted by name with upper case first. A boolean named "vv" moves its usage to the
// next line while "q" keeps it on the same line. A true boolean default is shown. Newlines inside
// usage are indented, and string defaults are quoted with escapes.
INSTANTIATE_TEST_SUITE_P(
    Entries, LayoutTest,
    ::testing::Values(
        LayoutCase{"build",
                   {{false, "x", "/opt/zafto/wizer", "Wizer-path"}, {true, "v", "", kVerbose}},
                   {"  -v\tOutput verbose information\n",
                    "  -x string\n    \tWizer-path (default \"/opt/zafto/wizer\")\n"}},
        LayoutCase{"generate-tqm: upper case sorts first",
                   {{true, "v", "", kVerbose}, {false, "O", "", "File to write"}},
                   {"  -O string\n    \tFile to write\n", "  -v\tOutput verbose information\n"}},
        LayoutCase{"new: i before t, empty defaults not shown",
                   {{true, "v", "", kVerbose}, {false, "t", "", "T"}, {false, "i", "", "I"}},
                   {"  -i string\n    \tI\n", "  -t string\n    \tT\n",
                    "  -v\tOutput verbose information\n"}},
        LayoutCase{"a true boolean default is shown, a longer boolean name wraps",
                   {{true, "vv", "true", "both"}, {true, "q", "true", "quiet"}},
                   {"  -q\tquiet (default true)\n", "  -vv\n    \tboth (default true)\n"}},
        LayoutCase{"newlines in usage are indented, defaults quoted",
                   {{false, "s", "a\"b\\c\td", "one\ntwo"}},
                   {"  -s string\n    \tone\n    \ttwo (default \"a\\\"b\\\\c\\td\")\n"}},
        LayoutCase{"no options, no output", {}, {}}));

TEST(OptionSetTest, HelpWritesUsageLineAsItsOwnWrite) {
  OptionSet set("list-templates");
  RecordingWriter out;
  set.SetOutput(&out);
  bool v = false;
  set.BoolVar(&v, "v", false, kVerbose);
  ASSERT_EQ(set.Parse({"-help"}), ParseOutcome::kHelp);
  // The usage heading and each entry go out as separate writes.
  EXPECT_EQ(out.Writes, (std::vector<std::string>{"Usage of list-templates:\n",
                                                  "  -v\tOutput verbose information\n"}));
}

TEST(OptionSetDeathTest, ParseOrExitEndsTheProcess) {
  auto run = [](const Args& args) {
    OptionSet set("validate");
    bool v = false;
    set.BoolVar(&v, "v", false, kVerbose);
    set.ParseOrExit(args);
    // Reached only when the parse succeeded.
    ::_exit(v ? 42 : 43);
  };
  EXPECT_EXIT(run({"-v"}), ::testing::ExitedWithCode(42), "^$");
  // The help goes to standard error, which the death test matches, and the process exits with 0.
  EXPECT_EXIT(run({"--help"}), ::testing::ExitedWithCode(0),
              "^Usage of validate:\n  -v\tOutput verbose information\n$");
  // An error exits with 2. Only the start of the output is fixed, since the pattern has no end
  // anchor.
  EXPECT_EXIT(run({"-x"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of validate:\n");
}

}  // namespace
}  // namespace zafto::options
