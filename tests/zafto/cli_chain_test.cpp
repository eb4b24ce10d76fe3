// The real JavaScript chain: a project made by `new`, built with the real npm, rollup and Wizer,
// and the packed module answering a request in the engine test host.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_check.h"
#include "testsupport.h"

namespace zafto::testing {
namespace {

// Runs the whole chain twice: first `new` creates the project, then `build` builds it. The packed
// module is taken out of the archive and run in the engine test host.
TEST(RealJavascriptChain, BuiltModuleAnswersRequestRecv) {
  TempDir tmp;
  std::string project = tmp.Join("app");
  std::vector<std::string> env = OwnEnvironment();
  RunResult made =
      RunZafto({"new", "-t", "js-empty", "-i", SourceDir() + "/tests/fixtures/quorix-js", project},
               {.Env = env});
  ASSERT_EQ(made.ExitCode, 0) << made.Out << made.Err;

  // Wizer is taken from the source tree's node_modules and handed over with -x, so that package
  // has to be installed before this test can pass.
  std::string wizer = SourceDir() + "/node_modules/@bytecodealliance/wizer-linux-x64/wizer";
  ASSERT_TRUE(Exists(wizer)) << "run ./setup.sh: the pinned Wizer package is missing";
  RunResult built = RunZafto({"build", "-x", wizer, project}, {.Env = env});
  ASSERT_EQ(built.ExitCode, 0) << built.Out << built.Err;
  EXPECT_TRUE(built.Out.starts_with("Building the Javascript project...\nExecuting npm install\n"))
      << built.Out;
  EXPECT_NE(built.Out.find("\nExecuting rollup\n"), std::string::npos) << built.Out;
  EXPECT_TRUE(built.Out.ends_with("\n\nBuild project app\n")) << built.Out;
  // A successful build must not leave the intermediate modules with these names in target.
  EXPECT_FALSE(Exists(project + "/target/main_uninit.wasm"));
  EXPECT_FALSE(Exists(project + "/target/main_wizer.wasm"));

  std::vector<TarEntry> entries = ReadArchive(project + "/target/target.tar", nullptr);
  // Exactly three archive entries are expected. Entry 1 holds the module, entry 2 holds the
  // manifest that names it as mainfile, and entry 0 is never checked.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].Name, "main.wasm");
  EXPECT_EQ(entries[2].Data, "manifest_version=1\nmainfile=main.wasm");
  std::string module = tmp.Join("main.wasm");
  WriteFile(module, entries[1].Data);

  RunResult answer = testing::Run(
      "/usr/bin/env",
      {"node", "--no-warnings", SourceDir() + "/tests/engine/host.mjs", module, "request_recv"},
      {.Env = env});
  ASSERT_EQ(answer.ExitCode, 0) << answer.Err;
  // The status and body are looked for only from the "response" object onward, so the same text
  // printed earlier in the output cannot satisfy the checks.
  size_t response = answer.Out.find("\"response\": {");
  ASSERT_NE(response, std::string::npos) << answer.Out;
  std::string rsp = answer.Out.substr(response);
  EXPECT_NE(rsp.find("\"status\": 200,"), std::string::npos) << answer.Out;
  EXPECT_NE(rsp.find("\"body\": \"<h1>It works!</h1>\\n\""), std::string::npos) << answer.Out;
}

}  // namespace
}  // namespace zafto::testing
