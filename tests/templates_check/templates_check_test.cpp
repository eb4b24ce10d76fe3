#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zafto::testing {
namespace {

// The test's own environment, so that the tool-chains are found where the machine keeps them,
// plus extra settings.
RunOptions toolOptions(const std::string& cwd, const std::vector<std::string>& extra = {}) {
  RunOptions opts;
  opts.Env = OwnEnvironment();
  opts.Env.insert(opts.Env.end(), extra.begin(), extra.end());
  opts.Cwd = cwd;
  return opts;
}

// Runs a program found on PATH; fails the test with its output when it does not succeed.
void runTool(const std::vector<std::string>& command, const RunOptions& opts) {
  RunResult r = Run("/usr/bin/env", command, opts);
  std::string line;
  for (const std::string& c : command) line += c + " ";
  EXPECT_EQ(r.ExitCode, 0) << line << "in " << opts.Cwd << "\n" << r.Out << r.Err;
}

std::string fixture(const std::string& name) { return SourceDir() + "/tests/fixtures/" + name; }
std::string checkFile(const std::string& name) {
  return SourceDir() + "/tests/templates_check/" + name;
}

// Generates a project with the built tool, as a developer would.
void newProject(const TempDir& tmp, const std::string& templ, const std::string& lib) {
  RunOptions opts;
  opts.Cwd = tmp.Path();
  RunResult r = RunZafto({"new", "-t", templ, "-i", lib, "app"}, opts);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
}

TEST(JsEmptyProject, SourcesParseAndHandlersAnswer) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(newProject(tmp, "js-empty", fixture("quorix-js")));
  const RunOptions opts = toolOptions(tmp.Join("app"));
  runTool({"node", "--check", "src/js/index.js"}, opts);
  // The .mjs name makes node parse the configuration as an ES module.
  runTool({"node", "--check", "rollup.config.mjs"}, opts);
  runTool({"node", checkFile("js_empty_handlers.mjs"), "src/js/index.js"}, opts);
}

TEST(JsEmptyProject, InstallsAndBundles) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(newProject(tmp, "js-empty", fixture("quorix-js")));
  const std::string app = tmp.Join("app");
  const RunOptions opts = toolOptions(app, {"npm_config_update_notifier=false"});
  runTool({"npm", "install", "--no-audit", "--no-fund"}, opts);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(std::filesystem::canonical(app + "/node_modules/quorix-js"),
            std::filesystem::canonical(fixture("quorix-js")));
  EXPECT_TRUE(Exists(app + "/node_modules/.bin/rollup"));
  runTool({"node_modules/.bin/rollup", "--config", "rollup.config.mjs"}, opts);
  ASSERT_FALSE(::testing::Test::HasFailure());
  runTool({"node", checkFile("js_empty_handlers.mjs"), "target/index.js"}, opts);
}

struct RustCase {
  const char* Templ;
  const char* Handlers;  // the harness's test module
};

void PrintTo(const RustCase& c, std::ostream* os) { *os << c.Templ; }

class RustProject : public ::testing::TestWithParam<RustCase> {};

// cargo check proves the code compiles against the library's items; the harness crate then
// includes the same source and runs its handlers through the stand-in library.
TEST_P(RustProject, ChecksAndHandlersBehave) {
  const RustCase& c = GetParam();
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(newProject(tmp, c.Templ, fixture("quorix_rs")));
  const std::string app = tmp.Join("app");
  runTool({"cargo", "check", "--offline", "--quiet"},
          toolOptions(app, {"CARGO_TARGET_DIR=" + tmp.Join("target")}));

  const std::string harness = tmp.Join("harness");
  MakeDirs(harness);
  WriteFile(harness + "/Cargo.toml",
            "[package]\nname = \"harness\"\nversion = \"0.0.0\"\nedition = \"2018\"\n\n"
            "[lib]\npath = \"lib.rs\"\n\n"
            "[dependencies]\nquorix_rs = { path = \"" +
                fixture("quorix_rs") + "\" }\n");
  WriteFile(harness + "/lib.rs", "include!(\"" + app +
                                     "/src/lib.rs\");\n\n#[cfg(test)]\n#[path = \"" +
                                     checkFile(c.Handlers) + "\"]\nmod handlers;\n");
  runTool({"cargo", "test", "--offline", "--quiet"},
          toolOptions(harness, {"CARGO_TARGET_DIR=" + tmp.Join("harness-target")}));
}

INSTANTIATE_TEST_SUITE_P(Templates, RustProject,
                         ::testing::Values(RustCase{"rust-empty", "rust_empty_handlers.rs"},
                                           RustCase{"rust-simple", "rust_simple_handlers.rs"}),
                         [](const ::testing::TestParamInfo<RustCase>& info) {
                           std::string name = info.param.Templ;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace zafto::testing
