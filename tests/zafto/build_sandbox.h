#pragma once

// A project directory with stand-in tool programs that record how the tool started them.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zafto::testing {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class BuildSandbox {
 public:
  BuildSandbox() {
    MakeDirs(bin_);
    MakeDirs(logs_);
    MakeDirs(project_);
  }
  const std::string& Bin() const { return bin_; }
  const std::string& Project() const { return project_; }
  const std::string& Logs() const { return logs_; }
  std::string InProject(const std::string& rel) const { return project_ + "/" + rel; }
  std::string Root() const { return tmp_.Path(); }

  // A stand-in program at path: it records its arguments (.args), its physical working
  // directory (.cwd), the environment it was started with (.env), its open descriptors with
  // their targets (.fds) and its name in the call list, then runs body.
  void Tool(const std::string& path, const std::string& name, const std::string& body) {
    WriteScript(path,
                "#!/bin/sh\n"
                "fds=\n"
                "for f in /proc/$$/fd/*; do fds=\"$fds ${f##*/}\"; done\n"
                "PATH=/usr/bin:/bin\n"
                "log=\"$LOGDIR/" +
                    name +
                    "\"\n"
                    // No redirection while the links are read, so fd 1 shows as it came.
                    "links=\n"
                    "for n in $fds; do links=\"$links$n $(readlink /proc/$$/fd/$n)\n\"; done\n"
                    "printf '%s' \"$links\" > \"$log.fds\"\n"
                    "printf '%s\\n' \"$@\" > \"$log.args\"\n"
                    "pwd -P > \"$log.cwd\"\n"
                    "tr '\\0' '\\n' < /proc/$$/environ > \"$log.env\"\n"
                    "echo " +
                    name + " >> \"$LOGDIR/calls\"\n" + body + "\n");
  }
  void BinTool(const std::string& name, const std::string& body) {
    Tool(bin_ + "/" + name, name, body);
  }

  void ProjectFile(const std::string& text) { WriteFile(InProject("quorix.project"), text); }

  // The tool's environment: the stand-ins first on PATH and nothing else there.
  std::vector<std::string> Env() const {
    return {"PATH=" + bin_, "LOGDIR=" + logs_, "LC_ALL=C",
            "CFLAGS=-O2",   "CXXFLAGS=-g",     "KEEP=kept value"};
  }

  RunResult Build(std::vector<std::string> args) const {
    args.insert(args.begin(), "build");
    return RunZafto(args, {.Env = Env(), .Cwd = tmp_.Path()});
  }

  std::string Calls() const { return Exists(logs_ + "/calls") ? ReadFile(logs_ + "/calls") : ""; }
  std::vector<std::string> Log(const std::string& name, const std::string& kind) const {
    return SplitLines(ReadFile(logs_ + "/" + name + "." + kind));
  }

  // The program started with only the three standard streams of the tool: standard input the
  // null device, standard output and error one pipe. Besides them the listing holds the shell's
  // own descriptor for the script and the one it used to read the listing, nothing else.
  void ExpectCleanStart(const std::string& name, const std::string& script) const {
    std::vector<std::string> fds = Log(name, "fds");
    std::string all;
    for (const auto& l : fds) all += l + "\n";
    EXPECT_EQ(fds.size(), 5u) << name << " descriptors:\n" << all;
    EXPECT_NE(std::find(fds.begin(), fds.end(), "0 /dev/null"), fds.end()) << all;
    EXPECT_EQ(
        std::count_if(fds.begin(), fds.end(),
                      [&](const std::string& l) { return l.ends_with(" " + RealPath(script)); }),
        1)
        << all;
    std::string out, err;
    for (const auto& l : fds) {
      if (l.starts_with("1 ")) out = l.substr(2);
      if (l.starts_with("2 ")) err = l.substr(2);
    }
    EXPECT_TRUE(out.starts_with("pipe:")) << all;
    EXPECT_EQ(out, err) << "standard output and error must share one pipe\n" << all;
    EXPECT_EQ(Log(name, "cwd"), std::vector<std::string>{RealPath(project_)});
  }

 private:
  TempDir tmp_;
  std::string bin_ = tmp_.Join("bin");
  std::string logs_ = tmp_.Join("logs");
  std::string project_ = tmp_.Join("app");
};

}  // namespace zafto::testing
