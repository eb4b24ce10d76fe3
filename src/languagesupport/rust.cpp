#include "languagesupport/rust.h"

#include <string>
#include <string_view>

#include "languagesupport/helpers.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "util/util.h"

namespace zafto::languagesupport {

namespace {

constexpr const char* kReleaseDir = "target/wasm32-wasip1/release/";
constexpr const char* kManifestTemplate = "manifest_version=1\nmainfile={{.ProjectName}}.wasm";
constexpr const char* kMinCargoVersion = "1.66.0";
constexpr const char* kTarget = "wasm32-wasip1";
constexpr const char* kRustInstallUrl = "https://www.rust-lang.org/tools/install";

// The project name, with ".wasm" appended, becomes both a file name in kReleaseDir and an archive
// entry name, so it must not hold a "/": that would read a file elsewhere or put an entry outside
// the archive's root. A NUL byte would cut the path short of the name it claims. With the suffix,
// "", "." and ".." are plain names (".wasm", "..wasm", "...wasm").
Error checkProjectName(const std::string& name) {
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Error("invalid project name " + Quote(name, QuoteStyle::kPrintable) +
                 ": it must be one path element");
  }
  return Error();
}

// Matches the whole text "cargo VERSION (ANYTHING)" where VERSION is digits and full stops and
// ANYTHING holds no line feed; returns the version, or nothing when the text does not match.
bool matchCargoVersion(std::string_view text, std::string* version) {
  constexpr std::string_view kPrefix = "cargo ";
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  size_t n = text.find_first_not_of("0123456789.");
  if (n == 0 || n == std::string_view::npos) return false;
  std::string_view digits = text.substr(0, n);
  text.remove_prefix(n);
  if (!text.starts_with(" (") || !text.ends_with(')') || text.size() < 3) return false;
  if (text.find('\n') != std::string_view::npos) return false;
  *version = std::string(digits);
  return true;
}

}  // namespace

Error RustProjectHandler::Build(Writer& out, const std::string& projectDir,
                                model::ProjectFile project, const std::string&) {
  out.Write("Building the Rust project...\n");
  if (Error err = fs::Chdir(projectDir)) {
    return Error::Wrap("error changing to project directory: ", err);
  }

  out.Write("Executing cargo build\n");
  std::string output;
  Error err = process::CombinedOutput(
      {"cargo", {"build", "--target", kTarget, "--release"}, {"CFLAGS=", "CXXFLAGS="}}, &output);
  // Written as it is, then the line feed: a copy with the line feed appended would double what
  // may be a large output.
  out.Write(output);
  out.Write("\n");
  if (err) return Error::Wrap("error running cargo build: ", err);

  ApplicationArchive archive;
  if (Error err = archive.Create()) return err;
  if (Error err = archive.AddResources()) return err;

  const std::string& name = project.ProjectName;
  if (Error err = checkProjectName(name)) return Error::Wrap("failed write wasmfile: ", err);
  if (Error err = archive.AddModule(kReleaseDir + name + ".wasm", name + ".wasm")) return err;

  if (Error err = archive.AddManifest(kManifestTemplate, "rust", name)) return err;
  // The end of the archive is written here, not when it goes away, so that its failure is
  // reported: without the end blocks no reader takes the archive.
  return archive.Close();
}

Error RustProjectHandler::ValidateDependencies(Writer& out) {
  int failures = 0;

  out.Write("Checking rust version...\n");
  std::string output;
  if (Error err = process::Output({"cargo", {"-V"}, {}}, &output)) {
    out.Write(err.Message() + "\n");
    out.Write("Failed to run cargo command to check version make sure you have Rust installed.\n");
    out.Write(std::string("Install Rust by following the instructions on ") + kRustInstallUrl +
              "\n");
    failures = 1;
  } else if (std::string version; !matchCargoVersion(TrimSpace(output), &version)) {
    out.Write(output);
    out.Write("\n");
    out.Write("Failed to find the cargo command check output above for more details.\n");
    failures = 1;
  } else if (util::CompareVersions(version, kMinCargoVersion) < 0) {
    out.Write("Rust/cargo version " + version + " is below the minimum required version (" +
              kMinCargoVersion + ")\n");
    out.Write(
        "Install a later version of rust. If you are using rustup this can be done using "
        "'rustup update'\n");
    failures = 1;
  } else {
    out.Write("Cargo version " + version + " is OK\n");
  }

  out.Write(std::string("Checking that target ") + kTarget + " is installed...\n");
  output.clear();
  if (Error err =
          process::CombinedOutput({"rustup", {"target", "list", "--installed"}, {}}, &output)) {
    out.Write(err.Message() + "\n");
    out.Write(
        "Failed to run rustup command to check version make sure you have rustup installed.\n");
    out.Write(std::string("Install rustup by following the instructions on ") + kRustInstallUrl +
              "\n");
    failures++;
  }
  // A failed listing is still searched: whatever it printed may name the target.
  if (TrimSpace(output).find(kTarget) == std::string_view::npos) {
    out.Write(output);
    out.Write("\n");
    out.Write(std::string("Failed to find the ") + kTarget +
              " target check output above for more details.\n");
    out.Write(std::string("You can install ") + kTarget + " using 'rustup target add " + kTarget +
              "'\n");
    failures++;
  } else {
    out.Write(std::string("Found target ") + kTarget + " OK\n");
  }

  if (failures > 0) return Error(kDependenciesNotMet);
  return Error();
}

}  // namespace zafto::languagesupport
