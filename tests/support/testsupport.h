#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zafto::testing {

// A fresh directory under $TMPDIR (or /tmp) for one test. It is removed afterwards unless the
// test failed, so the evidence stays; its path is then printed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Where a child's standard output goes.
enum class ChildOutput {
  kPipe,        // a pipe the test reads
  kRecords,     // a packet socket: each write of the child arrives as one record
  kClosedPipe,  // a pipe whose reader is gone before the child starts
};

struct RunOptions {
  // The child's whole environment. Empty means {"PATH=/usr/bin:/bin", "LC_ALL=C"}.
  std::vector<std::string> Env;
  std::string Cwd;        // empty: the test's working directory
  std::string Argv0;      // empty: the program path
  std::string StdinData;  // fed to standard input, which is then closed

  // Standard input stays open after stdin_data until the child is done with.
  bool KeepStdinOpen = false;
  ChildOutput Stdout = ChildOutput::kPipe;
  bool StderrOnStdout = false;  // standard error is standard output's descriptor
  // Standard output non-blocking, as another program sharing it may leave it, and read slowly,
  // so that the child finds it full again and again.
  bool SlowNonBlockingStdout = false;
  bool OwnProcessGroup = false;  // as a shell's foreground job; killed as a group at the end
  int IgnoredSignal = 0;         // ignored when the child starts, as under nohup
  rlim_t MaxFiles = 0;           // a descriptor limit for the child, 0 for none
  // Above 2: the child gets /dev/zero open at this descriptor and nothing besides it and the
  // standard streams, whatever the test runner left open.
  int StrayFd = 0;
  // How long reading and waiting may take before the test fails and the child is killed; zero:
  // as long as it takes.
  std::chrono::milliseconds Patience{0};
};

struct RunResult {
  std::string Out;
  std::string Err;
  int ExitCode = -1;  // -1 when ended by a signal
  int Signal = 0;     // the signal that ended it, else 0
  // Standard output as each read returned it: with ChildOutput::kRecords, one write a record.
  std::vector<std::string> Records;
};

// A child program watched while it runs: it starts with the standard signal actions (but for
// IgnoredSignal), its standard output and error on separate descriptors the test reads.
class RunningProgram {
 public:
  // Runs program with args (argv[1..]).
  RunningProgram(const std::string& program, const std::vector<std::string>& args,
                 const RunOptions& options);
  // Kills a child that still runs (or its group, with OwnProcessGroup) and reaps it.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads on until standard output so far ends with text; false when it ends first or patience
  // runs out.
  bool WaitFor(const std::string& text);
  // The reader of standard output goes away, as when the pipe to `head` closes.
  void CloseOutput();
  // Sends sig to the child, or to its whole process group.
  void Signal(int sig, bool wholeGroup);
  // Reads both streams to their end and waits for the child.
  RunResult Finish();

 private:
  // Reads what is there; false when both streams have ended or patience ran out.
  bool Pump(std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point Deadline() const;

  RunOptions options_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  RunResult result_;
};

// Runs program with args (argv[1..]) to its end, collecting stdout and stderr separately.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});
// Runs the built tool ($ZAFTO_BIN).
RunResult RunZafto(const std::vector<std::string>& args, const RunOptions& options = {});

// The built tool, the source tree and the build tree; each may be overridden by the environment
// variable of the same name (ZAFTO_BIN, ZAFTO_SOURCE_DIR, ZAFTO_BINARY_DIR).
std::string ZaftoBin();
std::string SourceDir();
std::string BinaryDir();

// Writes data to a pipe leading into a child; a child that has already ended (and so closed its
// end) makes the write fail quietly instead of ending the test with SIGPIPE. Returns the bytes
// written.
size_t WriteToChild(int fd, std::string_view data);

// Fixture helpers; they fail the current test (ADD_FAILURE) when the file system refuses.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Writes an executable script (mode 0755).
void WriteScript(const std::string& path, const std::string& content);
void MakeDirs(const std::string& path);

// The path with every link resolved; where it cannot be resolved the test fails and the path
// comes back as given.
std::string RealPath(const std::string& path);
// The working directory; empty (and the test failed) where it cannot be read.
std::string Getwd();
// This process's own environment, for a child that must find the machine's own tool-chains.
std::vector<std::string> OwnEnvironment();
// The permission and special bits of path itself (a link is not followed).
mode_t ModeOf(const std::string& path);
// Sets the access and modification times of path itself to sec.nsec.
void SetTime(const std::string& path, time_t sec, long nsec);
// Every entry below root: files with their content, directories with "/" appended and no content.
std::map<std::string, std::string> DiskTree(const std::string& root);

// Sets the file mode creation mask for one scope and puts the old one back.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

}  // namespace zafto::testing
