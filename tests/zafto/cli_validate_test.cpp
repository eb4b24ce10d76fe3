// The validate command: both handlers always run, the summary comes last, and the status.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zafto::testing {
namespace {

// Printed once per unmet handler, so the BothUnmet case expects it twice after the two blocks.
const std::string kUnmet = "[ERROR] one or more dependencies are not met see output for details\n";

// JsOk picks a node version above or below the minimum, RustOk picks whether rustup lists the
// target, and Tail and Status are the expected summary and exit code.
struct Summary {
  const char* Name;
  bool JsOk;
  bool RustOk;
  std::string Tail;
  int Status;
};

void PrintTo(const Summary& c, std::ostream* os) { *os << c.Name; }

class ValidateSummary : public ::testing::TestWithParam<Summary> {};

TEST_P(ValidateSummary, FollowsBothHandlersLines) {
  const Summary& c = GetParam();
  TempDir tmp;
  std::string bin = tmp.Join("bin");
  MakeDirs(bin);
  // Shell scripts stand in for each tool, so the versions reported are fixed. v16.0.0 is below the
  // 18.0.0 the failure message names.
  WriteScript(bin + "/node", c.JsOk ? "#!/bin/sh\necho v20.0.0" : "#!/bin/sh\necho v16.0.0");
  WriteScript(bin + "/npm", "#!/bin/sh\necho 10.0.0");
  WriteScript(bin + "/cargo", "#!/bin/sh\necho 'cargo 1.80.0 (x)'");
  // On failure rustup prints nothing and exits with 1, which the tool reports as "exit status 1"
  // before its own advice.
  WriteScript(bin + "/rustup", c.RustOk ? "#!/bin/sh\necho wasm32-wasip1" : "#!/bin/sh\nexit 1");

  // PATH holds only the fake tools, so no real tool on the machine can be picked up.
  RunResult r = RunZafto({"validate"}, {.Env = {"PATH=" + bin, "LC_ALL=C"}});
  std::string js = c.JsOk ? "Node.js version v20.0.0 is OK\n"
                          : "Node.js version v16.0.0 is below the minimum required version "
                            "(18.0.0)\nInstall a later version of Node.js by following the "
                            "instructions on "
                            "https://nodejs.org/en/learn/getting-started/how-to-install-nodejs\n";
  std::string rust = c.RustOk ? "Found target wasm32-wasip1 OK\n"
                              : "exit status 1\n"
                                "Failed to run rustup command to check version make sure you "
                                "have rustup installed.\n"
                                "Install rustup by following the instructions on "
                                "https://www.rust-lang.org/tools/install\n\n"
                                "Failed to find the wasm32-wasip1 target check output above for "
                                "more details.\n"
                                "You can install wasm32-wasip1 using 'rustup target add "
                                "wasm32-wasip1'\n";
  std::string jsBlock =
      "Checking node version...\n" + js + "Checking npm version...\nnpm version 10.0.0 is OK\n";
  std::string rustBlock =
      "Checking rust version...\nCargo version 1.80.0 is OK\n"
      "Checking that target wasm32-wasip1 is installed...\n" +
      rust;
  // Either handler may come first; the summary never comes between them.
  EXPECT_TRUE(r.Out == jsBlock + rustBlock + c.Tail || r.Out == rustBlock + jsBlock + c.Tail)
      << r.Out;
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, c.Status);
}

// Each handler that fails adds its own error summary, and any failure makes the status 1.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ValidateSummary,
    ::testing::Values(Summary{"AllMet", true, true, "[INFO] All dependencies verified\n", 0},
                      Summary{"JavascriptUnmet", false, true, kUnmet, 1},
                      Summary{"RustUnmet", true, false, kUnmet, 1},
                      Summary{"BothUnmet", false, false, kUnmet + kUnmet, 1}),
    [](const ::testing::TestParamInfo<Summary>& info) { return std::string(info.param.Name); });

