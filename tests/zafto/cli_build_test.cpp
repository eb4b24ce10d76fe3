// The build command end to end: the built tool with stand-in npm, rollup, pre-initialiser and
// cargo, its output, the programs' command lines and the archive it leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive_check.h"
#include "build_sandbox.h"
#include "languagesupport/projecthandlerinterface.h"
#include "testsupport.h"

namespace zafto::testing {
namespace {

// kJsHead and kRustHead are what the tool prints before the first step of each kind of build;
// every expected standard output in this file starts with one of them.
const std::string kJsHead = "Building the Javascript project...\nExecuting npm install\n";
const std::string kRustHead = "Building the Rust project...\nExecuting cargo build\n";
const std::string kNpmBody = "printf 'added 1 package\\n'; printf 'npm warn deprecated x\\n' >&2";
const std::string kRollupBody =
    "mkdir -p target && printf 'addEventListener(1);\\n' > target/index.js\n"
    "printf 'src/js/index.js -> target\\n'; printf 'created target/index.js\\n' >&2";
// Keeps what it was given, fails without a bundle, and leaves a module with a known mode and time.
const std::string kWizerBody =
    "cp \"$1\" \"$LOGDIR/wizer.input\"\n"
    "test -f target/index.js || { echo 'no bundle'; exit 1; }\n"
    "{ printf 'PREINIT:'; cat target/index.js; } > \"$8\"\n"
    "chmod 0751 \"$8\" && touch -d @1700000000.6 \"$8\"\n"
    "echo 'initialised'";
// The module cargo would leave, named after the project, with mode 0640 and a time .4 past the
// second, which the archive rounds down to 1600000000.
const std::string kCargoModule =
    "mkdir -p target/wasm32-wasip1/release\n"
    "printf 'MODULE' > target/wasm32-wasip1/release/my-app.wasm\n"
    "chmod 0640 target/wasm32-wasip1/release/my-app.wasm\n"
    "touch -d @1600000000.4 target/wasm32-wasip1/release/my-app.wasm\n";

// The entry the archive must hold for a file or directory under resources.
TarEntry resourceEntry(const std::string& diskPath, const std::string& name,
                       const std::string& data = "") {
  // lstat describes a link itself, not its target; the mode keeps only the permission and special
  // bits (07777) and drops the file type.
  struct stat st;
  EXPECT_EQ(lstat(diskPath.c_str(), &st), 0) << diskPath;
  TarEntry e;
  e.Name = name;
  e.IsDir = S_ISDIR(st.st_mode);
  e.Mode = st.st_mode & 07777;
  e.Size = e.IsDir ? 0 : st.st_size;
  // Nanoseconds of half a second or more round the archived time up: 1500000000.5 becomes
  // 1500000001, while 1500000000.499999999 stays 1500000000.
  e.Mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
  e.Uid = st.st_uid;
  e.Gid = st.st_gid;
  e.Uname = UserName(st.st_uid);
  e.Gname = GroupName(st.st_gid);
  e.Data = data;
  return e;
}

// An entry with no file at a fixed place on disk, such as the module or the manifest; the owner
// fields stay at TarEntry's defaults.
TarEntry fileEntry(const std::string& name, unsigned mode, int64_t mtime, const std::string& data) {
  TarEntry e;
  e.Name = name;
  e.Mode = mode;
  e.Size = static_cast<int64_t>(data.size());
  e.Mtime = mtime;
  e.Data = data;
  return e;
}

// The entry written when there is no resources directory: named "resources" with no trailing slash
// and every other field at its default, whereas a subdirectory's name ends in "/".
const TarEntry kBareResources = [] {
  TarEntry e;
  e.Name = "resources";
  e.IsDir = true;
  return e;
}();

// Only the names, for tests that check which entries exist and in which order.
std::vector<std::string> names(const std::vector<TarEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.Name);
  return names;
}

// resources/a/b.txt, a.txt and B.txt, with times on and off the half second and special bits.
void makeResources(BuildSandbox& s) {
  MakeDirs(s.InProject("resources/a"));
  WriteFile(s.InProject("resources/a/b.txt"), "bee\n", 0640);
  WriteFile(s.InProject("resources/a.txt"), "a\n", 0644);
  WriteFile(s.InProject("resources/B.txt"), std::string(700, 'B'), 0644);
  // Set after creation, so the archive must carry the sticky bit of a directory and the
  // set-user-ID bit of a file exactly as chmod left them.
  chmod(s.InProject("resources/a").c_str(), 01775);
  chmod(s.InProject("resources/B.txt").c_str(), 04755);
  // Times exactly at, just under and without a half second, so resourceEntry's rounding is
  // exercised in both directions.
  SetTime(s.InProject("resources/a/b.txt"), 1500000000, 500000000);
  SetTime(s.InProject("resources/a.txt"), 1500000000, 499999999);
  SetTime(s.InProject("resources/B.txt"), 1234567890, 0);
}

std::vector<TarEntry> expectedResources(const BuildSandbox& s) {
  // The order the archive must keep: names in byte order within a directory, each directory
  // followed at once by its contents. "B.txt" comes first because 'B' (0x42) sorts below 'a'; "a/"
  // and "a/b.txt" come before "a.txt" because "a" sorts before "a.txt".
  return {resourceEntry(s.InProject("resources/B.txt"), "resources/B.txt", std::string(700, 'B')),
          resourceEntry(s.InProject("resources/a"), "resources/a/"),
          resourceEntry(s.InProject("resources/a/b.txt"), "resources/a/b.txt", "bee\n"),
          resourceEntry(s.InProject("resources/a.txt"), "resources/a.txt", "a\n")};
}

// The stand-ins of a JavaScript build: npm and the pre-initialiser (named wizer) on the path,
// rollup in the project. Returns rollup's path.
std::string jsStandIns(BuildSandbox& s, const std::string& npmBody, const std::string& wizer) {
  // npm and the pre-initialiser are found through PATH, which Env() limits to Bin(); rollup sits
  // in the project's node_modules/.bin, and the tool starts it by that relative path, as the
  // RollupNotInstalled message shows.
  s.BinTool("npm", npmBody);
  MakeDirs(s.InProject("node_modules/.bin"));
  std::string rollup = s.InProject("node_modules/.bin/rollup");
  s.Tool(rollup, "rollup", kRollupBody);
  s.BinTool(wizer, kWizerBody);
  return rollup;
}

// The archive of an earlier build.
void oldArchive(BuildSandbox& s, const std::string& content) {
  MakeDirs(s.InProject("target"));
  WriteFile(s.InProject("target/target.tar"), content);
}

std::vector<std::string> envWithout(std::vector<std::string> env, const std::string& a,
                                    const std::string& b) {
  // Drops every entry that begins with either prefix, so two environments can be compared apart
  // from those variables.
  std::erase_if(env, [&](const std::string& v) { return v.starts_with(a) || v.starts_with(b); });
  return env;
}

// A full JavaScript build checked end to end: the output, the call order, each program's
// arguments, descriptors and environment, the files left in target and every archive entry.
TEST(BuildJavascript, RunsEveryStepInOrderAndPacksThePreinitialisedModule) {
  BuildSandbox s;
  s.ProjectFile("projectname=app\nlanguage=javascript\ndescription=d");
  std::string rollup = jsStandIns(s, kNpmBody, "wizer");
  makeResources(s);
  // An archive of an earlier build is replaced whole.
  oldArchive(s, std::string(20000, 'x'));

  // A relative directory argument still gives the pre-initialiser an absolute mapping.
  RunResult r = s.Build({"-x", s.Bin() + "/wizer", "app"});
  // Each program's output, both streams in the order written, is followed by one blank line;
  // nothing reaches the tool's standard error.
  EXPECT_EQ(r.Out, kJsHead + "added 1 package\nnpm warn deprecated x\n\n" +
                       "Executing rollup\nsrc/js/index.js -> target\ncreated target/index.js\n\n" +
                       "Build project app\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(s.Calls(), "npm\nrollup\nwizer\n");

  EXPECT_EQ(s.Log("npm", "args"), std::vector<std::string>{"install"});
  EXPECT_EQ(s.Log("rollup", "args"), (std::vector<std::string>{"--config", "rollup.config.mjs"}));
  // The directory argument "app" is relative to the sandbox root, where the tool runs, yet the
  // mapping must name the physical absolute path of the project's target directory.
  std::string target = RealPath(s.Project()) + "/target";
  // The engine module is the first argument and the output path the eighth, which is why
  // kWizerBody copies "$1" and writes "$8".
  EXPECT_EQ(s.Log("wizer", "args"),
            (std::vector<std::string>{"target/main_uninit.wasm", "--allow-wasi",
                                      "--wasm-bulk-memory", "true", "--mapdir", "/::" + target,
                                      "-o", "target/main_wizer.wasm"}));
  // Each program must start with only the three standard streams, in the project directory.
  s.ExpectCleanStart("npm", s.Bin() + "/npm");
  s.ExpectCleanStart("rollup", rollup);
  s.ExpectCleanStart("wizer", s.Bin() + "/wizer");
  for (const char* tool : {"npm", "rollup", "wizer"}) {
    // Env() reaches each JavaScript step unchanged and in order, CFLAGS and CXXFLAGS included,
    // unlike cargo in a Rust build.
    EXPECT_EQ(s.Log(tool, "env"), s.Env()) << tool << " must get the environment unchanged";
  }

  std::string_view engine;
  ASSERT_FALSE(languagesupport::Assets().ReadFile("assets/quorixjsengine.wasm", &engine));
  EXPECT_TRUE(ReadFile(s.Logs() + "/wizer.input") == engine)
      << "the pre-initialiser must get the engine module as compiled in";
  // After a successful build the uninitialised and pre-initialised modules are removed from
  // target, while the bundle stays.
  EXPECT_FALSE(Exists(s.InProject("target/main_uninit.wasm")));
  EXPECT_FALSE(Exists(s.InProject("target/main_wizer.wasm")));
  EXPECT_TRUE(Exists(s.InProject("target/index.js")));

  std::set<std::string> paxed;
  std::vector<TarEntry> got = ReadArchive(s.InProject("target/target.tar"), &paxed);
  std::vector<TarEntry> want = expectedResources(s);
  want.push_back(fileEntry("main.wasm", 0751, 1700000001, "PREINIT:addEventListener(1);\n"));
  // The manifest is a generated entry with mode 0644 and time 0 that names the module's entry.
  want.push_back(fileEntry("quorix.manifest", 0644, 0, "manifest_version=1\nmainfile=main.wasm"));
  EXPECT_EQ(got, want);
  // No name in this build is long enough to need a pax header.
  EXPECT_TRUE(paxed.empty());
}

// A -x value without a slash is looked up on PATH, like the other programs.
TEST(BuildJavascript, PreinitialiserWithoutSlashIsFoundOnThePath) {
  BuildSandbox s;
  s.ProjectFile("language=javascript\nprojectname=p\n");
  jsStandIns(s, "", "my-wizer");
  RunResult r = s.Build({"-x", "my-wizer", s.Project()});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_EQ(s.Calls(), "npm\nrollup\nmy-wizer\n");
  // No resources directory: the archive starts with the bare "resources" entry.
  std::vector<TarEntry> got = ReadArchive(s.InProject("target/target.tar"), nullptr);
  EXPECT_EQ(names(got), (std::vector<std::string>{"resources", "main.wasm", "quorix.manifest"}));
  if (!got.empty()) {
    EXPECT_EQ(got[0], kBareResources);
  }
}

// What a failed build must leave.
enum class ArchiveState { kOldKept, kAbsent, kEntries };

// The archive after a failed build that found OldArchive(s, "old archive") in place.
void expectArchiveLeft(const BuildSandbox& s, ArchiveState state,
                       const std::vector<std::string>& entries) {
  // kOldKept compares with the content "old archive" that the failure tests plant before the
  // build; kEntries reads the archive and compares only the entry names.
  std::string tar = s.InProject("target/target.tar");
  switch (state) {
    case ArchiveState::kOldKept:
      EXPECT_EQ(ReadFile(tar), "old archive");
      break;
    case ArchiveState::kAbsent:
      EXPECT_FALSE(Exists(tar));
      break;
    case ArchiveState::kEntries:
      EXPECT_EQ(names(ReadArchive(tar, nullptr)), entries);
      break;
  }
}

// One way a JavaScript build can fail: what the tool must print, which programs ran and what it
// leaves in target.
struct JsFailure {
  const char* Name;
  std::function<void(BuildSandbox&)> Setup;  // after the happy-path stand-ins are in place
  std::string Wizer;                         // -x; empty: the stand-in
  std::string Out;                           // after kJsHead; {W} stands for the -x path
  std::string Calls;
  ArchiveState Archive;
  std::vector<std::string> Entries;  // kEntries
  // Whether target/main_uninit.wasm is left behind; true for the failures that come after the
  // engine module was written.
  bool UninitKept = false;
};

void PrintTo(const JsFailure& c, std::ostream* os) { *os << c.Name; }

class BuildJavascriptFails : public ::testing::TestWithParam<JsFailure> {};

// Replaces every occurrence of from, to put paths that are known only at run time into the
// expected text.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

TEST_P(BuildJavascriptFails, StopsWithItsMessage) {
  const JsFailure& c = GetParam();
  BuildSandbox s;
  s.ProjectFile("projectname=app\nlanguage=javascript\n");
  jsStandIns(s, kNpmBody, "wizer");
  oldArchive(s, "old archive");
  c.Setup(s);
  // A case's Wizer is relative to the sandbox root: "nowhere/wizer" becomes Root() +
  // "/nowhere/wizer", which does not exist.
  std::string wizer = c.Wizer.empty() ? s.Bin() + "/wizer" : s.Root() + "/" + c.Wizer;

  RunResult r = s.Build({"-x", wizer, s.Project()});
  EXPECT_EQ(r.Out, kJsHead + replace(c.Out, "{W}", wizer));
  // Status 2 marks every failed build in this file.
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(s.Calls(), c.Calls);
  expectArchiveLeft(s, c.Archive, c.Entries);
  EXPECT_EQ(Exists(s.InProject("target/main_uninit.wasm")), c.UninitKept);
}

const std::string kRollupOk =
    "added 1 package\nnpm warn deprecated x\n\nExecuting rollup\n"
    "src/js/index.js -> target\ncreated target/index.js\n\n";

// Together the cases show the order of a JavaScript build: npm install, rollup, the engine module
// written to target/main_uninit.wasm, the archive with its resources, the pre-initialiser, then
// the module. Failures before the archive is opened keep the old one; later ones leave an archive
// holding what was written so far.
INSTANTIATE_TEST_SUITE_P(
    Steps, BuildJavascriptFails,
    ::testing::Values(
        // Nothing collected, so no line for it: the failure follows "Executing npm install".
        JsFailure{"NpmMissing", [](BuildSandbox& s) { unlink((s.Bin() + "/npm").c_str()); }, "",
                  "Failed to build project error running npm install: exec \"npm\": executable "
                  "file not found in PATH\n",
                  "", ArchiveState::kOldKept},
        JsFailure{"NpmFailsSilently", [](BuildSandbox& s) { s.BinTool("npm", "exit 1"); }, "",
                  "Failed to build project error running npm install: exit status 1\n", "npm\n",
                  ArchiveState::kOldKept},
        // Its output is shown: without it nobody can tell why the installation failed.
        JsFailure{"NpmFails",
                  [](BuildSandbox& s) {
                    // Both of npm's streams are printed before the failure message, followed by a
                    // blank line.
                    s.BinTool("npm",
                              "echo 'npm error code E404'; echo 'npm error 404' >&2; exit 1");
                  },
                  "",
                  "npm error code E404\nnpm error 404\n\n"
                  "Failed to build project error running npm install: exit status 1\n",
                  "npm\n", ArchiveState::kOldKept},
        JsFailure{"NpmKilled",
                  [](BuildSandbox& s) { s.BinTool("npm", "echo partial; kill -KILL $$"); }, "",
                  "partial\n\nFailed to build project error running npm install: signal: killed\n",
                  "npm\n", ArchiveState::kOldKept},
        JsFailure{"RollupNotInstalled",
                  [](BuildSandbox& s) { unlink(s.InProject("node_modules/.bin/rollup").c_str()); },
                  "",
                  "added 1 package\nnpm warn deprecated x\n\nExecuting rollup\n\n"
                  "Failed to build project error running rollup: exec node_modules/.bin/rollup: "
                  "no such file or directory\n",
                  "npm\n", ArchiveState::kOldKept},
        JsFailure{"RollupFails",
                  [](BuildSandbox& s) {
                    // The three writes keep their order across standard output and error in the
                    // tool's output.
                    s.Tool(s.InProject("node_modules/.bin/rollup"), "rollup",
                           "echo '[!] RollupError: one'; echo 'two' >&2; echo three; exit 2");
                  },
                  "",
                  "added 1 package\nnpm warn deprecated x\n\nExecuting rollup\n"
                  "[!] RollupError: one\ntwo\nthree\n\n"
                  "Failed to build project error running rollup: exit status 2\n",
                  "npm\nrollup\n", ArchiveState::kOldKept},
        JsFailure{"RollupTerminated",
                  [](BuildSandbox& s) {
                    // A program ended by a signal is reported by the signal's name instead of an
                    // exit status.
                    s.Tool(s.InProject("node_modules/.bin/rollup"), "rollup", "kill -TERM $$");
                  },
                  "",
                  "added 1 package\nnpm warn deprecated x\n\nExecuting rollup\n\n"
                  "Failed to build project error running rollup: signal: terminated\n",
                  "npm\nrollup\n", ArchiveState::kOldKept},
        JsFailure{"RollupMakesNoTarget",
                  [](BuildSandbox& s) {
                    // With the old archive and the target directory removed, rollup succeeds but
                    // leaves no place for the engine module, so the build fails there and no
                    // archive exists afterwards.
                    unlink(s.InProject("target/target.tar").c_str());
                    rmdir(s.InProject("target").c_str());
                    s.Tool(s.InProject("node_modules/.bin/rollup"), "rollup", "echo bundled");
                  },
                  "",
                  "added 1 package\nnpm warn deprecated x\n\nExecuting rollup\nbundled\n\n"
                  "Failed to build project error on write installing quorix JS engine: open "
                  "target/main_uninit.wasm: no such file or directory\n",
                  "npm\nrollup\n", ArchiveState::kAbsent},
        JsFailure{"PreinitialiserMissing",
                  [](BuildSandbox&) {},
                  "nowhere/wizer",
                  kRollupOk +
                      "Failed to build project failed to run wizer: exec {W}: no such file or "
                      "directory \n",
                  "npm\nrollup\n",
                  ArchiveState::kEntries,
                  {"resources"},
                  true},
        JsFailure{"PreinitialiserFails",
                  [](BuildSandbox& s) {
                    // The pre-initialiser's collected output follows its exit status in the
                    // failure message, whereas npm's and rollup's output comes before the message.
                    s.BinTool("wizer",
                              "echo 'Error: cannot open index.js'; echo 'at init' >&2; exit 1");
                  },
                  "",
                  kRollupOk + "Failed to build project failed to run wizer: exit status 1 "
                              "Error: cannot open index.js\nat init\n\n",
                  "npm\nrollup\nwizer\n",
                  ArchiveState::kEntries,
                  {"resources"},
                  true},
        JsFailure{"PreinitialiserLeavesNoModule",
                  [](BuildSandbox& s) { s.BinTool("wizer", "echo done"); },
                  "",
                  kRollupOk +
                      "Failed to build project failed write wasmfile: Could not open file "
                      "'target/main_wizer.wasm', got error 'open target/main_wizer.wasm: no such "
                      "file or directory'\n",
                  "npm\nrollup\nwizer\n",
                  ArchiveState::kEntries,
                  {"resources"},
                  true},
        JsFailure{"SymlinkUnderResources",
                  [](BuildSandbox& s) {
                    // The link b-link sorts after a.txt, so a.txt is already archived when the
                    // link stops the build; the pre-initialiser never runs.
                    MakeDirs(s.InProject("resources"));
                    WriteFile(s.InProject("resources/a.txt"), "a");
                    symlink("a.txt", s.InProject("resources/b-link").c_str());
                  },
                  "",
                  kRollupOk +
                      "Failed to build project Failed to create resources folder: tar: cannot add "
                      "non-regular file\n",
                  "npm\nrollup\n",
                  ArchiveState::kEntries,
                  {"resources/a.txt"},
                  true}),
    [](const ::testing::TestParamInfo<JsFailure>& info) { return std::string(info.param.Name); });

TEST(BuildRust, RunsCargoAndPacksItsModule) {
  BuildSandbox s;
  // The success line names the project file's project, not the directory.
  s.ProjectFile("projectname = my-app\n  language = rust \n");
  // Writes to standard error between two writes to standard output; the tool's output must keep
  // that order.
  s.BinTool("cargo", kCargoModule +
                         "printf '   Compiling my-app\\n'; printf 'warning: x\\n' >&2; "
                         "printf '    Finished\\n'");
  makeResources(s);
  // A name that no ustar split fits gets a pax header; every other entry stays plain.
  std::string longName(120, 'l');
  // The entry name "resources/" plus 120 bytes can be split only after "resources", which leaves
  // 120 bytes for ustar's 100-byte name field, so the entry needs a pax header.
  WriteFile(s.InProject("resources/" + longName), "long");
  SetTime(s.InProject("resources/" + longName), 1000, 0);

  // The pre-initialiser path plays no part in a Rust build.
  RunResult r = s.Build({"-x", "/nonexistent/wizer", s.Project()});
  EXPECT_EQ(r.Out,
            kRustHead + "   Compiling my-app\nwarning: x\n    Finished\n\nBuild project my-app\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(s.Calls(), "cargo\n");
  // cargo builds for wasm32-wasip1 in release mode, whose output directory
  // target/wasm32-wasip1/release is where kCargoModule puts the module.
  EXPECT_EQ(s.Log("cargo", "args"),
            (std::vector<std::string>{"build", "--target", "wasm32-wasip1", "--release"}));
  s.ExpectCleanStart("cargo", s.Bin() + "/cargo");
  // CFLAGS and CXXFLAGS are defined but empty; everything else passes in its order.
  std::vector<std::string> env = s.Log("cargo", "env");
  // CFLAGS and CXXFLAGS must each appear once with an empty value (CFLAGS=-O2 arrives as CFLAGS=);
  // every other variable arrives in the same order, with none added.
  EXPECT_EQ(envWithout(env, "CFLAGS=", "CXXFLAGS="), envWithout(s.Env(), "CFLAGS=", "CXXFLAGS="));
  EXPECT_EQ(std::count(env.begin(), env.end(), "CFLAGS="), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "CXXFLAGS="), 1);
  EXPECT_EQ(env.size(), s.Env().size());

  std::set<std::string> paxed;
  std::vector<TarEntry> got = ReadArchive(s.InProject("target/target.tar"), &paxed);
  std::vector<TarEntry> want = expectedResources(s);
  want.push_back(
      resourceEntry(s.InProject("resources/" + longName), "resources/" + longName, "long"));
  // The module keeps mode 0640, and its time 1600000000.4 rounds down; the long-named resource
  // sorts after a.txt and comes before the module.
  want.push_back(fileEntry("my-app.wasm", 0640, 1600000000, "MODULE"));
  want.push_back(fileEntry("quorix.manifest", 0644, 0, "manifest_version=1\nmainfile=my-app.wasm"));
  EXPECT_EQ(got, want);
  // Only the long name gets a pax header; every other entry stays plain ustar.
  EXPECT_EQ(paxed, std::set<std::string>{"resources/" + longName});
}

TEST(BuildRust, ResourcesThatAreNoDirectoryGiveTheBareEntry) {
  // Nothing at resources, a regular file, or a link to a file: each gives the bare entry, and no
  // file content gets archived.
  for (const char* kind : {"missing", "file", "link-to-file"}) {
    SCOPED_TRACE(kind);
    BuildSandbox s;
    s.ProjectFile("projectname=my-app\nlanguage=rust\n");
    s.BinTool("cargo", kCargoModule);
    if (std::string(kind) == "file") WriteFile(s.InProject("resources"), "not archived");
    if (std::string(kind) == "link-to-file") {
      WriteFile(s.InProject("elsewhere"), "not archived");
      symlink("elsewhere", s.InProject("resources").c_str());
    }
    RunResult r = s.Build({s.Project()});
    EXPECT_EQ(r.ExitCode, 0) << r.Out;
    EXPECT_EQ(names(ReadArchive(s.InProject("target/target.tar"), nullptr)),
              (std::vector<std::string>{"resources", "my-app.wasm", "quorix.manifest"}));
  }
}

TEST(BuildRust, ResourcesLinkedToADirectoryAreArchivedAsTheTree) {
  BuildSandbox s;
  s.ProjectFile("projectname=my-app\nlanguage=rust\n");
  s.BinTool("cargo", kCargoModule);
  MakeDirs(s.InProject("real/sub"));
  WriteFile(s.InProject("real/sub/x"), "x");
  symlink("real", s.InProject("resources").c_str());
  RunResult r = s.Build({s.Project()});
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  // A link to a directory is followed: the real directory's contents are archived under
  // resources/, and, as for any resources directory, there is no entry for resources itself.
  EXPECT_EQ(names(ReadArchive(s.InProject("target/target.tar"), nullptr)),
            (std::vector<std::string>{"resources/sub/", "resources/sub/x", "my-app.wasm",
                                      "quorix.manifest"}));
}

struct RustFailure {
  const char* Name;
  std::string ProjectName;
  std::string Cargo;  // stand-in body; empty: no cargo on the path
  std::function<void(BuildSandbox&)> Setup;
  std::string Out;  // after kRustHead
  ArchiveState Archive;
  std::vector<std::string> Entries;  // kEntries
};

void PrintTo(const RustFailure& c, std::ostream* os) { *os << c.Name; }

class BuildRustFails : public ::testing::TestWithParam<RustFailure> {};

TEST_P(BuildRustFails, StopsWithItsMessage) {
  const RustFailure& c = GetParam();
  BuildSandbox s;
  s.ProjectFile("language=rust\nprojectname=" + c.ProjectName + "\n");
  if (!c.Cargo.empty()) s.BinTool("cargo", c.Cargo);
  oldArchive(s, "old archive");
  // Setup is optional here, while every JsFailure case sets one.
  if (c.Setup) c.Setup(s);

  RunResult r = s.Build({s.Project()});
  EXPECT_EQ(r.Out, kRustHead + c.Out);
  EXPECT_EQ(r.ExitCode, 2);
  expectArchiveLeft(s, c.Archive, c.Entries);
}

// Makes the release directory but no module, so the case decides what, if anything, is found
// there.
const std::string kModuleOnly = "mkdir -p target/wasm32-wasip1/release\n";
const std::string kInvalidName =
    "Failed to build project failed write wasmfile: invalid project name \"{N}\": it must be one "
    "path element\n";

// shown: the name as the message quotes it, when that differs from the name itself.
RustFailure invalidName(const char* name, const std::string& projectName,
                        const std::string& planted, const std::string& shown = "") {
  // Cases whose raw name would put a terminal escape, a quote or a zero byte into the message pass
  // the escaped form the message must show.
  const std::string& quoted = shown.empty() ? projectName : shown;
  return RustFailure{name,
                     projectName,
                     kModuleOnly + "echo built",
                     [planted](BuildSandbox& s) {
                       // A module where the unchecked name would lead: it must never be read.
                       if (planted.empty()) return;
                       // A module is planted where the release directory plus the unchecked name
                       // and ".wasm" would lead; e.g. "../../../x" from
                       // target/wasm32-wasip1/release reaches the project's x.wasm. Parent
                       // directories are made first when the path has a slash.
                       if (planted.find('/') != std::string::npos) {
                         MakeDirs(s.InProject(planted.substr(0, planted.rfind('/'))));
                       }
                       WriteFile(s.InProject(planted), "must not be archived");
                     },
                     "built\n\n" + replace(kInvalidName, "{N}", quoted),
                     ArchiveState::kEntries,
                     {"resources"}};
}

// In a Rust build the collected output, even when empty, is followed by a blank line before the
// failure message, including when cargo could not be started at all.
INSTANTIATE_TEST_SUITE_P(
    Steps, BuildRustFails,
    ::testing::Values(
        RustFailure{"CargoMissing", "my-app", "", nullptr,
                    "\nFailed to build project error running cargo build: exec \"cargo\": "
                    "executable file not found in PATH\n",
                    ArchiveState::kOldKept},
        RustFailure{
            "CargoFails", "my-app",
            "echo 'error[E0425]: x'; echo 'warning: y' >&2; echo 'error: aborting'; exit 101",
            nullptr,
            "error[E0425]: x\nwarning: y\nerror: aborting\n\n"
            "Failed to build project error running cargo build: exit status 101\n",
            ArchiveState::kOldKept},
        RustFailure{"CargoTerminated", "my-app", "kill -TERM $$", nullptr,
                    "\nFailed to build project error running cargo build: signal: terminated\n",
                    ArchiveState::kOldKept},
        RustFailure{"NoTargetDirectory", "my-app", "echo built",
                    [](BuildSandbox& s) {
                      unlink(s.InProject("target/target.tar").c_str());
                      rmdir(s.InProject("target").c_str());
                    },
                    "built\n\nFailed to build project Failed to create tar file: open "
                    "target/target.tar: no such file or directory\n",
                    ArchiveState::kAbsent},
        RustFailure{"ModuleUnderAnotherName",
                    "my-app",
                    kModuleOnly + "printf x > target/wasm32-wasip1/release/my_app.wasm",
                    nullptr,
                    "\nFailed to build project failed write wasmfile: Could not open file "
                    "'target/wasm32-wasip1/release/my-app.wasm', got error 'open "
                    "target/wasm32-wasip1/release/my-app.wasm: no such file or directory'\n",
                    ArchiveState::kEntries,
                    {"resources"}},
        RustFailure{"FifoUnderResources",
                    "my-app",
                    kModuleOnly,
                    [](BuildSandbox& s) {
                      // Entries go in byte order: a, then d/, and then the fifo inside d stops the
                      // build, so z does not get archived.
                      MakeDirs(s.InProject("resources/d"));
                      WriteFile(s.InProject("resources/a"), "a");
                      mkfifo(s.InProject("resources/d/fifo").c_str(), 0644);
                      WriteFile(s.InProject("resources/z"), "z");
                    },
                    "\nFailed to build project Failed to create resources folder: tar: cannot add "
                    "non-regular file\n",
                    ArchiveState::kEntries,
                    {"resources/a", "resources/d/"}},
        RustFailure{"SocketUnderResources",
                    "my-app",
                    kModuleOnly,
                    [](BuildSandbox& s) {
                      MakeDirs(s.InProject("resources"));
                      // A socket node made with mknod; the archive is left readable but holds no
                      // entry.
                      mknod(s.InProject("resources/sock").c_str(), S_IFSOCK | 0644, 0);
                    },
                    "\nFailed to build project Failed to create resources folder: tar: cannot add "
                    "non-regular file\n",
                    ArchiveState::kEntries,
                    {}},
        invalidName("Slash", "a/b", "target/wasm32-wasip1/release/a/b.wasm"),
        invalidName("Climbing", "../../../x", "x.wasm"), invalidName("Absolute", "/tmp/x", ""),
        // The message shows what was refused, escaped, never the raw bytes.
        invalidName("QuoteAndSlash", "a\"/b", "", "a\\\"/b"),
        invalidName("NulAndQuote", std::string("a\0b\"c", 5), "", "a\\x00b\\\"c"),
        invalidName("TerminalEscapeAndSlash", "\x1b[31m/x", "", "\\x1b[31m/x")),
    [](const ::testing::TestParamInfo<RustFailure>& info) { return std::string(info.param.Name); });

TEST(BuildRust, ManifestNamesTheModuleEntryExactly) {
  // Names with +, &, <, > and quotes, which the module entry and the manifest must carry
  // unchanged.
  for (std::string name : {"a+b", "x&y<z>'q\""}) {
    SCOPED_TRACE(name);
    BuildSandbox s;
    s.ProjectFile("projectname=" + name + "\nlanguage=rust\n");
    s.BinTool("cargo", kModuleOnly + "printf M > 'target/wasm32-wasip1/release/'\"$MODULE\"");
    std::vector<std::string> env = s.Env();
    env.push_back("MODULE=" + name + ".wasm");
    // Runs the tool directly, with an absolute project path and the test's own working directory.
    RunResult r = RunZafto({"build", s.Project()}, {.Env = env});
    EXPECT_EQ(r.Out, std::string(kRustHead).append("\nBuild project ").append(name).append("\n"));
    std::vector<TarEntry> got = ReadArchive(s.InProject("target/target.tar"), nullptr);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].Name, name + ".wasm");
    EXPECT_EQ(got[1].Data, "M");
    EXPECT_EQ(got[2].Data, "manifest_version=1\nmainfile=" + name + ".wasm");
  }
}

