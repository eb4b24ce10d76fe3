// How build, validate and run find the programs they start through PATH: a program that a
// project brings along is never run through an empty or relative PATH entry, and a file this
// user may not execute is passed over. The tool runs in the project directory, where build would
// have taken it anyway.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zafto::testing {
namespace {

// Who the tool runs as when the tests run as root: root may execute a file with any execute bit,
// so only another user shows the difference between "has an execute bit" and "may execute".
constexpr uid_t kOtherUser = 65534;
constexpr char kSetpriv[] = "/usr/bin/setpriv";

struct CommandCase {
  const char* Name;
  std::vector<std::string> Args;
  const char* Program;  // the program the project plants
  // Standard output when the program on the absolute entry runs, and when the lookup refuses;
  // {R} stands for the refusal. For validate only the Rust check's first lines, as the two
  // handlers' blocks come in either order.
  std::string Ran;
  int RanStatus;
  std::string Refused;
  int RefusedStatus;
  bool WholeOutput;
};

struct PathCase {
  const char* Name;
  const char* Path;  // {good}: absolute, holds every program; {locked}: absolute, see below
  bool Refused;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.Name; }
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.Name; }

std::string replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

void chownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

class LookupTest : public ::testing::TestWithParam<std::tuple<CommandCase, PathCase>> {};

TEST_P(LookupTest, NeverRunsWhatTheProjectBringsAlong) {
  const auto& [cmd, path] = GetParam();
  TempDir tmp;
  std::string good = tmp.Join("good"), locked = tmp.Join("locked"), app = tmp.Join("app");
  std::string marks = tmp.Join("marks");
  for (const std::string& dir : {good, locked, app + "/bin", app + "/target", marks}) {
    MakeDirs(dir);
  }
  const std::string head = "#!/bin/sh\nPATH=/usr/bin:/bin\n";
  WriteScript(good + "/cargo", head +
                                   "case $1 in -V) echo 'cargo 1.80.0 (good)'; exit ;; esac\n"
                                   "mkdir -p target/wasm32-wasip1/release\n"
                                   "printf M > target/wasm32-wasip1/release/app.wasm\n"
                                   "echo good cargo\n");
  WriteScript(good + "/rustup", head + "echo wasm32-wasip1\n");
  WriteScript(good + "/node", head + "echo v20.0.0\n");
  WriteScript(good + "/npm", head + "echo 10.0.0\n");
  WriteScript(good + "/kolbretd", head + "echo good kolbretd\n");
  // Execute permission for its group alone: neither its owner nor the user the tool runs as may
  // run it.
  WriteFile(locked + "/" + cmd.Program, head + "echo locked\n", 0070);
  // What a cloned project may hold: the program in its top directory and below it.
  for (const std::string& dir : {app, app + "/bin"}) {
    WriteScript(dir + "/" + cmd.Program, head + "touch \"$MARKS/planted\"\necho planted\n");
  }
  WriteFile(app + "/quorix.project", "language=rust\nprojectname=app\n");
  WriteFile(app + "/target/target.tar", "archive");

  std::string pathValue = replace(replace(path.Path, "{good}", good), "{locked}", locked);
  RunOptions options = {
      .Env = {"PATH=" + pathValue, "MARKS=" + marks, "TMPDIR=" + tmp.Path(), "LC_ALL=C"},
      .Cwd = app};
  RunResult r;
  if (::geteuid() == 0) {
    chownTree(tmp.Path(), kOtherUser);
    std::string id = std::to_string(kOtherUser);
    std::vector<std::string> args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                     ZaftoBin()};
    args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
    r = testing::Run(kSetpriv, args, options);
  } else {
    r = RunZafto(cmd.Args, options);
  }

  std::string refusal = std::string("exec \"") + cmd.Program +
                        "\": cannot run executable found relative to current directory";
  std::string want = path.Refused ? replace(cmd.Refused, "{R}", refusal) : cmd.Ran;
  if (cmd.WholeOutput) {
    EXPECT_EQ(r.Out, want);
  } else {
    EXPECT_NE(r.Out.find(want), std::string::npos) << r.Out;
  }
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, path.Refused ? cmd.RefusedStatus : cmd.RanStatus);
  EXPECT_FALSE(Exists(marks + "/planted")) << "the project's " << cmd.Program << " ran";
}

const std::string kRustHead = "Building the Rust project...\nExecuting cargo build\n";

INSTANTIATE_TEST_SUITE_P(
    Cli, LookupTest,
    ::testing::Combine(
        ::testing::Values(
            CommandCase{"Build",
                        {"build", "."},
                        "cargo",
                        kRustHead + "good cargo\n\nBuild project app\n",
                        0,
                        kRustHead + "\nFailed to build project error running cargo build: {R}\n",
                        2,
                        true},
            CommandCase{"Validate",
                        {"validate"},
                        "cargo",
                        "Checking rust version...\nCargo version 1.80.0 is OK\n",
                        0,
                        "Checking rust version...\n{R}\nFailed to run cargo command to check "
                        "version make sure you have Rust installed.\n",
                        1,
                        false},
            CommandCase{"Run",
                        {"run", "."},
                        "kolbretd",
                        "Starting kolbretgood kolbretd\n",
                        0,
                        "Starting kolbret\nError running kolbretd: {R}\n",
                        2,
                        true}),
        ::testing::Values(
            PathCase{"EmptyEntry", ":{good}", true}, PathCase{"DotEntry", ".:{good}", true},
            PathCase{"RelativeEntry", "bin", true},
            // The absolute entry is not tried instead: PATH says the other comes first.
            PathCase{"AbsoluteAfterRelativeWithTheSameName", "bin:{good}", true},
            PathCase{"RelativeEntryWithoutTheName", "target:{good}", false},
            PathCase{"NotExecutableForThisUserFirst", "{locked}:{good}", false})),
    [](const ::testing::TestParamInfo<LookupTest::ParamType>& info) {
      return std::string(std::get<0>(info.param).Name) + "_" + std::get<1>(info.param).Name;
    });

}  // namespace
}  // namespace zafto::testing