// Each tool exits at once but leaves a process holding its output: the checks go on when the tool
// ends, not when that process does.
TEST(ValidateLeftBehind, GoesOnWhenEachToolExits) {
  TempDir tmp;
  std::string bin = tmp.Join("bin");
  MakeDirs(bin);
  // Each fake tool starts a background sleep. The sleep inherits the tool's standard output and
  // keeps that pipe open, and its pid is appended to a shared file.
  const std::string leave = "/bin/sleep 30 &\necho $! >> \"" + tmp.Join("pids") + "\"\n";
  WriteScript(bin + "/node", "#!/bin/sh\necho v20.0.0\n" + leave);
  WriteScript(bin + "/npm", "#!/bin/sh\necho 10.0.0\n" + leave);
  WriteScript(bin + "/cargo", "#!/bin/sh\necho 'cargo 1.80.0 (x)'\n" + leave);
  WriteScript(bin + "/rustup", "#!/bin/sh\necho wasm32-wasip1\n" + leave);

  auto start = std::chrono::steady_clock::now();
  RunResult r = RunZafto({"validate"}, {.Env = {"PATH=" + bin, "LC_ALL=C"}});
  auto took = std::chrono::steady_clock::now() - start;
  // The processes left behind end with the test, by their recorded pids.
  std::ifstream pids(tmp.Join("pids"));
  int killed = 0;
  // Every recorded pid is killed. Four pids, one per tool, also show that each tool was run.
  for (pid_t pid; pids >> pid; ++killed) ::kill(pid, SIGKILL);
  EXPECT_EQ(killed, 4);
  // Far below the 30 seconds for which each pipe stays open.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(r.Out.ends_with("[INFO] All dependencies verified\n")) << r.Out;
  EXPECT_EQ(r.ExitCode, 0);
}

// The program's standard output when it succeeds, else nothing.
bool ask(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  std::string path;
  const char* p = getenv("PATH");
  std::string dirs = p ? p : "";
  // The loop condition is <= rather than <, so an empty last entry still yields one candidate.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      break;
    }
    start = end + 1;
  }
  // When no executable is found, the result is false and *out is left untouched.
  if (path.empty()) return false;
  RunResult r = Run(path, args, {.Env = OwnEnvironment()});
  *out = r.Out + r.Err;
  if (program == "node" || program == "npm" || program == "cargo") *out = r.Out;
  return r.ExitCode == 0;
}

// Both ends are trimmed. A string of only white space becomes empty, because erasing from
// npos-plus-one, that is 0, removes nothing further.
std::string trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// The machine's own tool-chains: what validate reports must agree with what the tools say.
TEST(ValidateRealTools, AgreesWithWhatTheToolsReport) {
  // This runs with the real environment, so the test holds for whatever tool-chains this machine
  // has or lacks.
  RunResult r = RunZafto({"validate"}, {.Env = OwnEnvironment()});
  std::string node, npm, cargo, targets;
  bool nodeRuns = ask("node", {"-v"}, &node);
  bool npmRuns = ask("npm", {"-v"}, &npm);
  bool cargoRuns = ask("cargo", {"-V"}, &cargo);
  bool rustupRuns = ask("rustup", {"target", "list", "--installed"}, &targets);
  // Any tool that is missing or failing must make validate exit with 1.
  if (!nodeRuns || !npmRuns || !cargoRuns || !rustupRuns) {
    // Only the failure lines can be predicted then; each must be there.
    EXPECT_EQ(r.ExitCode, 1) << r.Out;
  }
  auto has = [&](const std::string& line) { return r.Out.find(line) != std::string::npos; };
  if (nodeRuns) {
    EXPECT_TRUE(has("Node.js version " + trim(node) + " is ")) << r.Out;
  } else {
    EXPECT_TRUE(has("Failed to run node command")) << r.Out;
  }
  if (npmRuns) {
    EXPECT_TRUE(has("npm version " + trim(npm) + " is ")) << r.Out;
  } else {
    EXPECT_TRUE(has("Failed to run npm command")) << r.Out;
  }
  if (cargoRuns) {
    // "cargo 1.95.0 (f2d3ce0bd 2026-03-21)": the version is the second word.
    std::string version = trim(cargo).substr(6, trim(cargo).find(' ', 6) - 6);
    EXPECT_TRUE(has("Cargo version " + version + " is OK\n") ||
                has("Rust/cargo version " + version + " is below"))
        << r.Out;
  } else {
    EXPECT_TRUE(has("Failed to run cargo command")) << r.Out;
  }
  // When rustup fails, targets holds its combined output, so the target counts as not installed.
  bool targetInstalled = targets.find("wasm32-wasip1") != std::string::npos;
  EXPECT_EQ(has("Found target wasm32-wasip1 OK\n"), targetInstalled) << r.Out;
  if (!targetInstalled) {
    // The tool must echo rustup's own output followed by a line feed, then its failure line.
    EXPECT_TRUE(has(targets + "\nFailed to find the wasm32-wasip1 target")) << r.Out;
    EXPECT_EQ(r.ExitCode, 1);
  }
  // The summary and status must agree with whether any error line was printed.
  bool allOk = !has("[ERROR]");
  EXPECT_EQ(r.ExitCode, allOk ? 0 : 1) << r.Out;
  EXPECT_TRUE(r.Out.ends_with(allOk ? "[INFO] All dependencies verified\n" : "details\n")) << r.Out;
}

}  // namespace
}  // namespace zafto::testing