// The command's own checks, before any handler runs.
struct CommandFailure {
  const char* Name;
  std::function<std::string(BuildSandbox&)> Setup;  // returns the directory argument
  std::string Out;                                  // {D} stands for the directory argument
};

void PrintTo(const CommandFailure& c, std::ostream* os) { *os << c.Name; }

class BuildCommandFails : public ::testing::TestWithParam<CommandFailure> {};

TEST_P(BuildCommandFails, PrintsOneLineAndEndsWithStatus2) {
  const CommandFailure& c = GetParam();
  BuildSandbox s;
  s.BinTool("cargo", kCargoModule);
  s.BinTool("npm", "");
  std::string dir = c.Setup(s);
  RunResult r = s.Build({dir});
  EXPECT_EQ(r.Out, replace(c.Out, "{D}", dir));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(s.Calls(), "") << "no handler may run";
}

INSTANTIATE_TEST_SUITE_P(
    Checks, BuildCommandFails,
    ::testing::Values(
        CommandFailure{"Missing", [](BuildSandbox& s) { return s.Root() + "/nothing"; },
                       "Could not open project directory: stat {D}: no such file or directory\n"},
        CommandFailure{"ParentIsAFile",
                       [](BuildSandbox& s) {
                         WriteFile(s.Root() + "/file", "");
                         // A path through a regular file: stat fails with "not a directory" before
                         // the tool's own directory check.
                         return s.Root() + "/file/app";
                       },
                       "Could not open project directory: stat {D}: not a directory\n"},
        CommandFailure{"RegularFile",
                       [](BuildSandbox& s) {
                         // A regular file with valid project text is still refused, by the tool's
                         // own directory check.
                         WriteFile(s.Root() + "/file", "language=rust\n");
                         return s.Root() + "/file";
                       },
                       "The project {D} is not a directory\n"},
        CommandFailure{"NoProjectFile", [](BuildSandbox& s) { return s.Project(); },
                       "The project {D} does not contain a quorix.project file\n"},
        CommandFailure{"ProjectFileIsADirectory",
                       [](BuildSandbox& s) {
                         // A directory named quorix.project exists but cannot be read as the
                         // project file.
                         MakeDirs(s.InProject("quorix.project"));
                         return s.Project();
                       },
                       "Error reading quorix.project in project {D}\n"},
        // The whole file is read before the language is looked at.
        CommandFailure{"LineTooLong",
                       [](BuildSandbox& s) {
                         // The language line comes first, yet a line of 65536 bytes after it makes
                         // the read fail.
                         s.ProjectFile("language=rust\nprojectname=p\n" + std::string(65536, 'x') +
                                       "\n");
                         return s.Project();
                       },
                       "Error reading quorix.project in project {D}\n"},
        CommandFailure{"LanguageWithCapital",
                       [](BuildSandbox& s) {
                         // The language value is matched case-sensitively and quoted in the
                         // message as given.
                         s.ProjectFile("language=Rust\n");
                         return s.Project();
                       },
                       "Rust is not a supported language\n"},
        CommandFailure{"NoLanguage",
                       [](BuildSandbox& s) {
                         // Neither "# language" nor "Language" is the key language, so the
                         // language is empty and the message starts with a blank.
                         s.ProjectFile("# language=rust\nprojectname=p\nLanguage=rust");
                         return s.Project();
                       },
                       " is not a supported language\n"},
        CommandFailure{"HashAfterLanguage",
                       [](BuildSandbox& s) {
                         // A # after a value belongs to it: the rest of the line is quoted as the
                         // language.
                         s.ProjectFile("language=rust # compiled\n");
                         return s.Project();
                       },
                       "rust # compiled is not a supported language\n"}),
    [](const ::testing::TestParamInfo<CommandFailure>& info) {
      return std::string(info.param.Name);
    });

