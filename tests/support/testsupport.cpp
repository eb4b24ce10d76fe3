/*
 * Runs programs as child processes for tests and gathers their output, with small helpers for
 * files, paths, times and the umask. RunningProgram makes pipes, or a seqpacket socket pair for
 * stdout, forks, sets up the child and execs it, then writes StdinData. Pump moves whatever is
 * ready on stdout and stderr into result_, WaitFor pumps until stdout ends with a given text, and
 * Finish drains both streams and reaps the child within Patience. The destructor kills the child
 * when needed and reaps it if Finish did not. Failures are recorded through gtest and the helpers
 * return a fallback, so tests carry on.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zafto::testing {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return (v != nullptr && *v != '\0') ? v : fallback;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = envOr("TMPDIR", "/tmp") + "/zafto-test-XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable NUL-terminated copy; on failure
  // path_ keeps the pattern with its X's.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // After a failing test the directory is kept and its path printed so the files can be looked at.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "test files kept in %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // Tests may leave unreadable directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are left out, so chmod, which follows links, is not applied through one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0755);
    }
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

size_t WriteToChild(int fd, std::string_view data) {
  // SIGPIPE is held back for this thread during the write and a pending one is taken away after,
  // so the only trace of a vanished reader is EPIPE.
  sigset_t pipeSet;
  sigset_t saved;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
  size_t written = 0;
  // Stops at the first error other than EINTR or at a zero-byte write and returns the count
  // written so far, so a caller can tell a short write.
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  struct timespec zero = {0, 0};
  // A SIGPIPE raised by the write stays pending while blocked; taking it here with a zero timeout
  // keeps it from arriving when the mask is restored.
  while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return written;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options)
    : options_(options) {
  int out[2], err[2], in[2];
  // With kRecords each child write arrives as its own message, so each read in Pump gives one
  // record.
  int made = options.Stdout == ChildOutput::kRecords
                 ? ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out)
                 : ::pipe2(out, O_CLOEXEC);
  if (made != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "socketpair/pipe: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> env = options.Env;
  // An empty Env gives the child a minimal environment rather than the test's own.
  if (env.empty()) env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  std::vector<std::string> argvS;
  argvS.push_back(options.Argv0.empty() ? program : options.Argv0);
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // argv and envp point into argvS and env, which live until the constructor returns, past execve
  // in the child.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (options.Stdout == ChildOutput::kClosedPipe) {
    // Gone before the child can write anything: the child's copy closes at exec.
    ::close(out[0]);
    out[0] = -1;
  }
  // /dev/zero is opened to sit at StrayFd in the child as an open descriptor the program did not
  // open itself.
  int stray = options.StrayFd > 2 ? ::open("/dev/zero", O_RDONLY | O_CLOEXEC) : -1;

  pid_ = ::fork();
  if (pid_ == 0) {
    // Both parent and child call setpgid, so the group exists whichever of them runs first.
    if (options.OwnProcessGroup) ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(options.StderrOnStdout ? out[1] : err[1], 2);
    if (options.SlowNonBlockingStdout) ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
    // A shell starts its jobs with the default actions, whatever the test runner ignores.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    if (options.IgnoredSignal != 0) ::signal(options.IgnoredSignal, SIG_IGN);
    if (options.MaxFiles != 0) {
      struct rlimit lim = {options.MaxFiles, options.MaxFiles};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Exit status 126 tells a failed chdir apart from a failed exec, which exits with 127.
    if (!options.Cwd.empty() && ::chdir(options.Cwd.c_str()) != 0) _exit(126);
    // Every descriptor above 2 except StrayFd is closed, so the stray one is the only extra
    // descriptor the program starts with.
    if (stray >= 0) {
      ::dup2(stray, options.StrayFd);
      ::close_range(3, options.StrayFd - 1, 0);
      ::close_range(options.StrayFd + 1, ~0U, 0);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    // _exit leaves the test runner's exit handlers and buffers in the forked copy alone.
    _exit(127);
  }
  if (options.OwnProcessGroup) ::setpgid(pid_, pid_);
  if (stray >= 0) ::close(stray);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  out_ = out[0];
  err_ = err[0];
  in_ = in[1];
  // Small inputs only: written before anything is read.
  WriteToChild(in_, options.StdinData);
  // Closing stdin gives the child end of file once it has read StdinData.
  if (!options.KeepStdinOpen) {
    ::close(in_);
    in_ = -1;
  }
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    // The group may hold the child's own children after the child has ended.
    if (options_.OwnProcessGroup) {
      ::kill(-pid_, SIGKILL);
    } else if (!reaped_) {
      ::kill(pid_, SIGKILL);
    }
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, err_, in_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::chrono::steady_clock::time_point RunningProgram::Deadline() const {
  // A zero Patience means no deadline at all.
  if (options_.Patience.count() == 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + options_.Patience;
}

bool RunningProgram::Pump(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0 && err_ < 0) return false;
  int timeout = -1;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // An expired deadline is a test failure and ends pumping.
    if (left.count() <= 0) {
      ADD_FAILURE() << "the program wrote nothing in time";
      return false;
    }
    timeout = static_cast<int>(left.count());
  }
  if (options_.SlowNonBlockingStdout) {
    // A pause of 100000 ns, 0.1 ms, before each poll.
    struct timespec pause = {0, 100000};
    ::nanosleep(&pause, nullptr);
  }
  // poll ignores negative descriptors, so a stream already closed drops out.
  struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  // An interrupted poll returns true so the caller simply pumps again; any other poll error stops
  // pumping.
  if (::poll(fds, 2, timeout) < 0) return errno == EINTR;
  std::vector<char> buf(1 << 18);
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    // One read per ready stream per call, up to 256 KiB; on a pipe a record is whatever that read
    // returned.
    ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
    if (n > 0) {
      std::string piece(buf.data(), static_cast<size_t>(n));
      if (i == 0) {
        result_.Out += piece;
        result_.Records.push_back(std::move(piece));
      } else {
        result_.Err += piece;
      }
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (i == 0 ? out_ : err_) = -1;
    }
  }
  return true;
}

bool RunningProgram::WaitFor(const std::string& text) {
  auto until = Deadline();
  // The collected stdout must end with text, so output arriving after it in the same read makes
  // the wait go on.
  while (!result_.Out.ends_with(text)) {
    // The deadline is taken once, so every Pump in this wait shares it.
    if (out_ < 0 || !Pump(until)) return false;
  }
  return true;
}

void RunningProgram::CloseOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void RunningProgram::Signal(int sig, bool wholeGroup) {
  // ASSERT_GT only returns from this function when there is no child, leaving the test failed.
  ASSERT_GT(pid_, 0);
  ::kill(wholeGroup ? -pid_ : pid_, sig);
}

RunResult RunningProgram::Finish() {
  if (pid_ <= 0) return result_;
  auto until = Deadline();
  // Drains until both streams are closed or the deadline passes.
  while (Pump(until)) {
  }
  int status = 0;
  if (options_.Patience.count() == 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // A child that hangs is a failure of the test, not a test that hangs.
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the program did not end";
        ::kill(options_.OwnProcessGroup ? -pid_ : pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Marked reaped so the destructor does not wait again for the same child.
        reaped_ = true;
        return result_;
      }
      ::usleep(1000);
    }
  }
  reaped_ = true;
  // Only one of ExitCode and Signal is set, depending on how the child ended.
  if (WIFEXITED(status)) {
    result_.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.Signal = WTERMSIG(status);
  }
  return result_;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  // The temporary is destroyed after Finish, which kills whatever still runs in the child's
  // process group.
  return RunningProgram(program, args, options).Finish();
}

// Each path can be overridden by an environment variable; otherwise the path built in at compile
// time is used.
std::string ZaftoBin() { return envOr("ZAFTO_BIN", ZAFTO_BIN_PATH); }
std::string SourceDir() { return envOr("ZAFTO_SOURCE_DIR", ZAFTO_SOURCE_DIR_PATH); }
std::string BinaryDir() { return envOr("ZAFTO_BINARY_DIR", ZAFTO_BINARY_DIR_PATH); }

RunResult RunZafto(const std::vector<std::string>& args, const RunOptions& options) {
  return Run(ZaftoBin(), args, options);
}

// chmod runs after writing because open's mode is reduced by the umask and ignored for a file that
// already exists.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return;
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteScript(const std::string& path, const std::string& content) {
  WriteFile(path, content, 0755);
}

void MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "mkdir -p " << path << ": " << ec.message();
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    ADD_FAILURE() << "realpath " << path << ": " << std::strerror(errno);
    // On failure the path comes back unchanged, so callers still get a usable string.
    return path;
  }
  return buf;
}

std::string Getwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    ADD_FAILURE() << "getcwd: " << std::strerror(errno);
    return "";
  }
  return buf;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  // Copies the test process's own environment, for a child that should inherit it.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  return env;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // lstat reports a link's own mode, and 07777 drops the file type bits.
  return st.st_mode & 07777;
}

void SetTime(const std::string& path, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // Access and modification times get the same value; AT_SYMLINK_NOFOLLOW sets a link's own times.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::map<std::string, std::string> DiskTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Keys are relative to root; directories end in "/" with no content, such as "a/" beside "a/f"
    // holding that file's bytes.
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = ReadFile(e.path().string());
    }
  }
  return out;
}

// umask returns the previous mask, which the destructor puts back; the mask applies to the whole
// process.
UmaskScope::UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(saved_); }

}  // namespace zafto::testing
