#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/output.h"
#include "platform/process.h"
#include "zafto/commands.h"

namespace zafto {

namespace {

constexpr size_t kRelayChunkSize = 1024;

// The signals whose default action ends the process and that a handler may catch, SIGPIPE among
// them: a reader of the tool's output that goes away ends the tool on its next relayed write.
// Left out: the signals that report a fault of the tool itself (SEGV, BUS, ILL, FPE, TRAP, SYS),
// where nothing the handler would use can be trusted, and SIGXFSZ, which the tool keeps blocked
// so that a write past the file-size limit fails and is reported by the step that made it.
std::vector<int> cleanupSignals() {
  std::vector<int> sigs = {SIGHUP,  SIGINT,    SIGQUIT, SIGABRT, SIGUSR1,
                           SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
  return sigs;
}

// The path the signal handler removes; null once there is nothing left to remove.
std::atomic<const char*> pendingRemoval{nullptr};

// Only async-signal-safe calls: remove the file, then let the signal end the process with its
// default action, so that whoever waits for the tool sees the status it would have seen. The
// other cleanup signals are held back meanwhile, so that none cuts this short.
extern "C" void removeAndDie(int sig) {
  if (const char* path = pendingRemoval.load()) ::unlink(path);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

// Owns the temporary configuration: removes it when run returns or fails, and when a signal whose
// default action ends the process (an interrupt, a quit, a termination request, a hang-up...)
// ends the tool while the daemon runs. The daemon sits in the tool's process group, so a ^C at the
// terminal reaches both, and it starts with the default actions, so it ends by such a signal as it
// would without the tool. A signal that the tool was started with ignored (nohup) stays ignored
// by the tool.
class TempConfig {
 public:
  explicit TempConfig(std::string path) : path_(std::move(path)) {
    pendingRemoval.store(path_.c_str());
    ::sigemptyset(&signals_);
    std::vector<int> sigs = cleanupSignals();
    for (int sig : sigs) ::sigaddset(&signals_, sig);
    struct sigaction action = {};
    action.sa_handler = removeAndDie;
    action.sa_mask = signals_;
    action.sa_flags = SA_RESTART;
    for (int sig : sigs) {
      Saved saved = {sig, {}};
      ::sigaction(sig, nullptr, &saved.Previous);
      if (saved.Previous.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &action, nullptr);
      installed_.push_back(saved);
    }
  }
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;
  ~TempConfig() { Remove(); }

  const std::string& Path() const { return path_; }

  // Removes the file once. The signals are held back meanwhile and then meet the actions the tool
  // had before, so one that arrives now still ends it the same way.
  void Remove() {
    if (removed_) return;
    removed_ = true;
    sigset_t saved;
    ::sigprocmask(SIG_BLOCK, &signals_, &saved);
    ::unlink(path_.c_str());
    pendingRemoval.store(nullptr);
    for (const Saved& s : installed_) ::sigaction(s.Sig, &s.Previous, nullptr);
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  }

 private:
  struct Saved {
    int Sig;
    struct sigaction Previous;
  };
  std::string path_;
  bool removed_ = false;
  sigset_t signals_;
  std::vector<Saved> installed_;
};

// SIGPIPE with its action for as long as the relay lasts, and blocked again afterwards. Until the
// daemon runs, the tool's lines meet a reader that went away as every command's do: the write
// fails, is ignored, and the status stays the command's. The relay, though, lasts as long as the
// daemon does: once the reader of our output is gone, the signal has to end the tool rather than
// let it pass the log on into nothing.
class RelayPipeSignal {
 public:
  RelayPipeSignal() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    // One left pending by "Starting kolbret" would end the tool before the daemon said anything;
    // the first relayed write raises its own if the reader is still gone.
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    ::sigprocmask(SIG_UNBLOCK, &pipe_, nullptr);
  }
  RelayPipeSignal(const RelayPipeSignal&) = delete;
  RelayPipeSignal& operator=(const RelayPipeSignal&) = delete;
  ~RelayPipeSignal() { ::sigprocmask(SIG_BLOCK, &pipe_, nullptr); }

 private:
  sigset_t pipe_;
};

// Starts the daemon on the configuration and passes its combined output on until the stream
// ends. Each read's bytes are written at once, so the log shows up as the daemon produces it.
Error relayDaemon(const std::string& configPath) {
  process::Command cmd;
  cmd.Program = "kolbretd";
  cmd.Args = {"-F", "-a", "\":8080\"", "-p", "thread_pool_stack=1M", "-f", configPath};
  process::Child daemon;
  if (Error err = daemon.Start(cmd)) return err;
  RelayPipeSignal relaying;
  char buf[kRelayChunkSize];
  for (;;) {
    size_t n = 0;
    if (fs::ReadFd(daemon.OutputFd(), {}, buf, sizeof buf, &n) || n == 0) break;
    // A write that failed for good has nothing more to deliver, but the daemon's stream is still
    // read to its end.
    WriteStdout(std::string_view(buf, n));
  }
  return Error();
}

}  // namespace

Error runQuorixApp(const std::string& appDir) {
  fs::File file;
  if (Error err = fs::CreateTemp(fs::TempDir(), "", &file)) {
    WriteStdout("Error generating tqm " + err.Message() + "\n");
    Exit(2);
  }
  TempConfig config(file.Name());
  // Created owner-only; the daemon may run as another user and must be able to read it.
  (void)file.Chmod(0644);
  (void)file.Close();

  if (Error err = writeTqm(config.Path(), appDir)) {
    config.Remove();
    WriteStdout(err.Message() + "\n");
    Exit(2);
  }
  WriteStdout("Starting kolbret");
  return relayDaemon(config.Path());
}

}  // namespace zafto