TEST(BuildCommand, AcceptsALinkToTheProjectDirectory) {
  BuildSandbox s;
  // Lines ending in a carriage return and a line feed are read like plain line feeds, so the name
  // prints as my-app.
  s.ProjectFile("language=rust\r\nprojectname=my-app\r\n");
  s.BinTool("cargo", kCargoModule);
  std::string link = s.Root() + "/link";
  // The tool is given the link, not the directory it leads to.
  ASSERT_EQ(symlink(s.Project().c_str(), link.c_str()), 0);
  RunResult r = s.Build({link});
  EXPECT_EQ(r.Out, kRustHead + "\nBuild project my-app\n");
  EXPECT_EQ(r.ExitCode, 0);
}

// ---- The archive meets a write error -------------------------------------------------------

// The build under shell limits; SIGXFSZ is ignored, so a write beyond the file size limit fails
// with "file too large" as a write to a full disk fails.
RunResult buildUnderLimits(const BuildSandbox& s, const std::string& limits,
                           const std::vector<std::string>& args) {
  // sh applies the limits, ignores SIGXFSZ and then execs the tool, passed as $0, with build and
  // args; the limits and the ignored signal survive the exec and apply to the tool.
  std::vector<std::string> shArgs = {"-c", limits + "\ntrap '' XFSZ\nexec \"$0\" build \"$@\"",
                                     ZaftoBin()};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  return Run("/bin/sh", shArgs, {.Env = s.Env(), .Cwd = s.Root()});
}

