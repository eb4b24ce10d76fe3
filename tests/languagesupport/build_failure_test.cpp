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
  const char* Label;
  std::function<std::unique_ptr<ProjectHandlerInterface>()> Handler;
  const char* Wizer;
  const char* Cargo;  // stand-in body; nullptr: no cargo on the path
  // The project directory below the test's directory: "" for that directory itself, "file" for
  // a file made there, anything else for a path that does not exist.
  const char* Project;
  std::string Want;  // "{}" stands for the project directory
  std::string Out;
  bool StaysInProject;  // the failure comes after the working directory became the project
};

void PrintTo(const BuildFailure& c, std::ostream* os) { *os << c.Label; }

class HandlerBuildFailure : public ::testing::TestWithParam<BuildFailure> {};

TEST_P(HandlerBuildFailure, ReportsAndLeavesTheWorkingDirectory) {
  const BuildFailure& c = GetParam();
  testing::StandIns tools;  // no npm on the path
  if (c.Cargo) tools.Tool("cargo", c.Cargo);
  std::string project = testing::RealPath(tools.Tmp().Path());
  if (std::string(c.Project) == "file") {
    project = tools.Tmp().Join("file");
    testing::WriteFile(project, "");
  } else if (*c.Project != '\0') {
    project = tools.Tmp().Join(c.Project);
  }
  std::string want = c.Want;
  if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, project);
  const std::string before = std::filesystem::current_path().string();

  StringWriter out;
  Error err = c.Handler()->Build(out, project, model::ProjectFile{}, c.Wizer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), want);
  EXPECT_EQ(out.Text(), c.Out);
  EXPECT_EQ(std::filesystem::current_path().string(), c.StaysInProject ? project : before);
}

std::unique_ptr<ProjectHandlerInterface> js() { return std::make_unique<JsProjectHandler>(); }
std::unique_ptr<ProjectHandlerInterface> rust() { return std::make_unique<RustProjectHandler>(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerBuildFailure,
    ::testing::Values(
        BuildFailure{"JsWithoutNpm", js, "/nonexistent", nullptr, "",
                     "error running npm install: exec \"npm\": executable file not found in PATH",
                     "Building the Javascript project...\nExecuting npm install\n", true},
        BuildFailure{"JsProjectMissing", js, "/nonexistent", nullptr, "missing",
                     "error changing to project directory: chdir {}: no such file or directory",
                     "Building the Javascript project...\n", false},
        // cargo succeeds but leaves no target directory for the archive.
        BuildFailure{"RustWithoutTargetDirectory", rust, "", "echo compiled; exit 0", "",
                     "Failed to create tar file: open target/target.tar: no such file or directory",
                     "Building the Rust project...\nExecuting cargo build\ncompiled\n\n", true},
        BuildFailure{"RustProjectIsAFile", rust, "", nullptr, "file",
                     "error changing to project directory: chdir {}: not a directory",
                     "Building the Rust project...\n", false}),
    [](const ::testing::TestParamInfo<BuildFailure>& info) {
      return std::string(info.param.Label);
    });

}  // namespace
}  // namespace zafto::languagesupport
