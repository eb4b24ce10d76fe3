// The command line as a user meets it: the built binary run with a controlled environment,
// stdout, stderr and the exit status checked separately.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport.h"

namespace zafto::testing {
namespace {

using Args = std::vector<std::string>;

// The name is placed in two spots, the first line and the usage line, so a test that passes its
// own argv0 checks both of them.
std::string generalHelp(const std::string& name) {
  return name +
         " is the tool for managing quORIX application projects\n"
         "\n"
         "Usage:\n"
         "\t" +
         name +
         " <command> [arguments...]\n"
         "\n"
         "The commands are:\n"
         "\n"
         "\thelp\t\tprints this message\n"
         "\tlist-templates\tlist all available templates\n"
         "\tnew\t\tcreates a new project\n"
         "\tvalidate\tvalidates that the currrent environment has all dependencies installed\n"
         "\tgenerate-tqm\tgenerates a TQM that loads the given quorix app\n"
         "\trun\t\trun the specified quorix app\n"
         "\tbuild\t\tbuilds the project\n";
}

// The -v entry is shared by every option list. Entries are listed in byte order of the flag name,
// so -v comes after -i, -t and -O but before -x.
const char kVerboseEntry[] = "  -v\tOutput verbose information\n";

// The option list of each command, as written after "Usage of NAME:\n" and after "Options:".
std::string optionList(const std::string& command) {
  if (command == "new") {
    return "  -i string\n"
           "    \tPath to quorix library. Will default to \"/opt/zafto/quorix-js\" for javascript "
           "applications and \"/opt/zafto/quorix-rs\" for Rust applications\n"
           "  -t string\n"
           "    \tWhich template to use when creating a new project\n" +
           std::string(kVerboseEntry);
  }
  if (command == "build") {
    return std::string(kVerboseEntry) +
           "  -x string\n"
           "    \tWizer-path (default \"/opt/zafto/wizer\")\n";
  }
  if (command == "generate-tqm") {
    return "  -O string\n"
           "    \tFile to write the generated TQM to. Default is to write to stdout\n" +
           std::string(kVerboseEntry);
  }
  // help, list-templates, validate and run have no options of their own, so their list shows only
  // -v.
  return kVerboseEntry;
}

// Only the stdout part of a usage error is built here. The option list that follows "Options:"
// goes to stderr, as MissingTemplateTest and InvalidDirectoryTest check.
std::string commandUsage(const std::string& name, const std::string& command,
                         const std::string& message) {
  return "[ERROR] " + message + "\n\nUsage:\n\t" + name + " " + command +
         " [options] [directory]\n\nOptions:\n";
}

const char kNoTemplate[] =
    "No template specified. Use the list-templates command for a list of available templates.";

// Physical path of a fresh directory: the tool sees its working directory without symlinks.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The seven commands, in the order of the general help. The help-request test is instantiated once
// for each of them.
const std::vector<std::string> kCommands = {
    "help", "list-templates", "new", "validate", "generate-tqm", "run", "build"};

// With no arguments the help still goes to stdout, but the status is 1, unlike the help command
// itself, which exits 0.
TEST(GeneralHelpTest, NoCommandPrintsHelpAndFails) {
  RunResult r = RunZafto({});
  EXPECT_EQ(r.Out, generalHelp(ZaftoBin()));
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 1);
}

TEST(GeneralHelpTest, HelpCommandSucceedsWhateverFollows) {
  // Anything after help is never parsed, even -h, -v or "--", so it cannot turn into an option
  // error.
  for (const Args& args : {Args{"help"}, Args{"help", "extra", "-x"}, Args{"help", "-v", "x"},
                           Args{"help", "--", "-h"}}) {
    RunResult r = RunZafto(args);
    EXPECT_EQ(r.Out, generalHelp(ZaftoBin())) << ::testing::PrintToString(args);
    EXPECT_EQ(r.Err, "") << ::testing::PrintToString(args);
    EXPECT_EQ(r.ExitCode, 0) << ::testing::PrintToString(args);
  }
}

// The texts show the invocation name exactly as the process received it.
TEST(GeneralHelpTest, ShowsInvocationNameWithItsDirectory) {
  // "z a" checks that a name with a space is printed exactly as given, neither split nor quoted.
  for (const char* argv0 : {"/usr/local/bin/zafto", "./tools/zafto", "zafto", "z a"}) {
    RunOptions opts;
    opts.Argv0 = argv0;
    RunResult r = RunZafto({"help"}, opts);
    EXPECT_EQ(r.Out, generalHelp(argv0));
    EXPECT_EQ(r.ExitCode, 0);

    // The usage error of new must also carry the invocation name, not a fixed one.
    r = RunZafto({"new"}, opts);
    EXPECT_EQ(r.Out, commandUsage(argv0, "new", kNoTemplate));
    EXPECT_EQ(r.ExitCode, 1);
  }
}

// The tool's stdout and stderr are a pipe nobody reads any more (as after `zafto help | true`):
// the writes fail, and the status must still be the command's, not death by SIGPIPE.
TEST(ClosedOutputTest, WriteFailuresKeepTheExitStatus) {
  // The expected statuses cover the three outcomes: 0 for help, 1 for a usage error, and 2 for an
  // option error such as -q.
  struct Case {
    Args Argv;
    int Status;
  };
  for (const Case& c : {Case{{"help"}, 0}, Case{{}, 1}, Case{{"new"}, 1}, Case{{"build", "-h"}, 0},
                        Case{{"run", "-q"}, 2}}) {
    // With StderrOnStdout both streams share the closed pipe, so a write to either one fails.
    RunResult r = RunZafto(
        c.Argv,
        {.Env = OwnEnvironment(), .Stdout = ChildOutput::kClosedPipe, .StderrOnStdout = true});
    // The signal is checked with ASSERT first, so a death by SIGPIPE is reported as such and not
    // as a puzzling exit code.
    ASSERT_EQ(r.Signal, 0) << ::testing::PrintToString(c.Argv) << " ended by signal " << r.Signal;
    EXPECT_EQ(r.ExitCode, c.Status) << ::testing::PrintToString(c.Argv);
  }
}

class UnknownCommandTest : public ::testing::TestWithParam<std::string> {};

TEST_P(UnknownCommandTest, IsReportedOnStdout) {
  // The trailing -h proves that an unknown name is rejected before any option is parsed, so it
  // never becomes a help request.
  RunResult r = RunZafto({GetParam(), "-h"});
  EXPECT_EQ(r.Out, "[ERROR] unknown subcommand '" + GetParam() + "'\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 1);
}

// Options before the command, the empty text, capitals and near misses are all unknown names.
INSTANTIATE_TEST_SUITE_P(Names, UnknownCommandTest,
                         ::testing::Values("-h", "--help", "-v", "", "Help", "BUILD",
                                           "list_templates", "generate", "new ", "x y"));

using HelpRequest = std::tuple<std::string, std::string>;  // command, option

class HelpRequestTest : public ::testing::TestWithParam<HelpRequest> {};

// Each help spelling is accepted after -v, with one or two dashes and even with a value attached.
// The "ignored" argument is never reached. The usage goes to stderr and the status is 0.
TEST_P(HelpRequestTest, WritesOptionListToStderrAndSucceeds) {
  const auto& [command, option] = GetParam();
  RunResult r = RunZafto({command, "-v", option, "ignored"});
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Usage of " + command + ":\n" + optionList(command));
  EXPECT_EQ(r.ExitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, HelpRequestTest,
                         ::testing::Combine(::testing::ValuesIn(kCommands),
                                            ::testing::Values("-h", "--h", "-help", "--help",
                                                              "-h=x", "--help=")));

struct OptionErrorCase {
  Args Argv;
  std::string Diagnostic;
};

// Lets gtest print only the argument vector when it names a failing case.
void PrintTo(const OptionErrorCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.Argv);
}

class OptionErrorTest : public ::testing::TestWithParam<OptionErrorCase> {};

// Argv[0] is the command, and its option list must follow the diagnostic on stderr. Stdout stays
// empty and the status is 2.
TEST_P(OptionErrorTest, WritesDiagnosticAndUsageToStderr) {
  const OptionErrorCase& c = GetParam();
  RunResult r = RunZafto(c.Argv);
  EXPECT_EQ(r.Out, "");
  // For example {"build", "-x"} expects "flag needs an argument: -x\nUsage of build:\n", then -v,
  // then -x with its default.
  EXPECT_EQ(r.Err, c.Diagnostic + "\nUsage of " + c.Argv[0] + ":\n" + optionList(c.Argv[0]));
  EXPECT_EQ(r.ExitCode, 2);
}

// Leading dashes are dropped in the diagnostics, so "--O" is reported as -O. "-hh" is not a help
// spelling. The last -v value expects the quote, backslash, tab and bytes that are not valid UTF-8
// to be escaped, while the valid two-byte character passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Errors, OptionErrorTest,
    ::testing::Values(
        OptionErrorCase{{"new", "-t"}, "flag needs an argument: -t"},
        OptionErrorCase{{"new", "-t", "x", "-i"}, "flag needs an argument: -i"},
        OptionErrorCase{{"build", "-x"}, "flag needs an argument: -x"},
        OptionErrorCase{{"generate-tqm", "--O"}, "flag needs an argument: -O"},
        OptionErrorCase{{"generate-tqm", "-o", "out"}, "flag provided but not defined: -o"},
        OptionErrorCase{{"validate", "-x"}, "flag provided but not defined: -x"},
        OptionErrorCase{{"list-templates", "--t=js"}, "flag provided but not defined: -t"},
        OptionErrorCase{{"help", "-V"}, "flag provided but not defined: -V"},
        OptionErrorCase{{"run", "-hh"}, "flag provided but not defined: -hh"},
        OptionErrorCase{{"build", "---x", "/w"}, "bad flag syntax: ---x"},
        OptionErrorCase{{"new", "-=t"}, "bad flag syntax: -=t"},
        OptionErrorCase{{"run", "-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
        OptionErrorCase{{"build", "-v="}, "invalid boolean value \"\" for -v: parse error"},
        OptionErrorCase{{"validate", "--v=\"a\\\t\x01\xc3\xa9\xff"},
                        "invalid boolean value \"\\\"a\\\\\\t\\x01\xc3\xa9\\xff\" for -v: parse "
                        "error"},
        // The first error ends parsing, even before a help request.
        OptionErrorCase{{"build", "-q", "-h"}, "flag provided but not defined: -q"}));

// A missing template covers an empty -t, an empty "-t=", and a later -t that overrides an earlier
// one with the empty text, since the last -t wins.
class MissingTemplateTest : public ::testing::TestWithParam<Args> {};

TEST_P(MissingTemplateTest, PrintsNewUsage) {
  RunResult r = RunZafto(GetParam());
  // The usage head goes to stdout and the option list to stderr, so the full usage is split across
  // the two streams.
  EXPECT_EQ(r.Out, commandUsage(ZaftoBin(), "new", kNoTemplate));
  EXPECT_EQ(r.Err, optionList("new"));
  EXPECT_EQ(r.ExitCode, 1);
}

// A directory before -t stops parsing, so -t is never read.
INSTANTIATE_TEST_SUITE_P(Cases, MissingTemplateTest,
                         ::testing::Values(Args{"new"}, Args{"new", "dir", "-t", "js-empty"},
                                           Args{"new", "-t", ""}, Args{"new", "-t="},
                                           Args{"new", "-v", "-i", "/lib"},
                                           Args{"new", "-t", "js-empty", "-t", ""}));

// A relative directory needs the working directory; once that is gone, new and build refuse.
// An absolute directory needs nothing and goes through.
TEST(InvalidDirectoryTest, RelativeDirectoryWithoutWorkingDirectory) {
  TempDir tmp;
  struct Case {
    Args Argv;
    std::string Out;
    int Status;
  };
  const std::string bin = ZaftoBin();
  const std::string gone = tmp.Join("gone");
  // With no directory, build defaults to the deleted working directory, so it fails the same way
  // as a relative path. The absolute gone/x/.. is first normalised to gone, and only then stat'ed,
  // which fails with status 2.
  const Case cases[] = {
      {{"build"}, commandUsage(bin, "build", "Invalid destination directory."), 1},
      {{"build", "rel"}, commandUsage(bin, "build", "Invalid destination directory."), 1},
      {{"new", "-t", "js-empty", ""},
       commandUsage(bin, "new", "Invalid destination directory."),
       1},
      // Missing -t is found before the directory is looked at.
      {{"new", "rel"}, commandUsage(bin, "new", kNoTemplate), 1},
      {{"build", gone + "/x/.."},
       "Could not open project directory: stat " + gone + ": no such file or directory\n",
       2},
  };
  for (const Case& c : cases) {
    // The directory is recreated on each pass because the shell below removes it.
    MakeDirs(gone);
    // The shell enters gone, removes it, shifts it away and execs the tool with its arguments. The
    // tool therefore starts with a working directory that no longer exists.
    Args args = {"-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"", "sh", gone, bin};
    args.insert(args.end(), c.Argv.begin(), c.Argv.end());
    RunResult r = zafto::testing::Run("/bin/sh", args);
    EXPECT_EQ(r.Out, c.Out) << ::testing::PrintToString(c.Argv);
    // Usage errors (status 1) put the command's option list on stderr. The stat failure (status 2)
    // writes nothing there.
    EXPECT_EQ(r.Err, c.Status == 1 ? optionList(c.Argv[0]) : "")
        << ::testing::PrintToString(c.Argv);
    EXPECT_EQ(r.ExitCode, c.Status) << ::testing::PrintToString(c.Argv);
  }
}

// build reports the absolute directory it was given in its first failure line, which shows how
// the dispatcher made the argument absolute.
struct BuildDirCase {
  Args Argv;  // "@" stands for the working directory
  std::string Out;
};

void PrintTo(const BuildDirCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.Argv); }

class BuildDirectoryTest : public ::testing::TestWithParam<BuildDirCase> {};

// Each '@' is replaced by dir. The search resumes after the inserted text, so an '@' inside dir is
// never expanded again. For example, "@//sub/" with dir "/t" becomes "/t//sub/".
std::string expand(std::string text, const std::string& dir) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) {
    text.replace(at, 1, dir);
  }
  return text;
}

TEST_P(BuildDirectoryTest, PassesTheAbsoluteDirectory) {
  TempDir tmp;
  // The path is made canonical because the tool reports its working directory without symlinks,
  // and the temporary path may contain one.
  const std::string dir = canonical(tmp.Path());
  // These names look like flag values or flags. Creating them makes them real directories, so each
  // case fails only for the missing quorix.project.
  for (const char* sub : {"sub", "false", "-dash", "-"}) {
    MakeDirs(tmp.Join(sub));
  }
  Args args;
  for (const std::string& a : GetParam().Argv) {
    args.push_back(expand(a, dir));
  }
  RunOptions opts;
  opts.Cwd = dir;
  RunResult r = RunZafto(args, opts);
  EXPECT_EQ(r.Out, expand(GetParam().Out, dir));
  EXPECT_EQ(r.Err, "");
  // Every case fails with status 2, since no directory has a quorix.project file. Only the path in
  // the message tells the cases apart.
  EXPECT_EQ(r.ExitCode, 2);
}

const char kNoProjectFile[] = "The project @%s does not contain a quorix.project file\n";

// sub is put in place of %s after the "@" that stands for the working directory. So "/sub" yields
// "@/sub", and the empty text names the working directory itself.
BuildDirCase noProject(Args args, const std::string& sub) {
  std::string out = kNoProjectFile;
  out.replace(out.find("%s"), 2, sub);
  return {std::move(args), out};
}

// "-v=false" sets the flag and leaves no directory. "--" ends the options, so "-dash" becomes a
// directory, and a lone "-" is a directory too. Arguments after the directory, including -v, are
// ignored. "missing/x/../" is normalised to missing before the stat.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BuildDirectoryTest,
    ::testing::Values(
        noProject({"build"}, ""), noProject({"build", ""}, ""),
        noProject({"build", "-v=false"}, ""),
        // -v takes no value, so "false" is the directory.
        noProject({"build", "-v", "false"}, "/false"),
        noProject({"build", "sub/../sub/./"}, "/sub"), noProject({"build", ".//sub//"}, "/sub"),
        noProject({"build", "--", "-dash"}, "/-dash"), noProject({"build", "-"}, "/-"),
        noProject({"build", "sub", "ignored"}, "/sub"),
        noProject({"build", "-x", "/w", "sub", "-v"}, "/sub"),
        noProject({"build", "@//sub/"}, "/sub"),
        BuildDirCase{{"build", "missing/x/../"},
                     "Could not open project directory: stat @/missing: no such file or "
                     "directory\n"}));

