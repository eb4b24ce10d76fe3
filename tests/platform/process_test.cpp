#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

extern char** environ;

namespace zafto::process {
namespace {

using zafto::testing::MakeDirs;
using zafto::testing::WriteFile;
using zafto::testing::WriteScript;

// Runs each test with a known PATH in a scratch directory and restores the process afterwards:
// the lookup reads the tool's own PATH and working directory.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    if (path != nullptr) {
      savedPath_ = path;
    }
    char wd[PATH_MAX];
    ASSERT_NE(::getcwd(wd, sizeof wd), nullptr);
    savedWd_ = wd;
    ::setenv("PATH", "/usr/bin:/bin", 1);
  }
  void TearDown() override {
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(::chdir(savedWd_.c_str()), 0);
  }

  // A /bin/sh script in the scratch directory; returns its path.
  std::string Script(const std::string& rel, const std::string& body) {
    std::string path = tmp_.Join(rel);
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteScript(path, "#!/bin/sh\n" + body);
    return path;
  }

  zafto::testing::TempDir tmp_;

 private:
  std::optional<std::string> savedPath_;
  std::string savedWd_;
};

struct LookupCase {
  const char* Name;
  const char* Path;  // "{}" stands for the scratch directory
  const char* WantOut;
  const char* WantErr;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.Name; }

class LookupTest : public ProcessTest, public ::testing::WithParamInterface<LookupCase> {};

constexpr char kRelativeRefused[] =
    "exec \"tool\": cannot run executable found relative to current directory";

TEST_P(LookupTest, FindsFirstExecutableRegularFile) {
  const LookupCase& c = GetParam();
  MakeDirs(tmp_.Join("plain"));
  WriteFile(tmp_.Join("plain/tool"), "#!/bin/sh\necho plain\n", 0644);
  MakeDirs(tmp_.Join("dir/tool"));
  Script("first/tool", "echo first\n");
  Script("second/tool", "echo second\n");
  // What a project could bring along: the program in the working directory and below it.
  Script("cwd/tool", "echo cwd\n");
  Script("cwd/sub/tool", "echo sub\n");
  ASSERT_EQ(::chdir(tmp_.Join("cwd").c_str()), 0);
  std::string path = c.Path;
  for (size_t at; (at = path.find("{}")) != std::string::npos;) {
    path.replace(at, 2, tmp_.Path());
  }
  ::setenv("PATH", path.c_str(), 1);

  std::string out;
  Error err = Output(Command{"tool", {}, {}}, &out);
  EXPECT_EQ(err.Message(), c.WantErr);
  EXPECT_EQ(out, c.WantOut);
}

