#include "languagesupport/javascript.h"

#include <string>
#include <string_view>

#include "languagesupport/helpers.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/unicodespace.h"
#include "util/util.h"

namespace zafto::languagesupport {

namespace {

constexpr const char* kEngineAsset = "assets/quorixjsengine.wasm";
constexpr const char* kUninitModule = "target/main_uninit.wasm";
constexpr const char* kWizerModule = "target/main_wizer.wasm";
constexpr const char* kManifestTemplate = "manifest_version=1\nmainfile=main.wasm";
constexpr const char* kMinNodeVersion = "18.0.0";
constexpr const char* kMinNpmVersion = "9.6.0";
constexpr const char* kNodeInstallUrl =
    "https://nodejs.org/en/learn/getting-started/how-to-install-nodejs";
constexpr const char* kNpmInstallUrl =
    "https://docs.npmjs.com/downloading-and-installing-node-js-and-npm";
constexpr const char* kUnmetError = "one or more dependencies are not met see output for details";

}  // namespace

Error JsProjectHandler::Build(const std::string& projectDir, model::ProjectFile project,
                              const std::string& wizerPath) {
  WriteStdout("Building the Javascript project...\n");
  if (Error err = fs::Chdir(projectDir)) {
    return Error::Wrap("error changing to project directory: ", err);
  }

  WriteStdout("Executing npm install\n");
  std::string output;
  Error err = process::CombinedOutput({"npm", {"install"}, {}}, &output);
  // Shown on failure too: it is the only place the user can learn why npm failed.
  WriteStdout(output + "\n");
  if (err) return Error::Wrap("error running npm install: ", err);

  WriteStdout("Executing rollup\n");
  output.clear();
  err = process::CombinedOutput({"node_modules/.bin/rollup", {"--config", "rollup.config.mjs"}, {}},
                                &output);
  WriteStdout(output + "\n");
  if (err) return Error::Wrap("error running rollup: ", err);

  std::string_view engine;
  if (Error err = Assets().ReadFile(kEngineAsset, &engine)) {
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

  return archive.AddManifest(kManifestTemplate, "javascript", project.ProjectName);
}

Error JsProjectHandler::ValidateDependencies(Writer& out) {
  int failures = 0;

  out.Write("Checking node version...\n");
  std::string output;
  if (Error err = process::Output({"node", {"-v"}, {}}, &output)) {
    out.Write(err.Message() + "\n");
    out.Write("Failed to run node command to check version make sure you have node installed.\n");
    out.Write(std::string("Install Node.js and npm by following the instructions on ") +
              kNodeInstallUrl + "\n");
    failures = 1;
  } else {
    std::string version(TrimSpace(output));
    if (util::CompareVersions(version, kMinNodeVersion) < 0) {
      out.Write("Node.js version " + version + " is below the minimum required version (" +
                kMinNodeVersion + ")\n");
      out.Write(
          std::string("Install a later version of Node.js by following the instructions on ") +
          kNodeInstallUrl + "\n");
      failures = 1;
    } else {
      out.Write("Node.js version " + version + " is OK\n");
    }
  }

  out.Write("Checking npm version...\n");
  output.clear();
  if (Error err = process::Output({"npm", {"-v"}, {}}, &output)) {
    out.Write(err.Message() + "\n");
    out.Write("Failed to run npm command to check version make sure you have npm installed.\n");
    out.Write(std::string("Install Node.js and npm by following the instructions on ") +
              kNodeInstallUrl + "\n");
    failures++;
  } else {
    std::string version(TrimSpace(output));
    if (util::CompareVersions(version, kMinNpmVersion) < 0) {
      out.Write("npm version " + version + " is below the minimum required version (" +
                kMinNpmVersion + ")\n");
      out.Write(std::string("Install a later version of npm by following the instructions on ") +
                kNpmInstallUrl + "\n");
      failures++;
    } else {
      out.Write("npm version " + version + " is OK\n");
    }
  }

  if (failures > 0) return Error(kUnmetError);
  return Error();
}

}  // namespace zafto::languagesupport
