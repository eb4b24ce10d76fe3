#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// Child processes, started without a shell. A program name without "/" is looked up in PATH: the
// first regular file there that this process may execute is taken, and refused when it was
// reached through an empty or relative element. A name with "/" is used as a path. Every child
// gets the null device as standard input and no descriptor of the tool but 0, 1 and 2, and sees
// each variable of its environment once.
//
// Failure messages:
//   "exec "NAME": executable file not found in PATH"     name not found on PATH
//   "exec "NAME": cannot run executable found relative to current directory"
//                                                        first found through "", "." or "dir"
//   "exec PATH: REASON"                                  the program could not be executed
//   "exit status N"                                      ended with a non-zero status
//   "signal: NAME"                                       ended by a signal ("signal: killed")
namespace zafto::process {

struct Command {
  std::string Program;
  std::vector<std::string> Args;  // without the program name; argv[0] is program
  // Appended to the tool's environment; of two entries for one name, here or in the tool's own
  // environment, the later wins.
  std::vector<std::string> ExtraEnv;
};

// Runs cmd to its end and collects its standard output; its standard error goes to the null device.
// The end is the child's exit: what it wrote is all collected, and a process it left running with
// the pipe open does not hold the caller up.
Error Output(const Command& cmd, std::string* out);
// As Output, with standard output and standard error collected through one pipe, in the order
// the child wrote them.
Error CombinedOutput(const Command& cmd, std::string* out);

// A running child whose standard output and standard error share one pipe that the tool reads.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts cmd. The tool's copy of the pipe's write end is closed before this returns, so reading
  // OutputFd() ends when the child (and anything it left running) closes its side.
  Error Start(const Command& cmd);
  int OutputFd() const { return readFd_; }
  pid_t Pid() const { return pid_; }
  // Waits for the child to end; no error for status 0, else "exit status N" or "signal: NAME".
  Error Wait();

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
};

// The value of name in the tool's environment, as its children get it: of two entries the later;
// an entry without "=" is no value. None when the name is not set.
std::optional<std::string_view> Getenv(std::string_view name);

// The lower-case description of a signal, as used after "signal: " ("killed", "interrupt").
std::string SignalName(int sig);

}  // namespace zafto::process
