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
RunOptions ToolOptions(const std::string& cwd, const std::vector<std::string>& extra = {}) {
  RunOptions opts;
  opts.env = OwnEnvironment();
  opts.env.insert(opts.env.end(), extra.begin(), extra.end());
  opts.cwd = cwd;
  return opts;
}

// Runs a program found on PATH; fails the test with its output when it does not succeed.
void RunTool(const std::vector<std::string>& command, const RunOptions& opts) {
  RunResult r = Run("/usr/bin/env", command, opts);
  std::string line;
  for (const std::string& c : command) line += c + " ";
  EXPECT_EQ(r.exit_code, 0) << line << "in " << opts.cwd << "\n" << r.out << r.err;
}

std::string Fixture(const std::string& name) { return SourceDir() + "/tests/fixtures/" + name; }
std::string CheckFile(const std::string& name) {
  return SourceDir() + "/tests/templates_check/" + name;
}

// Generates a project with the built tool, as a developer would.
void NewProject(const TempDir& tmp, const std::string& templ, const std::string& lib) {
  RunOptions opts;
  opts.cwd = tmp.Path();
  RunResult r = RunZafto({"new", "-t", templ, "-i", lib, "app"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(JsEmptyProject, SourcesParseAndHandlersAnswer) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(NewProject(tmp, "js-empty", Fixture("quorix-js")));
  const RunOptions opts = ToolOptions(tmp.Join("app"));
  RunTool({"node", "--check", "src/js/index.js"}, opts);
  // The .mjs name makes node parse the configuration as an ES module.
  RunTool({"node", "--check", "rollup.config.mjs"}, opts);
  RunTool({"node", CheckFile("js_empty_handlers.mjs"), "src/js/index.js"}, opts);
}

TEST(JsEmptyProject, InstallsAndBundles) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(NewProject(tmp, "js-empty", Fixture("quorix-js")));
  const std::string app = tmp.Join("app");
  const RunOptions opts = ToolOptions(app, {"npm_config_update_notifier=false"});
  RunTool({"npm", "install", "--no-audit", "--no-fund"}, opts);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(std::filesystem::canonical(app + "/node_modules/quorix-js"),
            std::filesystem::canonical(Fixture("quorix-js")));
  EXPECT_TRUE(Exists(app + "/node_modules/.bin/rollup"));
  RunTool({"node_modules/.bin/rollup", "--config", "rollup.config.mjs"}, opts);
  ASSERT_FALSE(::testing::Test::HasFailure());
  RunTool({"node", CheckFile("js_empty_handlers.mjs"), "target/index.js"}, opts);
}

struct RustCase {
  const char* templ;
  const char* handlers;  // the harness's test module
};

void PrintTo(const RustCase& c, std::ostream* os) { *os << c.templ; }

class RustProject : public ::testing::TestWithParam<RustCase> {};

// cargo check proves the code compiles against the library's items; the harness crate then
// includes the same source and runs its handlers through the stand-in library.
TEST_P(RustProject, ChecksAndHandlersBehave) {
  const RustCase& c = GetParam();
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(NewProject(tmp, c.templ, Fixture("quorix_rs")));
  const std::string app = tmp.Join("app");
  RunTool({"cargo", "check", "--offline", "--quiet"},
          ToolOptions(app, {"CARGO_TARGET_DIR=" + tmp.Join("target")}));

  const std::string harness = tmp.Join("harness");
  MakeDirs(harness);
  WriteFile(harness + "/Cargo.toml",
            "[package]\nname = \"harness\"\nversion = \"0.0.0\"\nedition = \"2018\"\n\n"
            "[lib]\npath = \"lib.rs\"\n\n"
            "[dependencies]\nquorix_rs = { path = \"" +
                Fixture("quorix_rs") + "\" }\n");
  WriteFile(harness + "/lib.rs", "include!(\"" + app +
                                     "/src/lib.rs\");\n\n#[cfg(test)]\n#[path = \"" +
                                     CheckFile(c.handlers) + "\"]\nmod handlers;\n");
  RunTool({"cargo", "test", "--offline", "--quiet"},
          ToolOptions(harness, {"CARGO_TARGET_DIR=" + tmp.Join("harness-target")}));
}

INSTANTIATE_TEST_SUITE_P(Templates, RustProject,
                         ::testing::Values(RustCase{"rust-empty", "rust_empty_handlers.rs"},
                                           RustCase{"rust-simple", "rust_simple_handlers.rs"}),
                         [](const ::testing::TestParamInfo<RustCase>& info) {
                           std::string name = info.param.templ;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace zafto::testing