INSTANTIATE_TEST_SUITE_P(
    Path, LookupTest,
    ::testing::Values(
        LookupCase{"SkipsNonExecutableAndDirectory", "{}/plain:{}/dir:{}/second:{}/first",
                   "second\n", ""},
        LookupCase{"FirstMatchWins", "{}/first:{}/second", "first\n", ""},
        LookupCase{"LeadingEmptyRefused", ":{}/first", "", kRelativeRefused},
        LookupCase{"MiddleEmptyRefused", "{}/plain::{}/first", "", kRelativeRefused},
        LookupCase{"TrailingEmptyRefused", "{}/plain:", "", kRelativeRefused},
        LookupCase{"DotRefused", ".:{}/first", "", kRelativeRefused},
        LookupCase{"RelativeRefused", "sub", "", kRelativeRefused},
        // The absolute one is not taken instead: the user's PATH says the other
        // comes first, and running either would be a guess.
        LookupCase{"AbsoluteAfterRelativeNotTaken", "sub:{}/first", "", kRelativeRefused},
        LookupCase{"RelativeWithoutTheNamePassedOver", "none:.none:{}/first", "first\n", ""},
        LookupCase{"EmptyAfterTheMatchNotReached", "{}/first:", "first\n", ""},
        LookupCase{"NotFound", "{}/plain:{}/dir:{}/none", "",
                   "exec \"tool\": executable file not found in PATH"},
        LookupCase{"EmptyPathSearchesNothing", "", "",
                   "exec \"tool\": executable file not found in PATH"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ProcessTest, FoundProgramThatCannotRunNamesItsPath) {
  MakeDirs(tmp_.Join("bin"));
  WriteScript(tmp_.Join("bin/noshebang"), "echo never\n");
  ::setenv("PATH", tmp_.Join("bin").c_str(), 1);
  std::string out;
  Error err = Output(Command{"noshebang", {}, {}}, &out);
  EXPECT_EQ(err.Message(), "exec " + tmp_.Join("bin/noshebang") + ": exec format error");
}

struct DirectCase {
  const char* Name;
  const char* Program;  // relative to the scratch directory unless it is "./tool"
  const char* WantOut;
  const char* WantReason;  // empty: runs
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.Name; }

class DirectPathTest : public ProcessTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectPathTest, NameWithSlashIsUsedAsGiven) {
  const DirectCase& c = GetParam();
  Script("tool", "echo direct\n");
  WriteFile(tmp_.Join("plain"), "#!/bin/sh\necho plain\n", 0644);
  MakeDirs(tmp_.Join("dir"));
  // The same name on PATH must not be taken instead.
  Script("bin/tool", "echo from-path\n");
  ::setenv("PATH", tmp_.Join("bin").c_str(), 1);
  ASSERT_EQ(::chdir(tmp_.Path().c_str()), 0);
  std::string program = c.Program[0] == '.' ? c.Program : tmp_.Join(c.Program);

  std::string out;
  Error err = Output(Command{program, {}, {}}, &out);
  if (*c.WantReason == '\0') {
    EXPECT_FALSE(err) << err.Message();
  } else {
    EXPECT_EQ(err.Message(), "exec " + program + ": " + c.WantReason);
  }
  EXPECT_EQ(out, c.WantOut);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DirectPathTest,
    ::testing::Values(DirectCase{"Absolute", "tool", "direct\n", ""},
                      DirectCase{"Relative", "./tool", "direct\n", ""},
                      DirectCase{"NotExecutable", "plain", "", "permission denied"},
                      DirectCase{"Directory", "dir", "", "permission denied"},
                      DirectCase{"Missing", "missing", "", "no such file or directory"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ProcessTest, ArgumentsReachChildUnchanged) {
  std::string prog = Script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  std::string out;
  ASSERT_FALSE(Output(Command{prog, {"a b", "$HOME", "*", "", "x\"y"}, {}}, &out));
  EXPECT_EQ(out, "[a b][$HOME][*][][x\"y]");
}

struct EndCase {
  const char* Name;
  const char* Body;
  const char* WantErr;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.Name; }

class EndTest : public ProcessTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, ReportsHowTheChildEnded) {
  const EndCase& c = GetParam();
  std::string prog = Script("end", std::string("echo before\n") + c.Body);
  std::string out;
  Error err = Output(Command{prog, {}, {}}, &out);
  EXPECT_EQ(err.Message(), c.WantErr);
  EXPECT_EQ(out, "before\n");  // collected output is kept whatever the ending

  std::string combined;
  Error combinedErr = CombinedOutput(Command{prog, {}, {}}, &combined);
  EXPECT_EQ(combinedErr.Message(), c.WantErr);
  EXPECT_EQ(combined, "before\n");

  Child child;
  ASSERT_FALSE(child.Start(Command{prog, {}, {}}));
  std::string relayed;
  char buf[64];
  for (ssize_t n; (n = ::read(child.OutputFd(), buf, sizeof buf)) > 0;) {
    relayed.append(buf, n);
  }
  EXPECT_EQ(child.Wait().Message(), c.WantErr);
  EXPECT_EQ(relayed, "before\n");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndTest,
    ::testing::Values(EndCase{"Success", "exit 0\n", ""},
                      EndCase{"Status3", "exit 3\n", "exit status 3"},
                      EndCase{"Status255", "exit 255\n", "exit status 255"},
                      EndCase{"Killed", "kill -KILL $$\n", "signal: killed"},
                      EndCase{"Terminated", "kill -TERM $$\n", "signal: terminated"},
                      EndCase{"Interrupt", "kill -INT $$\n", "signal: interrupt"},
                      EndCase{"Segfault", "kill -SEGV $$\n", "signal: segmentation fault"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A child's end is its exit: a process it left behind with the pipe open must not hold the tool
// up, and what the child wrote before it ended is all there, however much it was.
struct ExitCase {
  const char* Name;
  const char* Body;  // "$PIDS" is a file where a process left behind records its pid
  int Lines;         // the output must be "1\n" to "Lines\n"
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.Name; }

class ExitTest : public ProcessTest, public ::testing::WithParamInterface<ExitCase> {
 protected:
  // The processes left behind end with the test, by their recorded pids.
  void TearDown() override {
    std::ifstream pids(tmp_.Join("pids"));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    ProcessTest::TearDown();
  }
};

std::string numbered(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST_P(ExitTest, CollectsUntilTheChildExits) {
  const ExitCase& c = GetParam();
  std::string body = "PIDS='" + tmp_.Join("pids") + "'\n" + c.Body;
  std::string prog = Script("tool", body);
  auto start = std::chrono::steady_clock::now();
  std::string out;
  Error err = Output(Command{prog, {}, {}}, &out);
  std::string combined;
  Error combinedErr = CombinedOutput(Command{prog, {}, {}}, &combined);
  // Far below the 30 seconds that the process left behind keeps the pipe open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ(combinedErr.Message(), "exit status 3");
  std::string want = numbered(c.Lines);
  EXPECT_TRUE(out == want) << out.size() << " bytes, want " << want.size();
  EXPECT_TRUE(combined == want) << combined.size() << " bytes, want " << want.size();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ExitTest,
    ::testing::Values(ExitCase{"LeftBehindHoldsThePipe",
                               "seq 1 3\nsleep 30 &\necho $! >> \"$PIDS\"\nexit 3\n", 3},
                      // Several MiB, most of them still on their way when the child ends.
                      ExitCase{"ManyMegabytes", "seq 1 1000000\nexit 3\n", 1000000},
                      ExitCase{"ManyMegabytesThenLeftBehind",
                               "seq 1 1000000\nsleep 30 &\necho $! >> \"$PIDS\"\nexit 3\n",
                               1000000}),
    [](const auto& info) { return std::string(info.param.Name); });

void noOpHandler(int) {}

TEST_F(ProcessTest, ChildSignalStateFollowsExecRules) {
  // A handler of the tool's own becomes the default action, a blocked signal is unblocked, and an
  // ignored signal stays ignored (nohup).
  struct sigaction catcher {};
  catcher.sa_handler = noOpHandler;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldInt {};
  struct sigaction oldHup {};
  ASSERT_EQ(::sigaction(SIGINT, &catcher, &oldInt), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &oldHup), 0);
  sigset_t term;
  sigset_t oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);

  std::string interrupted = Script("int", "kill -INT $$\necho survived\n");
  std::string terminated = Script("term", "kill -TERM $$\necho survived\n");
  std::string hungup = Script("hup", "kill -HUP $$\necho survived\n");
  std::string out;
  Error intErr = Output(Command{interrupted, {}, {}}, &out);
  Error termErr = Output(Command{terminated, {}, {}}, &out);
  std::string hupOut;
  Error hupErr = Output(Command{hungup, {}, {}}, &hupOut);

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  EXPECT_EQ(intErr.Message(), "signal: interrupt");
  EXPECT_EQ(termErr.Message(), "signal: terminated");
  EXPECT_FALSE(hupErr) << hupErr.Message();
  EXPECT_EQ(hupOut, "survived\n");
}

TEST(SignalName, LowerCaseDescriptions) {
  const std::map<int, std::string> want = {{SIGKILL, "killed"},     {SIGINT, "interrupt"},
                                           {SIGTERM, "terminated"}, {SIGSEGV, "segmentation fault"},
                                           {SIGHUP, "hangup"},      {SIGPIPE, "broken pipe"}};
  for (const auto& [sig, name] : want) {
    EXPECT_EQ(SignalName(sig), name) << sig;
  }
}

// Replaces the test's own standard input with a pipe holding data, so that a child that
// inherited it would read something.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& data) {
    saved_ = ::dup(0);
    int fds[2];
    if (saved_ < 0 || ::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~ScopedStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

TEST_F(ProcessTest, StandardInputIsNullDevice) {
  std::string prog = Script("in", "readlink /proc/self/fd/0\ncat\necho end\n");
  ScopedStdin input("from the tool\n");
  std::string out;
  ASSERT_FALSE(Output(Command{prog, {}, {}}, &out));
  EXPECT_EQ(out, "/dev/null\nend\n");
  std::string combined;
  ASSERT_FALSE(CombinedOutput(Command{prog, {}, {}}, &combined));
  EXPECT_EQ(combined, "/dev/null\nend\n");
}

// fd number -> link target, from `ls -l /proc/self/fd` output.
std::map<int, std::string> parseFdListing(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) {
      continue;
    }
    size_t start = line.rfind(' ', arrow - 1) + 1;
    fds[std::stoi(line.substr(start, arrow - start))] = line.substr(arrow + 4);
  }
  return fds;
}

TEST_F(ProcessTest, OnlyStandardDescriptorsReachChild) {
  std::string leakPath = tmp_.Join("leaked");
  WriteFile(leakPath, "");
  // Neither descriptor is close-on-exec, as if the tool had inherited them.
  int leaked = ::open(leakPath.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 40), 40);

  for (bool combined : {false, true}) {
    SCOPED_TRACE(combined ? "combined" : "stdout only");
    Command cmd{"ls", {"-l", "/proc/self/fd"}, {}};
    std::string out;
    Error err = combined ? CombinedOutput(cmd, &out) : Output(cmd, &out);
    ASSERT_FALSE(err) << err.Message();
    std::map<int, std::string> fds = parseFdListing(out);
    ASSERT_EQ(fds.count(0) + fds.count(1) + fds.count(2), 3u) << out;
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[1].rfind("pipe:[", 0), 0u) << fds[1];
    EXPECT_EQ(fds[2], combined ? fds[1] : "/dev/null");
    // Besides 0-2, only the descriptor ls opened to list the directory.
    int others = 0;
    for (const auto& [fd, target] : fds) {
      if (fd <= 2) {
        continue;
      }
      ++others;
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << "fd " << fd << " -> " << target;
    }
    EXPECT_LE(others, 1) << out;
  }
  ::close(40);
  ::close(leaked);
}

TEST_F(ProcessTest, CombinedOutputKeepsWriteOrder) {
  std::string prog =
      Script("mix", "echo 1\necho 2 >&2\necho 3\necho 4 >&2\nprintf 5 >&2\nprintf 6\n");
  std::string combined;
  ASSERT_FALSE(CombinedOutput(Command{prog, {}, {}}, &combined));
  EXPECT_EQ(combined, "1\n2\n3\n4\n56");
  std::string out;
  ASSERT_FALSE(Output(Command{prog, {}, {}}, &out));
  EXPECT_EQ(out, "1\n3\n6");
}

TEST_F(ProcessTest, ExtraEnvironmentLaterEntryWins) {
  ::setenv("ZAFTO_PT_A", "parent", 1);
  ::setenv("ZAFTO_PT_C", "kept", 1);
  struct {
    std::vector<std::string> Extra;
    const char* Want;
  } cases[] = {
      {{}, "ZAFTO_PT_A=parent\nZAFTO_PT_C=kept\n"},
      {{"ZAFTO_PT_A=one", "ZAFTO_PT_B=b", "ZAFTO_PT_A=two", "ZAFTO_PT_B="},
       "ZAFTO_PT_A=two\nZAFTO_PT_B=\nZAFTO_PT_C=kept\n"},
      {{"ZAFTO_PT_D=x=y"}, "ZAFTO_PT_A=parent\nZAFTO_PT_C=kept\nZAFTO_PT_D=x=y\n"},
  };
  for (const auto& c : cases) {
    // env itself, not a shell, which would tidy up duplicate entries before printing them.
    std::string out;
    Error err = Output(Command{"env", {}, c.Extra}, &out);
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> ours;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("ZAFTO_PT_", 0) == 0) {
        ours.push_back(line + "\n");
      }
    }
    std::sort(ours.begin(), ours.end());
    std::string got;
    for (const std::string& line : ours) {
      got += line;
    }
    EXPECT_EQ(got, c.Want);
  }
  ::unsetenv("ZAFTO_PT_A");
  ::unsetenv("ZAFTO_PT_C");
  // The tool's own environment is left as it was.
  EXPECT_EQ(std::getenv("ZAFTO_PT_B"), nullptr);
}

