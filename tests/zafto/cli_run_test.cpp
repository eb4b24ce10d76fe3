// run through the built tool, with a stand-in kolbretd written by the tests. The tool's standard
// output is a packet socket, so every write the tool makes arrives as one record: that shows how
// the daemon's output was cut and that it was passed on while the daemon still ran.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app_dir.h"
#include "mount_namespace.h"
#include "testsupport.h"

namespace zafto::testing {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);
constexpr int kStrayFd = 50;
constexpr char kStarting[] = "Starting kolbret";

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "opendir " << dir;
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What every stand-in daemon records before it does its part: its arguments, the configuration
// file's mode and content, its standard input, its open descriptors, its signal state and its
// working directory. Then it announces itself and runs the body.
std::string daemon(const std::string& body) {
  return R"sh(#!/bin/sh
rec="$KOLBRETD_REC"
printf '%s\n' "$@" > "$rec/args"
stat -c %a "$7" > "$rec/mode"
cat "$7" > "$rec/config"
cat > "$rec/stdin"
ls /proc/$$/fd > "$rec/fdlist"
fds=
for n in $(cat "$rec/fdlist"); do fds="$fds$n $(readlink /proc/$$/fd/$n)
"; done
printf '%s' "$fds" > "$rec/fds"
while read -r key value; do
  case $key in SigBlk:|SigIgn:) echo "$key $value" ;; esac
done < /proc/$$/status > "$rec/sigs"
pwd -P > "$rec/cwd"
)sh" + body +
         "\n";
}

// A project with its archive in target, a directory for the stand-in daemon, one where it
// records and one for temporary files.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = RealPath(tmp_.Path());
    MakeDirs(root_ + "/proj/target");
    WriteFile(root_ + "/proj/target/target.tar", "archive");
    MakeDirs(Bin());
    MakeDirs(Rec());
    MakeDirs(Tmp());
  }

  std::string Bin() const { return root_ + "/bin"; }
  std::string Rec() const { return root_ + "/rec"; }
  std::string Tmp() const { return root_ + "/tmp"; }

  void InstallDaemon(const std::string& body) { WriteScript(Bin() + "/kolbretd", daemon(body)); }

  std::vector<std::string> Env(const std::string& tmpdirEntry) const {
    std::vector<std::string> env = {"PATH=" + Bin() + ":/usr/bin:/bin", "KOLBRETD_REC=" + Rec(),
                                    "LC_ALL=C"};
    // One entry a line: a variable may be given twice, as execve allows.
    std::istringstream entries(tmpdirEntry);
    for (std::string entry; std::getline(entries, entry);) env.push_back(entry);
    return env;
  }
  std::vector<std::string> Env() const { return Env("TMPDIR=" + Tmp()); }

  // The tool in a process group of its own, as a shell's foreground job would run it, its
  // standard output a packet socket. Standard input is kept open with something in it: a daemon
  // that got the tool's standard input would block. A stray descriptor is handed to the tool open
  // across exec; the daemon must not get it.
  RunOptions Opts(std::vector<std::string> env) const {
    return {.Env = std::move(env),
            .Cwd = root_,
            .StdinData = "input for the tool\n",
            .KeepStdinOpen = true,
            .Stdout = ChildOutput::kRecords,
            .OwnProcessGroup = true,
            .StrayFd = kStrayFd,
            .Patience = kPatience};
  }
  RunOptions Opts() const { return Opts(Env()); }

  std::string Recorded(const std::string& name) const { return ReadFile(Rec() + "/" + name); }

  TempDir tmp_;
  std::string root_;
};

struct TmpdirCase {
  const char* Name;
  std::string Entry;  // TMPDIR entries of the environment, one a line; "@": the test's directory
  std::string Dir;    // where the file must be made, "@" likewise
};

void PrintTo(const TmpdirCase& c, std::ostream* os) { *os << c.Name; }

class RunTmpdirTest : public RunTest, public ::testing::WithParamInterface<TmpdirCase> {};