TEST(NewCommandTest, ReceivesAbsoluteDirectory) {
  TempDir tmp;
  const std::string dir = canonical(tmp.Path());
  MakeDirs(tmp.Join("work"));
  RunOptions opts;
  opts.Cwd = dir;
  for (const Args& args :
       {Args{"new", "-t", "js-empty"}, Args{"new", "-t", "x", "."}, Args{"new", "-t", "x", ""}}) {
    RunResult r = RunZafto(args, opts);
    EXPECT_EQ(r.Out, "Directory " + dir + " already exists\n") << ::testing::PrintToString(args);
    EXPECT_EQ(r.ExitCode, 2) << ::testing::PrintToString(args);
  }
  // -i and --t=x are parsed before the directory, and "work/../work/" normalises to dir/work. The
  // trailing "other" is ignored.
  RunResult r = RunZafto({"new", "-i", "/lib", "--t=x", "work/../work/", "other"}, opts);
  EXPECT_EQ(r.Out, "Directory " + dir + "/work already exists\n");
  EXPECT_EQ(r.ExitCode, 2);
}

// The project name is the last element of the normalised directory, and -i is handed on.
TEST(NewCommandTest, CreatesNamedProjectWithLibraryPath) {
  TempDir tmp;
  MakeDirs(tmp.Join("work"));
  RunOptions opts;
  opts.Cwd = tmp.Path();
  // The later -t wins, so js-empty is used. "2nd" comes after the directory and is never created.
  RunResult r = RunZafto(
      {"new", "-t", "rust-empty", "-t", "js-empty", "-i", "/custom/lib", "work/./my-app/", "2nd"},
      opts);
  EXPECT_EQ(r.Out, "Created a project called my-app\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(Exists(tmp.Join("2nd")));
  std::string project = ReadFile(tmp.Join("work/my-app/quorix.project"));
  // The first line of quorix.project records the name taken from the last path element.
  EXPECT_EQ(project.substr(0, project.find('\n')), "projectname=my-app");
  // The -i value ends up in package.json as a file: dependency.
  EXPECT_NE(ReadFile(tmp.Join("work/my-app/package.json")).find("\"file:/custom/lib\""),
            std::string::npos);
}

// generate-tqm and run get the directory as typed; a relative one still finds the archive.
TEST(GenerateTqmCommandTest, ReceivesOutputFileAndDirectory) {
  TempDir tmp;
  const std::string dir = canonical(tmp.Path());
  MakeDirs(tmp.Join("proj/target"));
  // An empty target.tar is enough for generate-tqm and run to accept the directory.
  WriteFile(tmp.Join("proj/target/target.tar"), "");
  RunOptions opts;
  opts.Cwd = dir;

  // Only -v is given, so the working directory is used. It has no target/target.tar, so it is
  // rejected with status 2.
  RunResult r = RunZafto({"generate-tqm", "-v"}, opts);
  EXPECT_EQ(r.Out, "The given quorix application directory is invalid\n");
  EXPECT_EQ(r.ExitCode, 2);

  // With -O the TQM goes to the file and stdout stays empty. The TQM embeds the archive's absolute
  // path.
  r = RunZafto({"generate-tqm", "-O", "out.tqm", "proj", "ignored"}, opts);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(ReadFile(tmp.Join("out.tqm")).find(dir + "/proj/target/target.tar"), std::string::npos);

  r = RunZafto({"generate-tqm", "proj/"}, opts);
  EXPECT_NE(r.Out.find(dir + "/proj/target/target.tar"), std::string::npos);
  EXPECT_EQ(r.ExitCode, 0);

  // The empty text is a directory argument of its own, not "."; it names no archive.
  opts.Cwd = dir + "/proj";
  r = RunZafto({"generate-tqm"}, opts);
  EXPECT_NE(r.Out.find(dir + "/proj/target/target.tar"), std::string::npos);
  EXPECT_EQ(r.ExitCode, 0);
  r = RunZafto({"generate-tqm", ""}, opts);
  EXPECT_EQ(r.Out, "The given quorix application directory is invalid\n");
  EXPECT_EQ(r.ExitCode, 2);
}

TEST(RunCommandTest, ReportsDaemonThatCannotStart) {
  TempDir tmp;
  const std::string dir = canonical(tmp.Path());
  MakeDirs(tmp.Join("proj/target"));
  MakeDirs(tmp.Join("tmp"));
  WriteFile(tmp.Join("proj/target/target.tar"), "");
  RunOptions opts;
  opts.Cwd = dir;
  // PATH points at a directory that does not exist, so kolbretd cannot be found. TMPDIR is kept
  // inside the temporary tree.
  opts.Env = {"PATH=" + dir + "/nowhere", "TMPDIR=" + dir + "/tmp"};

  RunResult r = RunZafto({"run"}, opts);
  EXPECT_EQ(r.Out, "The given quorix application directory is invalid\n");
  EXPECT_EQ(r.ExitCode, 2);

  r = RunZafto({"run", "proj"}, opts);
  EXPECT_EQ(r.Out,
            "Starting kolbret\n"
            "Error running kolbretd: exec \"kolbretd\": executable file not found in PATH\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 2);
}

TEST(RunCommandTest, SucceedsWhenDaemonRuns) {
  TempDir tmp;
  const std::string dir = canonical(tmp.Path());
  MakeDirs(tmp.Join("proj/target"));
  MakeDirs(tmp.Join("bin"));
  MakeDirs(tmp.Join("tmp"));
  WriteFile(tmp.Join("proj/target/target.tar"), "");
  // The fake daemon prints a line and exits 3. The test still expects run to exit 0 and to print
  // no "Error".
  WriteScript(tmp.Join("bin/kolbretd"), "#!/bin/sh\necho daemon-ran\nexit 3\n");
  RunOptions opts;
  opts.Cwd = dir;
  opts.Env = {"PATH=" + dir + "/bin:/usr/bin:/bin", "TMPDIR=" + dir + "/tmp"};
  RunResult r = RunZafto({"run", "-v", "proj"}, opts);
  EXPECT_EQ(r.Out.rfind("Starting kolbret", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("daemon-ran\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Error"), std::string::npos) << r.Out;
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(ValidateCommandTest, RunsChecksAndIgnoresArguments) {
  TempDir tmp;
  RunOptions opts;
  // With PATH naming only a missing directory, none of the tool-chain checks can find its program.
  opts.Env = {"PATH=" + tmp.Join("nowhere")};
  for (const Args& args : {Args{"validate"}, Args{"validate", "-v", "extra", "-x"}}) {
    RunResult r = RunZafto(args, opts);
    // No tool-chain on PATH: the handlers' failures are reported by validate itself.
    EXPECT_NE(r.Out.find("[ERROR] "), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("unknown subcommand"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("not built yet"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("[INFO] "), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.ExitCode, 1);
  }
}

TEST(ListTemplatesCommandTest, PrintsTableAndIgnoresArguments) {
  for (const Args& args : {Args{"list-templates"}, Args{"list-templates", "x", "-t", "y"}}) {
    RunResult r = RunZafto(args);
    // rfind at position 0 is a prefix test. Each header column is padded to fifteen characters and
    // then followed by a tab, just like the js-empty row.
    EXPECT_EQ(r.Out.rfind("Name           \tLanguage       \tDescription\n", 0), 0u) << r.Out;
    EXPECT_NE(r.Out.find("\njs-empty       \t"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.ExitCode, 0);
  }
}

}  // namespace
}  // namespace zafto::testing