struct DuplicateCase {
  const char* Name;
  std::vector<std::string> Environment;  // the tool's own, duplicates and all
  std::vector<std::string> Extra;
  const char* Want;  // the child's whole environment, in its order
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.Name; }

// The process's environment replaced by entries as execve may pass them (a name twice, an entry
// without "="), which setenv cannot make; the real one is back when it goes away.
class CraftedEnviron {
 public:
  explicit CraftedEnviron(std::vector<std::string> entries) : strings_(std::move(entries)) {
    pointers_.reserve(strings_.size() + 1);
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    saved_ = environ;
    environ = pointers_.data();
  }
  CraftedEnviron(const CraftedEnviron&) = delete;
  CraftedEnviron& operator=(const CraftedEnviron&) = delete;
  ~CraftedEnviron() { environ = saved_; }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
  char** saved_ = nullptr;
};

class DuplicateEnvTest : public ProcessTest, public ::testing::WithParamInterface<DuplicateCase> {};

// A tool started through execve may carry a name twice; the child must see only the later entry,
// which is what the tool itself takes as the value.
TEST_P(DuplicateEnvTest, ChildSeesEachNameOnceWithItsLastValue) {
  const DuplicateCase& c = GetParam();
  std::string out;
  Error err;
  {
    CraftedEnviron crafted(c.Environment);
    // env itself prints every entry as it got it; a shell would tidy duplicates up first.
    err = Output(Command{"/usr/bin/env", {}, c.Extra}, &out);
  }
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, c.Want);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, DuplicateEnvTest,
    ::testing::Values(
        DuplicateCase{"InheritedTwice", {"X=1", "KEEP=k", "X=2"}, {}, "KEEP=k\nX=2\n"},
        DuplicateCase{"SameEntryTwice", {"X=1", "X=1"}, {}, "X=1\n"},
        DuplicateCase{"EmptyThenSet", {"X=", "Y=y", "X=v"}, {}, "Y=y\nX=v\n"},
        DuplicateCase{"InheritedTwiceThenReplaced",
                      {"CFLAGS=-O2", "KEEP=k", "CFLAGS=-O3"},
                      {"CFLAGS=", "CXXFLAGS="},
                      "KEEP=k\nCFLAGS=\nCXXFLAGS=\n"},
        // execve allows an entry without "=": it is nobody's value and
        // must not take the place of a real one.
        DuplicateCase{
            "EntryWithoutEquals", {"FOO=1", "FOO", "BAR", "BAR=2"}, {}, "FOO=1\nBAR=2\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The tool looks a program up in the PATH its children get: of two entries, the later.
TEST_F(ProcessTest, LookupTakesTheLaterOfTwoPathEntries) {
  Script("first/tool", "echo first\n");
  Script("second/tool", "echo second\n");
  std::string out;
  Error err;
  {
    CraftedEnviron crafted({"PATH=" + tmp_.Join("first"), "PATH", "PATH=" + tmp_.Join("second")});
    err = Output(Command{"tool", {}, {}}, &out);
  }
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "second\n");
}

// The target of /proc/self/fd/N.
std::string fdTarget(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, n);
}

