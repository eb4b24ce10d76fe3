// The real JavaScript chain: a project made by `new`, built with the real npm, rollup and Wizer,
// and the packed module answering a request in the engine test host.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_check.h"
#include "testsupport.h"

namespace zafto::testing {
namespace {

TEST(RealJavascriptChain, BuiltModuleAnswersRequestRecv) {
  TempDir tmp;
  std::string project = tmp.Join("app");
  std::vector<std::string> env = OwnEnvironment();
  RunResult made =
      RunZafto({"new", "-t", "js-empty", "-i", SourceDir() + "/tests/fixtures/quorix-js", project},
               {.env = env});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

  std::string wizer = SourceDir() + "/node_modules/@bytecodealliance/wizer-linux-x64/wizer";
  ASSERT_TRUE(Exists(wizer)) << "run ./setup.sh: the pinned Wizer package is missing";
  RunResult built = RunZafto({"build", "-x", wizer, project}, {.env = env});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_TRUE(built.out.starts_with("Building the Javascript project...\nExecuting npm install\n"))
      << built.out;
  EXPECT_NE(built.out.find("\nExecuting rollup\n"), std::string::npos) << built.out;
  EXPECT_TRUE(built.out.ends_with("\n\nBuild project app\n")) << built.out;
  EXPECT_FALSE(Exists(project + "/target/main_uninit.wasm"));
  EXPECT_FALSE(Exists(project + "/target/main_wizer.wasm"));

  std::vector<TarEntry> entries = ReadArchive(project + "/target/target.tar", nullptr);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "main.wasm");
  EXPECT_EQ(entries[2].data, "manifest_version=1\nmainfile=main.wasm");
  std::string module = tmp.Join("main.wasm");
  WriteFile(module, entries[1].data);

  RunResult answer = testing::Run(
      "/usr/bin/env",
      {"node", "--no-warnings", SourceDir() + "/tests/engine/host.mjs", module, "request_recv"},
      {.env = env});
  ASSERT_EQ(answer.exit_code, 0) << answer.err;
  size_t response = answer.out.find("\"response\": {");
  ASSERT_NE(response, std::string::npos) << answer.out;
  std::string rsp = answer.out.substr(response);
  EXPECT_NE(rsp.find("\"status\": 200,"), std::string::npos) << answer.out;
  EXPECT_NE(rsp.find("\"body\": \"<h1>It works!</h1>\\n\""), std::string::npos) << answer.out;
}

}  // namespace
}  // namespace zafto::testing
