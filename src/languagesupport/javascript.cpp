#include "languagesupport/javascript.h"

#include <string>
#include <string_view>

#include "languagesupport/helpers.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "util/util.h"

namespace zafto::languagesupport {

namespace {

constexpr const char* kUninitModule = "target/main_uninit.wasm";
constexpr const char* kWizerModule = "target/main_wizer.wasm";
constexpr const char* kManifestTemplate = "manifest_version=1\nmainfile=main.wasm";
constexpr const char* kNodeInstallUrl =
    "https://nodejs.org/en/learn/getting-started/how-to-install-nodejs";

}  // namespace

Error JsProjectHandler::Build(Writer& out, const std::string& projectDir,
                              model::ProjectFile project, const std::string& wizerPath) {
  out.Write("Building the Javascript project...\n");
  if (Error err = fs::Chdir(projectDir)) {
    return Error::Wrap("error changing to project directory: ", err);
  }

  out.Write("Executing npm install\n");
  std::string output;
  Error err = process::CombinedOutput({"npm", {"install"}, {}}, &output);
  // Shown on failure too: it is the only place the user can learn why npm failed; but a failure
  // with nothing collected (npm not found) gets no empty line. Written as it is, then the line
  // feed: the collected output may be large, and a copy would double it.
  if (!err || !output.empty()) {
    out.Write(output);
    out.Write("\n");
  }
  if (err) return Error::Wrap("error running npm install: ", err);

  out.Write("Executing rollup\n");
  output.clear();
  err = process::CombinedOutput({"node_modules/.bin/rollup", {"--config", "rollup.config.mjs"}, {}},
                                &output);
  out.Write(output);
  out.Write("\n");
  if (err) return Error::Wrap("error running rollup: ", err);

  std::string_view engine;
  if (Error err = Assets().ReadFile(kEngineModuleAsset, &engine)) {
    return Error::Wrap("error on read installing quorix JS engine: ", err);
  }
  if (Error err = fs::WriteFile(kUninitModule, engine, 0644)) {
    return Error::Wrap("error on write installing quorix JS engine: ", err);
  }

  ApplicationArchive archive;
  if (Error err = archive.Create()) return err;
  if (Error err = archive.AddResources()) return err;

  // The engine reads the bundle from its root directory, which must be the project's target/.
  std::string targetDir;
  if (Error err = fs::Abs("./target", &targetDir)) {
    return Error::Wrap("failed to run wizer: ", err, " ");
  }
  output.clear();
  err = process::CombinedOutput({wizerPath,
                                 {kUninitModule, "--allow-wasi", "--wasm-bulk-memory", "true",
                                  "--mapdir", "/::" + targetDir, "-o", kWizerModule},
                                 {}},
                                &output);
  if (err) return Error::Wrap("failed to run wizer: ", err, " " + output);

  if (Error err = archive.AddModule(kWizerModule, "main.wasm")) return err;
  fs::Remove(kUninitModule);
  fs::Remove(kWizerModule);

  if (Error err = archive.AddManifest(kManifestTemplate, "javascript", project.ProjectName))
    return err;
  // The end of the archive is written here, not when it goes away, so that its failure is
  // reported: without the end blocks no reader takes the archive.
  return archive.Close();
}

namespace {

// One tool of the JavaScript tool-chain as validate checks it.
struct ToolCheck {
  const char* Program;  // run with "-v"; also its name in the "Failed to run" line
  const char* Label;    // its name in the version lines
  const char* MinVersion;
  const char* LaterUrl;  // where to get a later version
};

// In the order validate checks them; the npm check runs whatever the node check found.
constexpr ToolCheck kToolChecks[] = {
    {"node", "Node.js", "18.0.0", kNodeInstallUrl},
    {"npm", "npm", "9.6.0", "https://docs.npmjs.com/downloading-and-installing-node-js-and-npm"},
};

// Writes the check's lines; false when the tool cannot be run or is too old.
bool checkToolVersion(Writer& out, const ToolCheck& tool) {
  const std::string program = tool.Program;
  const std::string label = tool.Label;
  out.Write("Checking " + program + " version...\n");
  std::string output;
  if (Error err = process::Output({program, {"-v"}, {}}, &output)) {
    out.Write(err.Message() + "\n");
    out.Write("Failed to run " + program + " command to check version make sure you have " +
              program + " installed.\n");
    out.Write(std::string("Install Node.js and npm by following the instructions on ") +
              kNodeInstallUrl + "\n");
    return false;
  }
  std::string version(TrimSpace(output));
  if (util::CompareVersions(version, tool.MinVersion) < 0) {
    out.Write(label + " version " + version + " is below the minimum required version (" +
              tool.MinVersion + ")\n");
    out.Write("Install a later version of " + label + " by following the instructions on " +
              tool.LaterUrl + "\n");
    return false;
  }
  out.Write(label + " version " + version + " is OK\n");
  return true;
}

}  // namespace

Error JsProjectHandler::ValidateDependencies(Writer& out) {
  int failures = 0;
  for (const ToolCheck& tool : kToolChecks) {
    if (!checkToolVersion(out, tool)) failures++;
  }
  if (failures > 0) return Error(kDependenciesNotMet);
  return Error();
}

}  // namespace zafto::languagesupport