TEST_P(RunTmpdirTest, DaemonGetsTheConfigurationAndNothingElse) {
  const TmpdirCase& c = GetParam();
  auto expand = [&](std::string s) {
    if (size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, Tmp());
    return s;
  };
  InstallDaemon("echo kolbretd up");
  RunResult o;
  {
    UmaskScope mask(077);  // the file's mode must not depend on it
    RunningProgram tool(ZaftoBin(), {"run", "proj"}, Opts(Env(expand(c.Entry))));
    o = tool.Finish();
  }
  EXPECT_EQ(o.Records, (std::vector<std::string>{kStarting, "kolbretd up\n"}));
  EXPECT_EQ(o.Err, "");
  EXPECT_EQ(o.ExitCode, 0);

  std::vector<std::string> args = lines(Recorded("args"));
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(
      std::vector<std::string>(args.begin(), args.begin() + 6),
      (std::vector<std::string>{"-F", "-a", "\":8080\"", "-p", "thread_pool_stack=1M", "-f"}));
  const std::string& config = args[6];
  std::string dir = expand(c.Dir);
  ASSERT_EQ(config.substr(0, config.rfind('/')), dir);
  EXPECT_GT(config.size(), dir.size() + 1);
  EXPECT_EQ(Recorded("mode"), "644\n");
  EXPECT_EQ(Recorded("config"), Config(root_ + "/proj/target"));
  EXPECT_FALSE(Exists(config)) << "left behind: " << config;
  if (dir == Tmp()) {
    EXPECT_TRUE(entries(Tmp()).empty());
  }

  EXPECT_EQ(Recorded("stdin"), "");
  EXPECT_EQ(Recorded("cwd"), root_ + "\n");
  // Standard output and error are one pipe; nothing else of the tool's reaches the daemon. The
  // shell adds a hold on its script, and one that is gone again by the time it is looked at.
  std::map<int, std::string> fds;
  for (const std::string& line : lines(Recorded("fds"))) {
    size_t blank = line.find(' ');
    fds[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
  }
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_TRUE(fds[1].starts_with("pipe:[")) << fds[1];
  EXPECT_EQ(fds[2], fds[1]);
  for (const auto& [fd, target] : fds) {
    if (fd > 2 && !target.empty()) {
      EXPECT_EQ(target, Bin() + "/kolbretd") << "descriptor " << fd;
    }
  }
  // The daemon must be able to die of an interrupt typed at the terminal.
  for (const std::string& line : lines(Recorded("sigs"))) {
    unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      EXPECT_EQ(mask & (1ULL << (sig - 1)), 0u) << line << " has signal " << sig;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, RunTmpdirTest,
    ::testing::Values(TmpdirCase{"Tmpdir", "TMPDIR=@", "@"},
                      TmpdirCase{"TmpdirSlash", "TMPDIR=@/", "@"},
                      TmpdirCase{"TmpdirEmpty", "TMPDIR=", "/tmp"},
                      // The daemon reads the later entry, so must the tool.
                      TmpdirCase{"TmpdirTwice", "TMPDIR=/nonexistent\nTMPDIR=@", "@"},
                      TmpdirCase{"TmpdirUnset", "", "/tmp"}),
    [](const ::testing::TestParamInfo<TmpdirCase>& info) { return info.param.Name; });

struct RelayCase {
  const char* Name;
  std::string Body;
  std::string Output;  // what the daemon's output must come out as
  // The tool's writes after "Starting kolbret" when they are certain; empty: not checked.
  std::vector<size_t> Writes;
  bool SlowNonBlockingOutput = false;
};

// Every byte value, zero included, over and over.
std::string burst() {
  std::string burst(3000, '\0');
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 % 256);
  return burst;
}

// Far more than the tool's standard output holds, numbered so that a lost, doubled or reordered
// piece shows.
std::string log() {
  std::string log;
  for (int i = 0; i < 40000; ++i) log += "line " + std::to_string(i) + " of the daemon's log\n";
  return log;
}

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.Name; }

// Where two texts too long to print whole part.
std::string divergence(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         "; they differ from byte " + std::to_string(at) + ": got \"" + got.substr(at, 40) +
         "\", want \"" + want.substr(at, 40) + "\"";
}

