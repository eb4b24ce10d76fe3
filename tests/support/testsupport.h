#pragma once

#include <sys/types.h>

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

struct RunOptions {
  // The child's whole environment. Empty means {"PATH=/usr/bin:/bin", "LC_ALL=C"}.
  std::vector<std::string> env;
  std::string cwd;         // empty: the test's working directory
  std::string argv0;       // empty: the program path
  std::string stdin_data;  // fed to standard input, which is then closed
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
};

// Runs program with args (argv[1..]), collecting stdout and stderr separately.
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
