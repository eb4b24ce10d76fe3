// generate-tqm through the built tool: finding the application directory, and where the
// configuration goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_dir.h"
#include "mount_namespace.h"
#include "testsupport.h"

namespace zafto::testing {
namespace {

// Builds entries below root: "f:path" a regular file, "d:path" a directory, "p:path" a named
// pipe, "l:path>target" a symbolic link. Parent directories are made as needed.
void populate(const std::string& root, const std::vector<std::string>& entries) {
  // Each entry is its kind letter, a colon, then a path. substr(2) skips both, and a link entry is
  // split at '>'. For example, "l:proj/target.tar>../real.tar" gives the link root/proj/target.tar
  // pointing at "../real.tar", which resolves against proj, so it reaches root/real.tar.
  for (const std::string& e : entries) {
    char kind = e[0];
    std::string rest = e.substr(2);
    std::string target;
    if (kind == 'l') {
      target = rest.substr(rest.find('>') + 1);
      rest = rest.substr(0, rest.find('>'));
    }
    std::string path = root + "/";
    path += rest;
    // The parent is made before the switch for every kind, so a single entry such as
    // "f:proj/target/target.tar" is enough. For a top-level "f:real.tar" the parent is root
    // itself.
    MakeDirs(path.substr(0, path.rfind('/')));
    switch (kind) {
      case 'f':
        // Every regular file gets the same short content, so a case can differ only in layout and
        // kind, never in what the archive holds.
        WriteFile(path, "archive");
        break;
      case 'd':
        MakeDirs(path);
        break;
      case 'p':
        // A failed ASSERT here returns from populate only. The calling test is marked failed and
        // goes on with whatever entries were made.
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        break;
      case 'l':
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        break;
      default:
        FAIL() << "bad entry " << e;
    }
  }
}

// One directory-search scenario: the tree to build, the command-line arguments, the working
// directory, and the application directory the tool is expected to settle on.
struct FindCase {
  const char* Name;
  std::vector<std::string> Entries;
  // A vector, so an empty one passes no argument at all and the tool falls back to its default; a
  // single empty string would instead pass "".
  std::vector<std::string> DirArg;  // none: the default "."; "@" stands for the test's root
  std::string Cwd;                  // below the root
  std::string AppDir;               // below the root; empty when no archive is found
};

// gtest prints a failing parameter with this, so only the case name appears instead of a byte
// dump.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.Name; }

class FindAppDirTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindAppDirTest, WritesTheConfigurationForTheArchiveFound) {
  const FindCase& c = GetParam();
  TempDir tmp;
  // Resolved once, so the root used in arguments, the working directory and the expected
  // configuration is the same spelling, with no symbolic link in its prefix.
  std::string root = RealPath(tmp.Path());
  populate(root, c.Entries);
  std::vector<std::string> args = {"generate-tqm"};
  for (std::string a : c.DirArg) {
    // Only a leading '@' is replaced: "@/proj" becomes root + "/proj", which exercises an absolute
    // argument.
    if (a.starts_with('@')) a.replace(0, 1, root);
    args.push_back(a);
  }
  RunOptions opts;
  // An empty Cwd gives root + "/", so most cases run from the root. DefaultIsWorkingDirectory runs
  // from root/proj instead.
  opts.Cwd = root + "/" + c.Cwd;
  RunResult r = RunZafto(args, opts);
  // An empty AppDir means no archive should be found: the tool prints kInvalid on standard output
  // and exits with 2.
  if (c.AppDir.empty()) {
    EXPECT_EQ(r.Out, kInvalid);
    EXPECT_EQ(r.ExitCode, 2);
  } else {
    EXPECT_EQ(r.Out, Config(root + "/" + c.AppDir));
    EXPECT_EQ(r.ExitCode, 0);
  }
  // Standard error must stay empty on success and failure alike, since both the configuration and
  // the invalid-directory message go to standard output.
  EXPECT_EQ(r.Err, "");
}

// The cases pin down the search. The named directory's own target.tar wins over target/target.tar.
// An entry named target.tar that is a directory is skipped in favour of target/target.tar. A link
// to a file and a named pipe both count as the archive. A dangling link, a link to a directory, a
// path naming the archive file itself, an empty target directory and a missing directory all fail.
INSTANTIATE_TEST_SUITE_P(
    Cli, FindAppDirTest,
    ::testing::Values(
        FindCase{"BuiltProject", {"f:proj/target/target.tar"}, {"proj"}, "", "proj/target"},
        FindCase{"AbsoluteArgument", {"f:proj/target/target.tar"}, {"@/proj"}, "", "proj/target"},
        FindCase{"TargetDirectoryItself",
                 {"f:proj/target/target.tar"},
                 {"proj/target"},
                 "",
                 "proj/target"},
        FindCase{
            "DefaultIsWorkingDirectory", {"f:proj/target/target.tar"}, {}, "proj", "proj/target"},
        FindCase{"TrailingSlash", {"f:proj/target/target.tar"}, {"proj/"}, "", "proj/target"},
        FindCase{"DotDotCleaned",
                 {"f:proj/target/target.tar", "d:proj/sub"},
                 {"proj/sub/.."},
                 "",
                 "proj/target"},
        FindCase{"OwnArchiveFirst",
                 {"f:proj/target.tar", "f:proj/target/target.tar"},
                 {"proj"},
                 "",
                 "proj"},
        FindCase{"DirectoryNamedLikeArchive",
                 {"d:proj/target.tar", "f:proj/target/target.tar"},
                 {"proj"},
                 "",
                 "proj/target"},
        FindCase{
            "LinkToFile", {"f:real.tar", "l:proj/target.tar>../real.tar"}, {"proj"}, "", "proj"},
        FindCase{"NamedPipe", {"p:proj/target.tar"}, {"proj"}, "", "proj"},
        FindCase{"DanglingLink", {"l:proj/target.tar>gone.tar"}, {"proj"}, "", ""},
        FindCase{"LinkToDirectory", {"d:proj/real", "l:proj/target.tar>real"}, {"proj"}, "", ""},
        FindCase{
            "ArchiveNamedItself", {"f:proj/target/target.tar"}, {"proj/target/target.tar"}, "", ""},
        FindCase{"NoArchive", {"d:proj/target"}, {"proj"}, "", ""},
        FindCase{"Missing", {}, {"nothere"}, "", ""}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return info.param.Name; });

// Umask is set around the run. Exists with ExistingMode describes an -O file made beforehand, and
// ExpectedMode is the permission the file must have afterwards.
struct OutputFileCase {
  const char* Name;
  mode_t Umask;
  bool Exists;
  mode_t ExistingMode;
  mode_t ExpectedMode;
};

void PrintTo(const OutputFileCase& c, std::ostream* os) { *os << c.Name; }

class OutputFileTest : public ::testing::TestWithParam<OutputFileCase> {};

TEST_P(OutputFileTest, WritesOnlyTheFile) {
  const OutputFileCase& c = GetParam();
  TempDir tmp;
  std::string root = RealPath(tmp.Path());
  populate(root, {"f:proj/target/target.tar"});
  // An absolute -O path, so the output location does not depend on the working directory.
  std::string outFile = root + "/out.tqm";
  if (c.Exists) {
    // Longer than the configuration, so a missing truncation leaves a tail behind.
    WriteFile(outFile, std::string(2000, 'x'), c.ExistingMode);
  }
  RunResult r;
  {
    // The child inherits the umask in force when it starts, and the block ends mask's lifetime
    // right after the run.
    UmaskScope mask(c.Umask);
    r = RunZafto({"generate-tqm", "-O", outFile, "proj"}, RunOptions{.Cwd = root});
  }
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 0);
  // The file must equal the configuration byte for byte. With a 2000-byte existing file this only
  // holds if the tool truncated it.
  EXPECT_EQ(ReadFile(outFile), Config(root + "/proj/target"));
  // New files come out as 0664 less the umask: 0664 & ~022 = 0644, 0664 & ~077 = 0600, 0664 & ~0 =
  // 0664. An existing file keeps its own mode whatever the umask, even 0755.
  EXPECT_EQ(ModeOf(outFile), c.ExpectedMode);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, OutputFileTest,
    ::testing::Values(OutputFileCase{"NewUmask022", 022, false, 0, 0644},
                      OutputFileCase{"NewUmask000", 0, false, 0, 0664},
                      OutputFileCase{"NewUmask077", 077, false, 0, 0600},
                      OutputFileCase{"ExistingKeepsMode", 0, true, 0600, 0600},
                      OutputFileCase{"ExistingExecutable", 022, true, 0755, 0755}),
    [](const ::testing::TestParamInfo<OutputFileCase>& info) { return info.param.Name; });

