/*
 * Runs the Rust project handler's dependency check against scripted cargo and rustup programs, and
 * compares its full written output and its outcome. Each RustCheck row installs the scripts
 * through StandIns, calls ValidateDependencies with a StringWriter, and checks the text, whether
 * an error came back and, on error, the fixed summary message. The expected texts show two checks
 * in order: cargo's version line against a minimum of 1.66.0, then a search of rustup's target
 * listing for wasm32-wasip1. The second check runs whatever the first one reports.
 */
#include "languagesupport/rust.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/output.h"
#include "stand_ins.h"

namespace zafto::languagesupport {
namespace {

// Named in the install hints after both cargo and rustup failures.
const std::string kRustUrl = "https://www.rust-lang.org/tools/install";
// Summary message for any failed check; the details go only to the writer.
const std::string kUnmet = "one or more dependencies are not met see output for details";

// One parameter row: the scripts for cargo and rustup, the expected writer text, and whether an
// error is expected.
struct RustCheck {
  const char* Name;
  // Same convention for Rustup: nullptr leaves it off PATH.
  const char* Cargo;  // stand-in body; nullptr: no cargo on the path
  const char* Rustup;
  std::string Out;
  bool Fails;
};

// Makes gtest show only the case name when a parameter appears in a failure message.
void PrintTo(const RustCheck& c, std::ostream* os) { *os << c.Name; }

class RustValidate : public ::testing::TestWithParam<RustCheck> {};

TEST_P(RustValidate, WritesEveryCheck) {
  const RustCheck& c = GetParam();
  // Kept alive across the call, because its destructor restores PATH and the working directory.
  testing::StandIns tools;
  if (c.Cargo) tools.Tool("cargo", c.Cargo);
  if (c.Rustup) tools.Tool("rustup", c.Rustup);
  StringWriter out;
  // The handler object is made fresh for each row, so no state carries over between cases.
  Error err = RustProjectHandler().ValidateDependencies(out);
  EXPECT_EQ(out.Text(), c.Out);
  EXPECT_EQ(static_cast<bool>(err), c.Fails);
  // The message is only compared when an error came back.
  if (err) {
    EXPECT_EQ(err.Message(), kUnmet);
  }
}

// A usual cargo version line, the version followed by a parenthesized hash and date. Rows that
// test only the target search share it.
const char* kCargo183 = "echo 'cargo 1.83.0 (5ffbef321 2024-10-29)'";
// A listing with the wanted target on its own line among others.
const char* kTargets = "printf 'wasm32-wasip1\\nx86_64-unknown-linux-gnu\\n'";
const std::string kCargoOk = "Checking rust version...\nCargo version 1.83.0 is OK\n";
// Heading written before the target search, whatever the outcome.
const std::string kTargetHead = "Checking that target wasm32-wasip1 is installed...\n";
const std::string kTargetOk = kTargetHead + "Found target wasm32-wasip1 OK\n";
// Written when the listing lacks the target. The rows show it follows the listing text itself and
// one blank line.
const std::string kNoTarget =
    "Failed to find the wasm32-wasip1 target check output above for more details.\n"
    "You can install wasm32-wasip1 using 'rustup target add wasm32-wasip1'\n";
// Written when cargo ran cleanly but its output is not one well-formed version line. The rows show
// the raw output and one blank line written before it.
const std::string kNoMatch =
    "Failed to find the cargo command check output above for more details.\n";

// Version rows cover above, at and below 1.66.0, and output shapes that match or do not:
// surrounding blank lines, stderr ignored, a -nightly suffix, two lines, and no version. Target
// rows show that a -threads variant with leading blanks still counts, so the name is sought within
// the listing, not as a whole line. A failing rustup still has its output searched. When rustup is
// absent, the not-found message is followed by an empty listing, a blank line and kNoTarget.
INSTANTIATE_TEST_SUITE_P(
    Checks, RustValidate,
    ::testing::Values(
        RustCheck{"AllPresent", kCargo183, kTargets, kCargoOk + kTargetOk, false},
        RustCheck{"CargoAtMinimum", "echo 'cargo 1.66.0 (d65d197ad 2022-11-15)'", kTargets,
                  "Checking rust version...\nCargo version 1.66.0 is OK\n" + kTargetOk, false},
        RustCheck{"CargoTooOld", "echo 'cargo 1.65.0 (4bc8f24d3 2022-10-20)'", kTargets,
                  "Checking rust version...\n"
                  "Rust/cargo version 1.65.0 is below the minimum required version (1.66.0)\n"
                  "Install a later version of rust. If you are using rustup this can be done "
                  "using 'rustup update'\n" +
                      kTargetOk,
                  true},
        // Blank lines around the one version line go; what cargo says on stderr is not read.
        RustCheck{"BlankLinesAndStderr",
                  "printf '\\n\\ncargo 1.70.0 (x)\\n\\n'; echo 'cargo 9.9.9 (y)' >&2", kTargets,
                  "Checking rust version...\nCargo version 1.70.0 is OK\n" + kTargetOk, false},
        RustCheck{"PrereleaseDoesNotMatch", "echo 'cargo 1.85.0-nightly (x 2024-12-01)'", kTargets,
                  "Checking rust version...\ncargo 1.85.0-nightly (x 2024-12-01)\n\n" + kNoMatch +
                      kTargetOk,
                  true},
        RustCheck{"TwoLinesDoNotMatch", "printf 'cargo 1.70.0 (x\\ny)\\n'", kTargets,
                  "Checking rust version...\ncargo 1.70.0 (x\ny)\n\n" + kNoMatch + kTargetOk, true},
        RustCheck{"NoVersionDoesNotMatch", "echo 'cargo  (x)'", kTargets,
                  "Checking rust version...\ncargo  (x)\n\n" + kNoMatch + kTargetOk, true},
        RustCheck{"CargoFails", "echo 'cargo 1.83.0 (x)'; exit 101", kTargets,
                  "Checking rust version...\nexit status 101\n"
                  "Failed to run cargo command to check version make sure you have Rust "
                  "installed.\n"
                  "Install Rust by following the instructions on " +
                      kRustUrl + "\n" + kTargetOk,
                  true},
        RustCheck{"ThreadsTargetCounts", kCargo183, "echo '  wasm32-wasip1-threads'",
                  kCargoOk + kTargetOk, false},
        RustCheck{"TargetMissing", kCargo183, "echo x86_64-unknown-linux-gnu",
                  kCargoOk + kTargetHead + "x86_64-unknown-linux-gnu\n\n" + kNoTarget, true},
        // A failed listing is still searched, its standard error included.
        RustCheck{"ListingFailsButNamesTheTarget", kCargo183,
                  "echo wasm32-wasip1; echo 'error: x' >&2; exit 1",
                  kCargoOk + kTargetHead +
                      "exit status 1\n"
                      "Failed to run rustup command to check version make sure you have rustup "
                      "installed.\n"
                      "Install rustup by following the instructions on " +
                      kRustUrl + "\nFound target wasm32-wasip1 OK\n",
                  true},
        RustCheck{"ListingFailsWithoutTarget", kCargo183,
                  "echo 'error: no default toolchain' >&2; exit 1",
                  kCargoOk + kTargetHead +
                      "exit status 1\n"
                      "Failed to run rustup command to check version make sure you have rustup "
                      "installed.\n"
                      "Install rustup by following the instructions on " +
                      kRustUrl + "\nerror: no default toolchain\n\n" + kNoTarget,
                  true},
        RustCheck{"NeitherInstalled", nullptr, nullptr,
                  "Checking rust version...\n"
                  "exec \"cargo\": executable file not found in PATH\n"
                  "Failed to run cargo command to check version make sure you have Rust "
                  "installed.\n"
                  "Install Rust by following the instructions on " +
                      kRustUrl + "\n" + kTargetHead +
                      "exec \"rustup\": executable file not found in PATH\n"
                      "Failed to run rustup command to check version make sure you have rustup "
                      "installed.\n"
                      "Install rustup by following the instructions on " +
                      kRustUrl + "\n\n" + kNoTarget,
                  true}),
    [](const ::testing::TestParamInfo<RustCheck>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace zafto::languagesupport