class RelayTest : public RunTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayTest, PassesTheOutputOnUnchanged) {
  const RelayCase& c = GetParam();
  WriteFile(Rec() + "/burst", burst());
  if (c.SlowNonBlockingOutput) WriteFile(Rec() + "/log", log());
  InstallDaemon(c.Body);
  RunOptions opts = Opts();
  opts.SlowNonBlockingStdout = c.SlowNonBlockingOutput;
  RunningProgram tool(ZaftoBin(), {"run", "proj"}, opts);
  RunResult o = tool.Finish();
  ASSERT_FALSE(o.Records.empty());
  EXPECT_EQ(o.Records[0], kStarting);
  std::string want = kStarting + c.Output;
  if (want.size() <= 4096) {
    EXPECT_EQ(o.Out, want);
  } else {
    EXPECT_TRUE(o.Out == want) << divergence(o.Out, want);
  }
  for (const std::string& r : o.Records) EXPECT_LE(r.size(), 1024u);
  if (!c.Writes.empty()) {
    std::vector<size_t> sizes;
    for (size_t i = 1; i < o.Records.size(); ++i) sizes.push_back(o.Records[i].size());
    EXPECT_EQ(sizes, c.Writes);
  }
  EXPECT_EQ(o.Err, "");
  EXPECT_EQ(o.ExitCode, 0);
  EXPECT_TRUE(entries(Tmp()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, RelayTest,
    ::testing::Values(
        RelayCase{"OneLine", "echo 'Child (42) Started'", "Child (42) Started\n", {19}},
        RelayCase{"Nothing", ":", "", {}},
        // One write of 3000 bytes lies whole in the pipe before the tool reads it.
        RelayCase{"Burst", "cat \"$rec/burst\"", burst(), {1024, 1024, 952}},
        RelayCase{"AlternatingStreams",
                  "echo out1; echo err1 >&2; echo out2; echo err2 >&2",
                  "out1\nerr1\nout2\nerr2\n",
                  {}},
        RelayCase{"FailureStatusIgnored", "echo giving up; exit 3", "giving up\n", {}},
        // The stream ends when the last holder of the pipe closes it, not when the daemon ends.
        RelayCase{
            "OutputOfLeftoverChild", "(sleep 0.3; echo late) & echo early", "early\nlate\n", {}},
        RelayCase{"NonBlockingOutputReadSlowly", "cat \"$rec/log\"", log(), {}, true}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.Name; });

TEST_F(RunTest, RelaysWhileTheDaemonRuns) {
  InstallDaemon(
      "echo first\n"
      "while [ ! -e \"$rec/go\" ]; do sleep 0.01; done\n"
      "echo second");
  RunningProgram tool(ZaftoBin(), {"run", "proj"}, Opts());
  ASSERT_TRUE(tool.WaitFor("first\n"));
  WriteFile(Rec() + "/go", "");
  RunResult o = tool.Finish();
  EXPECT_EQ(o.Out, std::string(kStarting) + "first\nsecond\n");
  EXPECT_EQ(o.ExitCode, 0);
}

struct InterruptCase {
  const char* Name;
  int Sig;
  bool WholeGroup;  // as from the terminal, which signals the whole foreground job
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.Name; }

class InterruptTest : public RunTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, RemovesTheFileAndEndsByTheSignal) {
  const InterruptCase& c = GetParam();
  InstallDaemon(
      "echo ready\n"
      "while [ ! -e \"$rec/go\" ]; do sleep 0.01; done");
  RunningProgram tool(ZaftoBin(), {"run", "proj"}, Opts());
  ASSERT_TRUE(tool.WaitFor("ready\n"));
  ASSERT_EQ(entries(Tmp()).size(), 1u);
  tool.Signal(c.Sig, c.WholeGroup);
  RunResult o = tool.Finish();
  WriteFile(Rec() + "/go", "");  // lets a daemon that was not signalled end
  EXPECT_EQ(o.Signal, c.Sig);
  EXPECT_EQ(o.Out, std::string(kStarting) + "ready\n");
  EXPECT_TRUE(entries(Tmp()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, InterruptTest,
    ::testing::Values(
        InterruptCase{"TerminalInterrupt", SIGINT, true}, InterruptCase{"Interrupt", SIGINT, false},
        InterruptCase{"Terminate", SIGTERM, false}, InterruptCase{"HangUp", SIGHUP, true},
        // The terminal's ^\ (quit) and the other signals whose default action ends a process.
        InterruptCase{"TerminalQuit", SIGQUIT, true}, InterruptCase{"User1", SIGUSR1, false},
        InterruptCase{"User2", SIGUSR2, false}, InterruptCase{"Alarm", SIGALRM, false},
        InterruptCase{"CpuLimit", SIGXCPU, false}, InterruptCase{"Profiling", SIGPROF, false},
        InterruptCase{"Power", SIGPWR, false}, InterruptCase{"FirstRealTime", SIGRTMIN, false},
        InterruptCase{"LastRealTime", SIGRTMAX, false}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.Name; });

// A reader that goes away ends the tool as it ends any program writing into a pipe, but the
// configuration does not stay behind.
TEST_F(RunTest, ClosedOutputRemovesTheFileAndEndsByBrokenPipe) {
  InstallDaemon(
      "echo ready\n"
      "while [ ! -e \"$rec/go\" ]; do sleep 0.01; done\n"
      "echo more\n"
      "echo more");
  RunOptions opts = Opts();
  opts.Stdout = ChildOutput::kPipe;
  RunningProgram tool(ZaftoBin(), {"run", "proj"}, opts);
  ASSERT_TRUE(tool.WaitFor("ready\n"));
  ASSERT_EQ(entries(Tmp()).size(), 1u);
  tool.CloseOutput();
  WriteFile(Rec() + "/go", "");
  RunResult o = tool.Finish();
  EXPECT_EQ(o.Signal, SIGPIPE) << "exit status " << o.ExitCode;
  EXPECT_TRUE(entries(Tmp()).empty());
}

// Under nohup the hang-up reaches the tool and the daemon alike; both keep ignoring it.
TEST_F(RunTest, SignalIgnoredAtStartStaysIgnored) {
  InstallDaemon(
      "echo ready\n"
      "while [ ! -e \"$rec/go\" ]; do sleep 0.01; done\n"
      "echo done");
  RunOptions opts = Opts();
  opts.IgnoredSignal = SIGHUP;
  RunningProgram tool(ZaftoBin(), {"run", "proj"}, opts);
  ASSERT_TRUE(tool.WaitFor("ready\n"));
  tool.Signal(SIGHUP, true);
  WriteFile(Rec() + "/go", "");
  RunResult o = tool.Finish();
  EXPECT_EQ(o.Signal, 0);
  EXPECT_EQ(o.ExitCode, 0);
  EXPECT_EQ(o.Out, std::string(kStarting) + "ready\ndone\n");
  EXPECT_TRUE(entries(Tmp()).empty());
}

struct RunFailureCase {
  const char* Name;
  std::string DirArg;
  bool DaemonOnPath;
  std::string Tmpdir;  // below the root
  std::string Out;     // "@" stands for the root
};

void PrintTo(const RunFailureCase& c, std::ostream* os) { *os << c.Name; }

class RunFailureTest : public RunTest, public ::testing::WithParamInterface<RunFailureCase> {};

// Whatever fails, the daemon does not run and no configuration is left behind.
TEST_P(RunFailureTest, ReportsAndLeavesNoFile) {
  const RunFailureCase& c = GetParam();
  MakeDirs(root_ + "/a\"b/target");
  WriteFile(root_ + "/a\"b/target/target.tar", "archive");
  if (c.DaemonOnPath) InstallDaemon("echo must not run");
  RunningProgram tool(ZaftoBin(), {"run", c.DirArg}, Opts(Env("TMPDIR=" + root_ + "/" + c.Tmpdir)));
  RunResult o = tool.Finish();
  std::string out = c.Out;
  for (size_t at; (at = out.find('@')) != std::string::npos;) out.replace(at, 1, root_);
  EXPECT_EQ(o.Out, out);
  EXPECT_EQ(o.Err, "");
  EXPECT_EQ(o.ExitCode, 2);
  EXPECT_FALSE(Exists(Rec() + "/args"));
  EXPECT_TRUE(entries(Tmp()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, RunFailureTest,
    ::testing::Values(
        RunFailureCase{"NoDaemonOnPath", "proj", false, "tmp",
                       "Starting kolbret\nError running kolbretd: exec \"kolbretd\": executable "
                       "file not found in PATH\n"},
        RunFailureCase{"InvalidDirectory", "nothere", true, "tmp", kInvalid},
        RunFailureCase{"ArchiveItself", "proj/target/target.tar", true, "tmp", kInvalid},
        RunFailureCase{"QuoteInDirectory", "a\"b", true, "tmp",
                       "Error generating tqm application directory \"@/a\\\"b/target\" cannot be "
                       "named in the configuration: it holds a double quote, a backslash or a "
                       "control character\n"},
        RunFailureCase{"MissingTmpdir", "proj", true, "missing",
                       "Error generating tqm open @/missing/: no such file or directory\n"}),
    [](const ::testing::TestParamInfo<RunFailureCase>& info) { return info.param.Name; });

// A configuration that did not reach the file whole never reaches the daemon.
TEST_F(RunTest, FullTemporaryFileSystemStopsBeforeTheDaemon) {
  if (std::string why = MountNamespaceUnavailable(Tmp()); !why.empty()) GTEST_SKIP() << why;
  InstallDaemon("echo must not run");
  // The empty file still gets its place; its first write finds no room. What is left there is
  // listed on standard error before the mount goes away.
  RunResult o = testing::Run(kUnshare,
                             InMountNamespace(Tmp(), 4096,
                                              "head -c 4096 /dev/zero > \"$0/fill\"\n"
                                              "\"$Z\" run proj; s=$?\n"
                                              "ls -A \"$0\" >&2; exit $s"),
                             {.Env = {"PATH=" + Bin() + ":/usr/bin:/bin", "KOLBRETD_REC=" + Rec(),
                                      "LC_ALL=C", "TMPDIR=" + Tmp(), "Z=" + ZaftoBin()},
                              .Cwd = root_});
  const std::string head = "Error generating tqm write " + Tmp() + "/";
  const std::string tail = ": no space left on device\n";
  EXPECT_TRUE(o.Out.starts_with(head) && o.Out.ends_with(tail) &&
              o.Out.size() == head.size() + 16 + tail.size())
      << o.Out;
  EXPECT_EQ(o.Err, "fill\n");
  EXPECT_EQ(o.ExitCode, 2);
  EXPECT_FALSE(Exists(Rec() + "/args"));
}

struct ClosedOutputCase {
  const char* Name;
  std::string DirArg;
  const char* Daemon;  // stand-in body; nullptr: none on the path
  std::string Tmpdir;  // below the root
  int ExitCode;        // -1: ended by SIGPIPE
};

void PrintTo(const ClosedOutputCase& c, std::ostream* os) { *os << c.Name; }

class RunClosedOutputTest : public RunTest,
                            public ::testing::WithParamInterface<ClosedOutputCase> {};

// Nobody reads the tool's output from the start. Its own lines fail quietly, as every command's
// do, and the status stays the command's; only relaying a daemon's output ends it by SIGPIPE.
TEST_P(RunClosedOutputTest, EndsAsWithAReader) {
  const ClosedOutputCase& c = GetParam();
  if (c.Daemon != nullptr) InstallDaemon(c.Daemon);
  RunOptions opts = Opts(Env("TMPDIR=" + root_ + "/" + c.Tmpdir));
  opts.Stdout = ChildOutput::kClosedPipe;
  RunningProgram tool(ZaftoBin(), {"run", c.DirArg}, opts);
  RunResult o = tool.Finish();
  if (c.ExitCode < 0) {
    EXPECT_EQ(o.Signal, SIGPIPE) << "exit status " << o.ExitCode;
  } else {
    EXPECT_EQ(o.Signal, 0);
    EXPECT_EQ(o.ExitCode, c.ExitCode);
  }
  EXPECT_EQ(o.Err, "");
  EXPECT_TRUE(entries(Tmp()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, RunClosedOutputTest,
    ::testing::Values(ClosedOutputCase{"InvalidDirectory", "nothere", "echo must not run", "tmp",
                                       2},
                      ClosedOutputCase{"MissingTmpdir", "proj", "echo must not run", "missing", 2},
                      ClosedOutputCase{"NoDaemonOnPath", "proj", nullptr, "tmp", 2},
                      // "Starting kolbret" met the closed pipe, but the daemon had nothing to
                      // pass on.
                      ClosedOutputCase{"SilentDaemon", "proj", ":", "tmp", 0},
                      ClosedOutputCase{"DaemonThatWrites", "proj", "echo hello", "tmp", -1}),
    [](const ::testing::TestParamInfo<ClosedOutputCase>& info) { return info.param.Name; });

TEST_F(RunTest, PipeFailureIsReportedAndTheFileRemoved) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime needs descriptors of its own and cannot start within this limit.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  InstallDaemon("echo must not run");
  RunOptions opts = Opts();
  // Standard streams plus one: the configuration fits, the daemon's pipe does not.
  opts.MaxFiles = 4;
  RunningProgram tool(ZaftoBin(), {"run", "proj"}, opts);
  RunResult o = tool.Finish();
  EXPECT_EQ(o.Out,
            std::string(kStarting) + "\nError running kolbretd: pipe: too many open files\n");
  EXPECT_EQ(o.ExitCode, 2);
  EXPECT_FALSE(Exists(Rec() + "/args"));
  EXPECT_TRUE(entries(Tmp()).empty());
}

}  // namespace
}  // namespace zafto::testing
