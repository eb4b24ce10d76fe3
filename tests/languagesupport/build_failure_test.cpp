// The handlers' Build failures before any archive exists: each is reported with its message, the
// lines written up to it go to the given writer, and the working directory is left where the
// failure found it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "languagesupport/javascript.h"
#include "languagesupport/rust.h"
#include "platform/output.h"
#include "stand_ins.h"

namespace zafto::languagesupport {
namespace {

struct BuildFailure {
  const char* label;
  std::function<std::unique_ptr<ProjectHandlerInterface>()> handler;
  const char* wizer;
  const char* cargo;  // stand-in body; nullptr: no cargo on the path
  // The project directory below the test's directory: "" for that directory itself, "file" for
  // a file made there, anything else for a path that does not exist.
  const char* project;
  std::string want;  // "{}" stands for the project directory
  std::string out;
  bool staysInProject;  // the failure comes after the working directory became the project
};

void PrintTo(const BuildFailure& c, std::ostream* os) { *os << c.label; }

class HandlerBuildFailure : public ::testing::TestWithParam<BuildFailure> {};

TEST_P(HandlerBuildFailure, ReportsAndLeavesTheWorkingDirectory) {
  const BuildFailure& c = GetParam();
  testing::StandIns tools;  // no npm on the path
  if (c.cargo) tools.Tool("cargo", c.cargo);
  std::string project = testing::RealPath(tools.Tmp().Path());
  if (std::string(c.project) == "file") {
    project = tools.Tmp().Join("file");
    testing::WriteFile(project, "");
  } else if (*c.project != '\0') {
    project = tools.Tmp().Join(c.project);
  }
  std::string want = c.want;
  if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, project);
  const std::string before = std::filesystem::current_path().string();

  StringWriter out;
  Error err = c.handler()->Build(out, project, model::ProjectFile{}, c.wizer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), want);
  EXPECT_EQ(out.Text(), c.out);
  EXPECT_EQ(std::filesystem::current_path().string(), c.staysInProject ? project : before);
}

std::unique_ptr<ProjectHandlerInterface> Js() { return std::make_unique<JsProjectHandler>(); }
std::unique_ptr<ProjectHandlerInterface> Rust() { return std::make_unique<RustProjectHandler>(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerBuildFailure,
    ::testing::Values(
        BuildFailure{"JsWithoutNpm", Js, "/nonexistent", nullptr, "",
                     "error running npm install: exec \"npm\": executable file not found in PATH",
                     "Building the Javascript project...\nExecuting npm install\n\n", true},
        BuildFailure{"JsProjectMissing", Js, "/nonexistent", nullptr, "missing",
                     "error changing to project directory: chdir {}: no such file or directory",
                     "Building the Javascript project...\n", false},
        // cargo succeeds but leaves no target directory for the archive.
        BuildFailure{"RustWithoutTargetDirectory", Rust, "", "echo compiled; exit 0", "",
                     "Failed to create tar file: open target/target.tar: no such file or directory",
                     "Building the Rust project...\nExecuting cargo build\ncompiled\n\n", true},
        BuildFailure{"RustProjectIsAFile", Rust, "", nullptr, "file",
                     "error changing to project directory: chdir {}: not a directory",
                     "Building the Rust project...\n", false}),
    [](const ::testing::TestParamInfo<BuildFailure>& info) {
      return std::string(info.param.label);
    });

}  // namespace
}  // namespace zafto::languagesupport
