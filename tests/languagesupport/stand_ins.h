#pragma once

// Runs a handler in this process with stand-in programs as the only ones on PATH, capturing what
// it prints on standard output.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "testsupport.h"

namespace zafto::testing {

class StandIns {
 public:
  StandIns() : bin_(tmp_.Join("bin")) {
    MakeDirs(bin_);
    const char* path = getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", bin_.c_str(), 1);
    savedCwd_ = Getwd();
  }
  // A Build moves the whole process into its project; later tests must not run in a removed one.
  ~StandIns() {
    setenv("PATH", savedPath_.c_str(), 1);
    if (!savedCwd_.empty() && chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }

  // A program that runs body under /bin/sh; body may use the ordinary tools.
  void Tool(const std::string& name, const std::string& body) {
    WriteScript(bin_ + "/" + name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
  }
  const TempDir& Tmp() const { return tmp_; }

 private:
  TempDir tmp_;
  std::string bin_;
  std::string savedPath_;
  std::string savedCwd_;
};

}  // namespace zafto::testing