TEST_F(ProcessTest, ChildRelaysUntilEverythingClosesThePipe) {
  // The background writer outlives the script; reading must wait for it too.
  std::string prog =
      Script("relay", "echo a\necho b >&2\n(sleep 0.2; echo late) &\necho c >&2\nexit 4\n");
  Child child;
  ASSERT_FALSE(child.Start(Command{prog, {}, {}}));
  ASSERT_GT(child.Pid(), 0);
  ASSERT_GE(child.OutputFd(), 0);
  EXPECT_TRUE(::fcntl(child.OutputFd(), F_GETFD) & FD_CLOEXEC);

  // The tool holds the read end only: a write end left open here would keep reading from ever
  // ending.
  std::string pipe = fdTarget(child.OutputFd());
  ASSERT_EQ(pipe.rfind("pipe:[", 0), 0u) << pipe;
  int holders = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    holders += fdTarget(fd) == pipe;
  }
  ASSERT_EQ(holders, 1);

  std::string relayed;
  char buf[3];
  for (;;) {
    ssize_t n = ::read(child.OutputFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ASSERT_GE(n, 0) << errno;
    if (n == 0) {
      break;
    }
    relayed.append(buf, n);
  }
  EXPECT_EQ(relayed, "a\nb\nc\nlate\n");
  EXPECT_EQ(child.Wait().Message(), "exit status 4");
}

TEST_F(ProcessTest, ChildStartFailureLeavesNothingRunning) {
  ::setenv("PATH", tmp_.Path().c_str(), 1);
  Child missing;
  Error err = missing.Start(Command{"no-such-tool", {}, {}});
  EXPECT_EQ(err.Message(), "exec \"no-such-tool\": executable file not found in PATH");
  EXPECT_EQ(missing.OutputFd(), -1);

  WriteFile(tmp_.Join("plain"), "", 0644);
  Child denied;
  err = denied.Start(Command{tmp_.Join("plain"), {}, {}});
  EXPECT_EQ(err.Message(), "exec " + tmp_.Join("plain") + ": permission denied");
  EXPECT_EQ(denied.OutputFd(), -1);
}

}  // namespace
}  // namespace zafto::process
