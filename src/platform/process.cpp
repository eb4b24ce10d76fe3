#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "platform/fs.h"

extern char** environ;

namespace zafto::process {

namespace {

constexpr char kNullDevice[] = "/dev/null";

// The name of an environment entry; none for an entry without "=", which execve lets through but
// which is no variable: it must neither count as a value nor take the place of one.
std::optional<std::string_view> envName(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  return entry.substr(0, eq);
}

// A regular file that exec would let this process run: its effective ids decide, as they do
// for exec itself, so a file with execute bits for others only is passed over like a shell would.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return !fs::Stat(path, &st) && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error lookPath(const std::string& name, std::string* path) {
  if (name.find('/') != std::string::npos) {
    *path = name;
    return Error();
  }
  std::string_view dirs = Getenv("PATH").value_or("");
  // An unset or empty PATH names no directory at all. Within a non-empty one, an empty element
  // means "." and is searched like any relative element, but what it finds is not run: the
  // working directory may be a project someone else wrote, and a stray ":" is easily made.
  if (!dirs.empty() && !name.empty()) {
    size_t pos = 0;
    for (;;) {
      size_t colon = dirs.find(':', pos);
      std::string_view dir =
          dirs.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
      bool relative = !dir.starts_with('/');
      std::string candidate = dir.empty() ? "." : std::string(dir);
      candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) {
        if (relative) {
          return Error("exec \"" + name +
                       "\": cannot run executable found relative to current directory");
        }
        *path = std::move(candidate);
        return Error();
      }
      if (colon == std::string_view::npos) {
        break;
      }
      pos = colon + 1;
    }
  }
  return Error("exec \"" + name + "\": executable file not found in PATH");
}

// The tool's environment with extra appended, each name kept once, with its last value and at
// the place of that last entry: a program that reads the first of two entries (getenv does) must
// not see a value the tool meant to replace. Entries without "=" are left out.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string_view> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    entries.emplace_back(*e);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> env;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::optional<std::string_view> name = envName(*it);
    if (name && seen.insert(*name).second) {
      env.emplace_back(*it);
    }
  }
  std::reverse(env.begin(), env.end());
  return env;
}

std::vector<char*> pointerArray(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string& s : strings) {
    ptrs.push_back(s.data());
  }
  ptrs.push_back(nullptr);
  return ptrs;
}

enum class Stderr { kNull, kPipe };

class FileActions {
 public:
  FileActions() { initErr_ = posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (initErr_ == 0) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int Setup(int writeFd, Stderr errMode) {
    if (initErr_ != 0) {
      return initErr_;
    }
    // The pipe goes to 1 and 2 before 0 is replaced, so the order is right even when the tool
    // itself had a standard stream closed and the pipe landed on 0, 1 or 2.
    if (int e = posix_spawn_file_actions_adddup2(&actions_, writeFd, 1)) {
      return e;
    }
    if (errMode == Stderr::kPipe) {
      if (int e = posix_spawn_file_actions_adddup2(&actions_, writeFd, 2)) {
        return e;
      }
    } else {
      if (int e = posix_spawn_file_actions_addopen(&actions_, 2, kNullDevice, O_WRONLY, 0)) {
        return e;
      }
    }
    if (int e = posix_spawn_file_actions_addopen(&actions_, 0, kNullDevice, O_RDONLY, 0)) {
      return e;
    }
    // Descriptors the tool inherited without close-on-exec must not reach the child either.
    return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int initErr_ = 0;
};

class SpawnAttr {
 public:
  SpawnAttr() { initErr_ = posix_spawnattr_init(&attr_); }
  ~SpawnAttr() {
    if (initErr_ == 0) {
      posix_spawnattr_destroy(&attr_);
    }
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  // A signal the tool blocks for a moment must not stay blocked in the child. Caught signals
  // return to their default action by themselves on exec; ignored ones stay ignored, as a user who
  // started the tool under nohup expects of the programs it starts.
  int Setup() {
    if (initErr_ != 0) {
      return initErr_;
    }
    sigset_t none;
    sigemptyset(&none);
    if (int e = posix_spawnattr_setsigmask(&attr_, &none)) {
      return e;
    }
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int initErr_ = 0;
};

void closeFd(int fd) {
  if (fd >= 0) {
    ::close(fd);
  }
}

// Starts cmd with its standard output (and, for kPipe, its standard error) on a new pipe whose
// read end is returned in *read_fd; the tool keeps no copy of the write end.
Error spawn(const Command& cmd, Stderr errMode, pid_t* pid, int* readFd) {
  std::string path;
  if (Error err = lookPath(cmd.Program, &path)) {
    return err;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return SysError("pipe", errno);
  }

  std::vector<std::string> argvStrings;
  argvStrings.reserve(cmd.Args.size() + 1);
  argvStrings.push_back(cmd.Program);
  argvStrings.insert(argvStrings.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv = pointerArray(argvStrings);

  std::vector<std::string> envStrings = childEnv(cmd.ExtraEnv);
  std::vector<char*> envp = pointerArray(envStrings);

  FileActions actions;
  SpawnAttr attr;
  int rc = actions.Setup(fds[1], errMode);
  if (rc == 0) {
    rc = attr.Setup();
  }
  if (rc == 0) {
    rc = posix_spawn(pid, path.c_str(), actions.Get(), attr.Get(), argv.data(), envp.data());
  }
  closeFd(fds[1]);
  if (rc != 0) {
    closeFd(fds[0]);
    return SysError("exec", path, rc);
  }
  *readFd = fds[0];
  return Error();
}

Error endError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) {
      return Error();
    }
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    return Error("signal: " + SignalName(WTERMSIG(status)));
  }
  return Error("exit status " + std::to_string(status));
}

// Waits for pid; with WNOHANG, *reaped tells whether it had ended.
Error reap(pid_t pid, int flags, bool* reaped, Error* end) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return SysError("wait", errno);
  }
  *reaped = got == pid;
  if (*reaped) {
    *end = endError(status);
  }
  return Error();
}