TEST(GenerateTqmCli, EmptyOutputOptionMeansStandardOutput) {
  TempDir tmp;
  std::string root = RealPath(tmp.Path());
  populate(root, {"f:proj/target/target.tar"});
  // An empty -O value behaves as if no -O were given: the configuration goes to standard output
  // and no file is written.
  RunResult r = RunZafto({"generate-tqm", "-O", "", "proj"}, RunOptions{.Cwd = root});
  EXPECT_EQ(r.Out, Config(root + "/proj/target"));
  EXPECT_EQ(r.ExitCode, 0);
}

// One case where generation must fail. The tool must print one exact line and leave the -O path as
// it found it.
struct FailureCase {
  const char* Name;
  std::vector<std::string> Entries;
  std::string DirArg;
  std::string OutFile;  // below the root
  bool OutExists;       // an existing -O file that must stay as it was
  std::string Line;     // "@" stands for the root
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.Name; }

class GenerateFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GenerateFailureTest, PrintsOneLineAndLeavesTheOutputAlone) {
  const FailureCase& c = GetParam();
  TempDir tmp;
  std::string root = RealPath(tmp.Path());
  populate(root, c.Entries);
  std::string outFile = root + "/" + c.OutFile;
  // A marker with a distinct mode, so both a rewrite and a chmod of the existing file would be
  // caught.
  if (c.OutExists) WriteFile(outFile, "keep me", 0640);
  RunResult r = RunZafto({"generate-tqm", "-O", outFile, c.DirArg}, RunOptions{.Cwd = root});
  std::string line = c.Line;
  // Every '@' in the expected line becomes the root, since some messages name paths under it.
  for (size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, root);
  // Errors are printed on standard output, not standard error, and the status is 2.
  EXPECT_EQ(r.Out, line);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 2);
  // Three outcomes are checked. An existing file keeps its content and mode. An output path that
  // the case made as a directory is still a directory. Otherwise no file may be created.
  if (c.OutExists) {
    EXPECT_EQ(ReadFile(outFile), "keep me");
    EXPECT_EQ(ModeOf(outFile), 0640u);
  } else if (std::find(c.Entries.begin(), c.Entries.end(), "d:" + c.OutFile) != c.Entries.end()) {
    struct stat st = {};
    EXPECT_TRUE(::stat(outFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  } else {
    EXPECT_FALSE(Exists(outFile));
  }
}

// The messages quote the found application directory, not the argument. In BackslashInDirectory
// the argument is a\b but the message names @/a\\b/target, with the quote and backslash escaped
// inside the quoted path. Errors opening the output name the system error in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cli, GenerateFailureTest,
    ::testing::Values(
        FailureCase{"InvalidDirectoryNewOutput", {"d:proj"}, "proj", "out.tqm", false, kInvalid},
        FailureCase{
            "InvalidDirectoryExistingOutput", {"d:proj"}, "proj", "out.tqm", true, kInvalid},
        FailureCase{"QuoteInDirectory",
                    {"f:a\"b/target.tar"},
                    "a\"b",
                    "out.tqm",
                    true,
                    "Error generating tqm application directory \"@/a\\\"b\" cannot be named in "
                    "the configuration: it holds a double quote, a backslash or a control "
                    "character\n"},
        FailureCase{"BackslashInDirectory",
                    {"f:a\\b/target/target.tar"},
                    "a\\b",
                    "out.tqm",
                    false,
                    "Error generating tqm application directory \"@/a\\\\b/target\" cannot be "
                    "named in the configuration: it holds a double quote, a backslash or a "
                    "control character\n"},
        FailureCase{"MissingParent",
                    {"f:proj/target.tar"},
                    "proj",
                    "no/out.tqm",
                    false,
                    "Error generating tqm open @/no/out.tqm: no such file or directory\n"},
        FailureCase{"OutputIsDirectory",
                    {"f:proj/target.tar", "d:out"},
                    "proj",
                    "out",
                    false,
                    "Error generating tqm open @/out: is a directory\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.Name; });

// The configuration that did not reach its destination whole is a failure, never a success.
struct WriteFailureCase {
  // A write that fails partway through, reproduced by a shell script instead of a direct run of
  // the tool.
  const char* Name;
  // A shell script run in the test's directory, which holds proj with its archive; "$Z" is the
  // tool. It prints the size of what the tool left in the -O file, if any, on standard error.
  std::string Script;
  // A tmpfs of 4096 bytes fills up after a few pages, giving a real "no space left" error on an
  // ordinary path.
  size_t FileSystem;  // above 0: the script runs with a tmpfs of this size on m/
  std::string Out;    // "@" stands for the test's directory
  std::string Left;   // the script's standard error
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.Name; }

class WriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailureTest, ReportsTheWriteAndEndsWithStatus2) {
  const WriteFailureCase& c = GetParam();
  TempDir tmp;
  std::string root = RealPath(tmp.Path());
  populate(root, {"f:proj/target/target.tar", "d:m"});
  // A minimal environment: PATH for sh, head, wc and prlimit, C messages, and the tool's path in Z
  // for the scripts to run as "$Z".
  RunOptions opts{.Env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "Z=" + ZaftoBin()}, .Cwd = root};
  // Past the file-size limit a write then fails with "file too large" instead of ending the tool.
  opts.IgnoredSignal = SIGXFSZ;
  RunResult r;
  if (c.FileSystem > 0) {
    // When the namespace cannot be made here, the test is skipped, reporting the reason instead of
    // failing.
    if (std::string why = MountNamespaceUnavailable(root + "/m"); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // unshare gets "-rm", the shell, and the script. The shell mounts the tmpfs on root/m first
    // and exits with 97 if the mount fails.
    r = testing::Run(kUnshare, InMountNamespace(root + "/m", c.FileSystem, c.Script), opts);
  } else {
    // set -u makes the script stop on an unset variable, such as a missing Z, instead of running
    // an empty command.
    r = testing::Run("/bin/sh", {"-c", "set -u\n" + c.Script}, opts);
  }
  std::string out = c.Out;
  for (size_t at; (at = out.find('@')) != std::string::npos;) out.replace(at, 1, root);
  // Each script forwards the tool's standard output and status, and the tool's message must name
  // the path as written in the script.
  EXPECT_EQ(r.Out, out);
  EXPECT_EQ(r.Err, c.Left);
  EXPECT_EQ(r.ExitCode, 2);
}

// FullFileSystem first fills the 4096-byte tmpfs, so the file is created but nothing fits; wc then
// reports 0 bytes. ExistingFileCutShort limits file size to 100 bytes, so after truncation exactly
// 100 bytes remain.
INSTANTIATE_TEST_SUITE_P(
    Cli, WriteFailureTest,
    ::testing::Values(
        WriteFailureCase{"OutputFileDevFull", "exec \"$Z\" generate-tqm -O /dev/full proj", 0,
                         "Error generating tqm write /dev/full: no space left on device\n", ""},
        // The line meets the same full device: only the status can tell.
        WriteFailureCase{"StandardOutputDevFull", "exec \"$Z\" generate-tqm proj >/dev/full", 0, "",
                         ""},
        WriteFailureCase{"FullFileSystem",
                         "head -c 4096 /dev/zero > m/fill\n"
                         "\"$Z\" generate-tqm -O m/out.tqm proj; s=$?\n"
                         "wc -c < m/out.tqm >&2; exit $s",
                         4096, "Error generating tqm write m/out.tqm: no space left on device\n",
                         "0\n"},
        // An existing file is truncated, then cut short: what is left is no configuration.
        WriteFailureCase{"ExistingFileCutShort",
                         "printf '%2000s' x > out.tqm\n"
                         "prlimit --fsize=100 \"$Z\" generate-tqm -O out.tqm proj; s=$?\n"
                         "wc -c < out.tqm >&2; exit $s",
                         0, "Error generating tqm write out.tqm: file too large\n", "100\n"}),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) { return info.param.Name; });

// A relative argument still finds the archive through "..", but the working directory it must be
// joined to is gone.
TEST(GenerateTqmCli, WorkingDirectoryGoneIsReported) {
  // The shell's $0 is the tool's path. It enters gone, removes that directory from under itself,
  // and then execs the tool there with relative paths.
  TempDir tmp;
  std::string root = RealPath(tmp.Path());
  populate(root, {"f:proj/target/target.tar", "d:gone"});
  RunResult r = testing::Run(
      "/bin/sh",
      {"-c", "cd gone && rmdir ../gone && exec \"$0\" generate-tqm -O ../out.tqm ../proj",
       ZaftoBin()},
      RunOptions{.Cwd = root});
  // The tool fails while taking the working directory, before any output is opened, so out.tqm
  // must not appear.
  EXPECT_EQ(r.Out, "Error generating tqm getwd: no such file or directory\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_FALSE(Exists(root + "/out.tqm"));
}

}  // namespace
}  // namespace zafto::testing