// A write failure of the archive met at one step; the cases count each unit of ulimit -f as one
// 512-byte tar block.
struct ArchiveWriteFailure {
  const char* Name;
  bool Javascript;
  std::function<void(BuildSandbox&)> Resources;
  // "ulimit" lines; empty: target/target.tar is a link to /dev/full, where every write fails.
  std::string Limits;
  std::string Error;  // after "Failed to build project "
};

void PrintTo(const ArchiveWriteFailure& c, std::ostream* os) { *os << c.Name; }

class BuildArchiveWriteFails : public ::testing::TestWithParam<ArchiveWriteFailure> {};

TEST_P(BuildArchiveWriteFails, ReportsTheStepThatMetTheError) {
  const ArchiveWriteFailure& c = GetParam();
  BuildSandbox s;
  std::string before;
  std::vector<std::string> args;
  if (c.Javascript) {
    s.ProjectFile("projectname=app\nlanguage=javascript\n");
    jsStandIns(s, kNpmBody, "wizer");
    before = kJsHead + kRollupOk;
    args = {"-x", s.Bin() + "/wizer", s.Project()};
  } else {
    s.ProjectFile("projectname=my-app\nlanguage=rust\n");
    s.BinTool("cargo", kCargoModule);
    before = kRustHead + "\n";
    args = {s.Project()};
  }
  MakeDirs(s.InProject("target"));
  if (c.Limits.empty()) {
    // Opening target/target.tar follows the link to /dev/full, so the open succeeds and every
    // write fails with "no space left on device".
    ASSERT_EQ(symlink("/dev/full", s.InProject("target/target.tar").c_str()), 0);
  }
  if (c.Resources) c.Resources(s);

  RunResult r = c.Limits.empty() ? s.Build(args) : buildUnderLimits(s, c.Limits, args);
  // Every step before the archive's runs as usual; the failure is the only line after them, and
  // nothing reaches standard error.
  EXPECT_EQ(r.Out, before + "Failed to build project " + c.Error + "\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 2);
}

void smallResource(BuildSandbox& s) {
  MakeDirs(s.InProject("resources"));
  WriteFile(s.InProject("resources/small.txt"), "small\n");
}

void largeResource(BuildSandbox& s) {
  MakeDirs(s.InProject("resources"));
  // A resource of 300 KiB; like the small one and a missing directory, it meets the error in the
  // resources step.
  WriteFile(s.InProject("resources/large.bin"), std::string(size_t{300} * 1024, 'L'));
}

void emptyResources(BuildSandbox& s) { MakeDirs(s.InProject("resources")); }

void twoMiBResource(BuildSandbox& s) {
  MakeDirs(s.InProject("resources"));
  // Two MiB, 4096 blocks of data: with its header, the module's two blocks and the manifest's two,
  // the entries take 4101 blocks, so a limit of 4102 leaves room for one of the two end blocks.
  WriteFile(s.InProject("resources/two.bin"), std::string(size_t{2} << 20, 'T'));
}

const std::string kFullResources =
    "Failed to create resources folder: write target/target.tar: no space left on device";
const std::string kRustModule = "target/wasm32-wasip1/release/my-app.wasm";
// The two zero blocks that end the archive are written when it is closed, so a limit met there is
// reported by the close.
const std::string kTooLargeAtClose =
    "Failed to close tar file: write target/target.tar: file too large";

// For Rust without a resources directory, the bare "resources" entry takes one block, the module
// header one, "MODULE" padded one, and the manifest header and data one each; so a limit of 2
// fails in the module data, 3 at the manifest header and 6 at the second end block.
INSTANTIATE_TEST_SUITE_P(
    Steps, BuildArchiveWriteFails,
    ::testing::Values(
        ArchiveWriteFailure{"RustNoResources", false, nullptr, "", kFullResources},
        ArchiveWriteFailure{"RustSmallResource", false, smallResource, "", kFullResources},
        ArchiveWriteFailure{"RustLargeResource", false, largeResource, "", kFullResources},
        ArchiveWriteFailure{"JavascriptNoResources", true, nullptr, "", kFullResources},
        ArchiveWriteFailure{"JavascriptSmallResource", true, smallResource, "", kFullResources},
        ArchiveWriteFailure{"JavascriptLargeResource", true, largeResource, "", kFullResources},
        // An empty resources directory writes nothing: the module entry meets the error.
        ArchiveWriteFailure{"RustEmptyResources", false, emptyResources, "",
                            "failed write wasmfile: Could not write header for file '" +
                                kRustModule +
                                "', got error 'write target/target.tar: no space left on device'"},
        ArchiveWriteFailure{"JavascriptEmptyResources", true, emptyResources, "",
                            "failed write wasmfile: Could not write header for file "
                            "'target/main_wizer.wasm', got error 'write target/target.tar: no "
                            "space left on device'"},
        // Room for two blocks: the "resources" entry and the module's header.
        ArchiveWriteFailure{"RustModuleData", false, nullptr, "ulimit -f 2",
                            "failed write wasmfile: Could not copy the file '" + kRustModule +
                                "' data to the tarball, got error 'write target/target.tar: file "
                                "too large'"},
        // Room for three: the module's data too, but not the manifest's header.
        ArchiveWriteFailure{"RustManifest", false, nullptr, "ulimit -f 3",
                            "Failed to write quorix.manifest"},
        // Room for every entry and one of the two zero blocks that end the archive.
        ArchiveWriteFailure{"RustEndBlocks", false, nullptr, "ulimit -f 6", kTooLargeAtClose},
        // The limit must leave room for the engine module that the build writes first: a
        // resource of 4096 blocks makes the archive larger than it.
        ArchiveWriteFailure{"JavascriptEndBlocks", true, twoMiBResource, "ulimit -f 4102",
                            kTooLargeAtClose}),
    [](const ::testing::TestParamInfo<ArchiveWriteFailure>& info) {
      return std::string(info.param.Name);
    });

// ---- The file size limit with its signal at the default action ---------------------------

// The limit hits the archive inside one step's bytes; the signal that would end the tool there
// is left at its default action, as a shell's ulimit -f leaves it.
struct SizeLimitCase {
  const char* Name;
  std::function<void(BuildSandbox&)> Resources;
  int Bytes;          // the limit
  std::string Error;  // after "Failed to build project "
  std::string Cargo = kCargoModule;
};

void PrintTo(const SizeLimitCase& c, std::ostream* os) { *os << c.Name; }

class BuildPastTheFileSizeLimit : public ::testing::TestWithParam<SizeLimitCase> {};

TEST_P(BuildPastTheFileSizeLimit, ReportsTheStepThatMetIt) {
  const SizeLimitCase& c = GetParam();
  const std::string prlimit = "/usr/bin/prlimit";
  // The test is skipped where prlimit is not installed at that path.
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << prlimit;
  BuildSandbox s;
  s.ProjectFile("projectname=my-app\nlanguage=rust\n");
  s.BinTool("cargo", c.Cargo);
  if (c.Resources) c.Resources(s);

  // Run starts the child with the standard signal actions, and prlimit only sets the limit in
  // bytes, so SIGXFSZ reaches the tool at its default action.
  RunResult r = testing::Run(
      prlimit, {"--fsize=" + std::to_string(c.Bytes), "--", ZaftoBin(), "build", s.Project()},
      {.Env = s.Env(), .Cwd = s.Root()});
  // Signal 0 shows that the limit did not end the tool by a signal; it reports the failed write
  // instead.
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(r.Out, kRustHead + "\nFailed to build project " + c.Error + "\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, 2);
}

// Worked limits: a resources directory has no entry of its own, so 512 header bytes plus 1000 data
// bytes make 1512; 1100 passes the 1024 bytes of the bare entry and the module header plus 76 of
// the module's 1000; 2100 holds four full blocks and the manifest's 39 bytes (2087) but not the
// padding to 2560.
INSTANTIATE_TEST_SUITE_P(
    Steps, BuildPastTheFileSizeLimit,
    ::testing::Values(
        // The header of large.bin and 1000 bytes of its data fit.
        SizeLimitCase{"InsideAResource", largeResource, 1512,
                      "Failed to create resources folder: write target/target.tar: file too "
                      "large"},
        // "resources", the module's header and part of its 1000 bytes.
        SizeLimitCase{"InsideTheModule", nullptr, 1100,
                      "failed write wasmfile: Could not copy the file '" + kRustModule +
                          "' data to the tarball, got error 'write target/target.tar: file too "
                          "large'",
                      "mkdir -p target/wasm32-wasip1/release\n"
                      "head -c 1000 /dev/zero > " +
                          kRustModule},
        // Every entry's bytes, but not the manifest's padding and the two zero blocks.
        SizeLimitCase{"InsideTheEnd", nullptr, 2100, kTooLargeAtClose}),
    [](const ::testing::TestParamInfo<SizeLimitCase>& info) {
      return std::string(info.param.Name);
    });

// The tool holds back the signals of a failed write for itself only: a tool-chain program starts
// with none blocked, and with both at their default action.
TEST(BuildCommand, ToolChainStartsWithTheWriteSignalsAtTheirDefault) {
  BuildSandbox s;
  s.ProjectFile("projectname=my-app\nlanguage=rust\n");
  s.BinTool("cargo", kCargoModule +
                         "while read -r key value; do\n"
                         "  case $key in SigBlk:|SigIgn:) echo \"$key $value\" ;; esac\n"
                         "done < /proc/$$/status");
  RunResult r = s.Build({s.Project()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out;
  std::vector<std::string> masks;
  // Collects each line from "Sig" up to its line feed; exactly two, the blocked mask and the
  // ignored mask, must appear.
  for (size_t at = 0; (at = r.Out.find("Sig", at)) != std::string::npos; ++at) {
    masks.push_back(r.Out.substr(at, r.Out.find('\n', at) - at));
  }
  ASSERT_EQ(masks.size(), 2u) << r.Out;
  EXPECT_EQ(masks[0], "SigBlk: 0000000000000000");
  // Skips the 8 bytes "SigIgn: " and reads the hexadecimal mask, in which signal n is bit n-1;
  // SIGPIPE, 13, is bit 12 (0x1000).
  const unsigned long long ignored = std::stoull(masks[1].substr(8), nullptr, 16);
  for (int sig : {SIGPIPE, SIGXFSZ}) {
    EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << masks[1] << " ignores signal " << sig;
  }
}

// ---- A resources tree as deep as a path may be, under low limits ---------------------------

// resources/d/d/.../d with levels directories and a file f in the deepest, made one level at a
// time through descriptors: the whole path from the sandbox's root is longer than a path may be.
// With siblings, every directory also holds a file z, which comes after d's whole subtree.
void deepTree(const std::string& resources, int levels, bool siblings) {
  // Each level is made and opened relative to the one above through openat, so no path the test
  // passes grows with the depth; the parent's descriptor is closed once the child's is open.
  MakeDirs(resources);
  int fd = open(resources.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    if (siblings) {
      int z = openat(fd, "z", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(z, 0) << "level " << i;
      close(z);
    }
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << "level " << i;
    int below = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = below;
    ASSERT_GE(fd, 0) << "level " << i;
  }
  int f = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // With siblings, the deepest directory also gets a z, after f.
  if (siblings) close(openat(fd, "z", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(fd);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "deep", 4), 4);
  close(f);
}

// The directory path for levels; e.g. 2 gives "resources/d/d".
std::string deepPath(int levels) {
  std::string path = "resources";
  for (int i = 0; i < levels; ++i) path += "/d";
  return path;
}

// "resources", a "/d" per level and "/f": the deepest tree whose file's path still fits.
constexpr int kDeepestLevels = (PATH_MAX - 1 - 9 - 2) / 2;

// With Linux's PATH_MAX of 4096, kDeepestLevels is (4096 - 12) / 2 = 2042, and "resources" plus
// 2042 "/d" and "/f" is 9 + 4084 + 2 = 4095 bytes, leaving room for the terminating zero byte.
struct DeepTreeCase {
  const char* Name;
  int Levels;
  std::string ErrorPath;  // the path the build fails on; empty: the build succeeds
  bool Siblings = false;  // every directory has an entry left after its subdirectory
};

void PrintTo(const DeepTreeCase& c, std::ostream* os) { *os << c.Name; }

class BuildDeepTree : public ::testing::TestWithParam<DeepTreeCase> {};

TEST_P(BuildDeepTree, UnderFewDescriptorsAndASmallStack) {
  const DeepTreeCase& c = GetParam();
  BuildSandbox s;
  s.ProjectFile("projectname=my-app\nlanguage=rust\n");
  s.BinTool("cargo", kCargoModule);
  deepTree(s.InProject("resources"), c.Levels, c.Siblings);
  // deepTree's failed ASSERTs leave only deepTree, so the test has to stop here itself.
  if (::testing::Test::HasFatalFailure()) return;

  // 64 descriptors are far fewer than the thousands of levels, so the build succeeds only if the
  // tool does not keep one open per level while it walks the tree.
  RunResult r = buildUnderLimits(s, "ulimit -n 64\nulimit -s 1024", {s.Project()});
  EXPECT_EQ(r.Err, "");
  if (c.ErrorPath.empty()) {
    EXPECT_EQ(r.Out, kRustHead + "\nBuild project my-app\n");
    EXPECT_EQ(r.ExitCode, 0);
    std::vector<std::string> entryNames =
        names(ReadArchive(s.InProject("target/target.tar"), nullptr));
    const size_t levels = static_cast<size_t>(c.Levels);
    // levels directory entries, f, the module and the manifest; with siblings, one z in resources
    // and one in each of the levels directories adds levels + 1 more.
    ASSERT_EQ(entryNames.size(), levels + 3 + (c.Siblings ? levels + 1 : 0));
    EXPECT_EQ(entryNames[0], "resources/d/");
    // Directories come first, one per level, then f at index levels; with siblings the deepest z
    // follows, and the z's come back up the tree, ending with resources/z at 2 * levels + 1.
    EXPECT_EQ(entryNames[levels], deepPath(c.Levels) + "/f");
    if (c.Siblings) {
      EXPECT_EQ(entryNames[levels + 1], deepPath(c.Levels) + "/z");
      EXPECT_EQ(entryNames[2 * levels + 1], "resources/z");
    }
    // The file's path is PATH_MAX - 1 bytes, the longest that fits.
    EXPECT_EQ(deepPath(c.Levels).size() + 2, static_cast<size_t>(PATH_MAX - 1));
  } else {
    // The failing path is relative to the project, as the tool opens it.
    EXPECT_EQ(r.Out, kRustHead +
                         "\nFailed to build project Failed to create resources folder: open " +
                         c.ErrorPath + ": file name too long\n");
    EXPECT_EQ(r.ExitCode, 2);
  }
  // Deeper than the test support's own clean-up can reach by path.
  EXPECT_EQ(testing::Run("/bin/rm", {"-rf", s.InProject("resources")}).ExitCode, 0);
}

// In FileOneLevelTooDeep every directory path fits (at most PATH_MAX - 1 bytes) but the file's
// path is PATH_MAX + 1. In DirectoryTooDeep the directory at level kDeepestLevels + 2 is the first
// whose own path, 9 + 2 * (kDeepestLevels + 2) bytes, is too long.
INSTANTIATE_TEST_SUITE_P(
    Depths, BuildDeepTree,
    ::testing::Values(DeepTreeCase{"DeepestThatFits", kDeepestLevels, ""},
                      // Each level's directory is still to be finished when its subdirectory's
                      // turn comes.
                      DeepTreeCase{"DeepestWithASiblingAtEveryLevel", kDeepestLevels, "", true},
                      // One byte too long: the file's path, then a directory's.
                      DeepTreeCase{"FileOneLevelTooDeep", kDeepestLevels + 1,
                                   deepPath(kDeepestLevels + 1) + "/f"},
                      DeepTreeCase{"DirectoryTooDeep", kDeepestLevels + 3,
                                   deepPath(kDeepestLevels + 2)}),
    [](const ::testing::TestParamInfo<DeepTreeCase>& info) {
      return std::string(info.param.Name);
    });

// ---- Tools that leave a process behind on their output ----------------------------------------

// A build tool that exits at once but leaves a process holding its output. The build goes on when
// the tool ends, not when that process does.
struct LeftBehindCase {
  const char* Name;
  const char* Language;
  const char* Tool;  // the stand-in that leaves "sleep 30" behind
  std::string Out;   // before "Build project app\n"
};

void PrintTo(const LeftBehindCase& c, std::ostream* os) { *os << c.Name; }

class BuildLeftBehind : public ::testing::TestWithParam<LeftBehindCase> {};

TEST_P(BuildLeftBehind, GoesOnWhenTheToolExits) {
  const LeftBehindCase& c = GetParam();
  BuildSandbox s;
  s.ProjectFile(std::string("projectname=app\nlanguage=") + c.Language + "\n");
  const std::string leave = "/bin/sleep 30 &\necho $! >> \"$LOGDIR/pids\"\necho exited\n";
  const std::string rustModule =
      "mkdir -p target/wasm32-wasip1/release\nprintf M > target/wasm32-wasip1/release/app.wasm\n";
  if (std::string(c.Language) == "rust") {
    s.BinTool("cargo", rustModule + leave);
  } else {
    jsStandIns(s, std::string(c.Tool) == "npm" ? leave : kNpmBody, "wizer");
  }
  auto start = std::chrono::steady_clock::now();
  // -x is passed for Rust too, where it plays no part.
  RunResult r = s.Build({"-x", s.Bin() + "/wizer", s.Project()});
  auto took = std::chrono::steady_clock::now() - start;
  // The processes left behind end with the test, by their recorded pids.
  std::ifstream pids(s.Logs() + "/pids");
  int killed = 0;
  // Each recorded pid is killed and counted; exactly one process must have been left behind.
  for (pid_t pid; pids >> pid; ++killed) ::kill(pid, SIGKILL);
  EXPECT_EQ(killed, 1);
  // Far below the 30 seconds for which the pipe stays open.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(r.Out, c.Out + "Build project app\n");
  EXPECT_EQ(r.ExitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Tools, BuildLeftBehind,
                         ::testing::Values(LeftBehindCase{"Cargo", "rust", "cargo",
                                                          kRustHead + "exited\n\n"},
                                           LeftBehindCase{"Npm", "javascript", "npm",
                                                          kJsHead + "exited\n\nExecuting rollup\n"
                                                                    "src/js/index.js -> target\n"
                                                                    "created target/index.js\n\n"}),
                         [](const ::testing::TestParamInfo<LeftBehindCase>& info) {
                           return std::string(info.param.Name);
                         });

// ---- Rust project names that are plain once ".wasm" is appended -------------------------------

// "", "." and ".." become ".wasm", "..wasm" and "...wasm": ordinary names in the release directory
// and in the archive.
TEST(BuildRust, NamesThatAreDotsWithTheSuffixArePlain) {
  // The loop variable is a copy, so each name is a std::string that can be appended to.
  for (std::string name : {"", ".", ".."}) {
    SCOPED_TRACE("\"" + name + "\"");
    BuildSandbox s;
    s.ProjectFile("projectname=" + name + "\nlanguage=rust\n");
    std::string cargo = kModuleOnly;
    cargo.append("printf M > 'target/wasm32-wasip1/release/").append(name).append(".wasm'");
    s.BinTool("cargo", cargo);
    RunResult r = s.Build({s.Project()});
    std::string out = kRustHead;
    out.append("\nBuild project ").append(name).append("\n");
    EXPECT_EQ(r.Out, out);
    EXPECT_EQ(r.ExitCode, 0);
    std::vector<TarEntry> got = ReadArchive(s.InProject("target/target.tar"), nullptr);
    EXPECT_EQ(names(got),
              (std::vector<std::string>{"resources", name + ".wasm", "quorix.manifest"}));
    // The entries are looked at only when there are three, so a wrong count fails once above and
    // no index runs past the end.
    if (got.size() == 3) {
      EXPECT_EQ(got[1].Data, "M");
      EXPECT_EQ(got[2].Data, "manifest_version=1\nmainfile=" + name + ".wasm");
    }
  }
}

}  // namespace
}  // namespace zafto::testing