Error waitPid(pid_t pid) {
  bool reaped = false;
  Error end;
  if (Error err = reap(pid, 0, &reaped, &end)) {
    return err;
  }
  return end;
}

// How long the collection sleeps between looks at the child when the kernel offers no descriptor
// that tells of its end.
constexpr int kExitPollMillis = 50;

// Takes without waiting what the pipe holds now; what a process left behind writes later is not
// the child's.
Error drain(int fd, std::string* out) {
  int held = 0;
  if (::ioctl(fd, FIONREAD, &held) != 0 || held <= 0) {
    return Error();
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return SysError("fcntl", errno);
  }
  size_t start = out->size();
  out->resize(start + static_cast<size_t>(held));
  size_t got = 0;
  Error err;
  while (got < static_cast<size_t>(held)) {
    size_t n = 0;
    err = fs::ReadFd(fd, {}, out->data() + start + got, static_cast<size_t>(held) - got, &n);
    if (err || n == 0) {
      break;
    }
    got += n;
  }
  out->resize(start + got);
  // The pipe was empty after all: not an error, only nothing more to take.
  return err && err.SysErrno() == EAGAIN ? Error() : err;
}

// Collects the child's output while it runs, and stops at its end: its exit, not the end of the
// pipe, which a process it left running may hold open for as long as that process lives. Once the
// child is reaped, what it wrote is all in the pipe, since a write to a pipe completes before the
// writer goes on.
Error runCollecting(const Command& cmd, Stderr errMode, std::string* out) {
  out->clear();
  pid_t pid = -1;
  int fd = -1;
  if (Error err = spawn(cmd, errMode, &pid, &fd)) {
    return err;
  }
  // Readable when the child has ended. The pid stays the child's until it is reaped here. Called
  // directly: the C library's wrapper is younger than the call.
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Error readErr;
  Error end;
  bool reaped = false;
  char buf[65536];
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {pidFd, POLLIN, 0}};
    int ready = ::poll(fds, pidFd >= 0 ? 2 : 1, pidFd >= 0 ? -1 : kExitPollMillis);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      readErr = SysError("poll", errno);
      break;
    }
    if (fds[0].revents != 0) {
      size_t n = 0;
      readErr = fs::ReadFd(fd, {}, buf, sizeof buf, &n);
      if (readErr || n == 0) {
        break;
      }
      out->append(buf, n);
    }
    if (pidFd < 0 || fds[1].revents != 0) {
      if (Error err = reap(pid, WNOHANG, &reaped, &end)) {
        readErr = err;
        break;
      }
      if (reaped) {
        readErr = drain(fd, out);
        break;
      }
    }
  }
  if (pidFd >= 0) {
    ::close(pidFd);
  }
  ::close(fd);
  if (!reaped) {
    end = waitPid(pid);
  }
  return readErr ? readErr : end;
}

}  // namespace

Error Output(const Command& cmd, std::string* out) {
  return runCollecting(cmd, Stderr::kNull, out);
}

Error CombinedOutput(const Command& cmd, std::string* out) {
  return runCollecting(cmd, Stderr::kPipe, out);
}

Child::~Child() { closeFd(readFd_); }

Error Child::Start(const Command& cmd) { return spawn(cmd, Stderr::kPipe, &pid_, &readFd_); }

Error Child::Wait() {
  if (pid_ < 0) {
    return Error("wait: no child started");
  }
  Error err = waitPid(pid_);
  pid_ = -1;
  return err;
}

std::optional<std::string_view> Getenv(std::string_view name) {
  std::optional<std::string_view> value;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (envName(entry) == name) {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

std::string SignalName(int sig) {
  const char* descr = sigdescr_np(sig);
  std::string name = descr != nullptr ? descr : "signal " + std::to_string(sig);
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace zafto::process
