/*
 * Runs the JavaScript project handler's dependency check against scripted node and npm programs,
 * and compares every line it writes and whether it fails. Each JsCheck row installs up to two
 * shell scripts through StandIns, which points PATH at a private bin directory for the test's
 * lifetime, then calls ValidateDependencies with a StringWriter. The expected texts show that node
 * is checked before npm, and that the npm check still runs after the node check has failed. Any
 * failure comes back as the single summary error kUnmet, with the details only on the writer.
 */
#include "languagesupport/javascript.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/output.h"
#include "stand_ins.h"

namespace zafto::languagesupport {
namespace {

// Install page named after a failed or too-old node check. After a failed npm run the expected
// text names this page too, not kNpmUrl.
const std::string kNodeUrl = "https://nodejs.org/en/learn/getting-started/how-to-install-nodejs";
// Named only when npm runs but reports a version below its minimum.
const std::string kNpmUrl = "https://docs.npmjs.com/downloading-and-installing-node-js-and-npm";
// The one error message for any failed check, whichever check failed and however many did.
const std::string kUnmet = "one or more dependencies are not met see output for details";

// One parameter row: the scripts for the two programs, the exact text expected on the writer, and
// whether an error is expected.
struct JsCheck {
  // Also becomes the test's name suffix, through the name generator passed to the instantiation.
  const char* Name;
  const char* Node;  // stand-in body; nullptr: no node on the path
  // Same convention as Node: nullptr leaves npm off PATH.
  const char* Npm;
  // Every line the handler writes, in order, each with its trailing newline.
  std::string Out;
  bool Fails;
};

// Makes gtest show only the case name when a parameter appears in a failure message, instead of
// the struct's raw bytes.
void PrintTo(const JsCheck& c, std::ostream* os) { *os << c.Name; }

class JsValidate : public ::testing::TestWithParam<JsCheck> {};

TEST_P(JsValidate, WritesEveryCheck) {
  const JsCheck& c = GetParam();
  // Must outlive the call below, because its destructor restores PATH and the working directory.
  testing::StandIns tools;
  // For nullptr no script is written, so PATH holds no node at all and the run fails with the
  // not-found message seen in NeitherInstalled.
  if (c.Node) tools.Tool("node", c.Node);
  if (c.Npm) tools.Tool("npm", c.Npm);
  StringWriter out;
  Error err = JsProjectHandler().ValidateDependencies(out);
  EXPECT_EQ(out.Text(), c.Out);
  // An Error converts to true only when it holds a failure.
  EXPECT_EQ(static_cast<bool>(err), c.Fails);
  // The message is checked only on failure, so passing rows place no expectation on it.
  if (err) {
    EXPECT_EQ(err.Message(), kUnmet);
  }
}

// A passing check writes a heading line, then an OK line with the version exactly as printed, its
// leading v kept.
const std::string kNodeOk = "Checking node version...\nNode.js version v20.1.0 is OK\n";
const std::string kNpmOk = "Checking npm version...\nnpm version 10.2.4 is OK\n";

// From these rows the minimums are 18.0.0 for node and 9.6.0 for npm. A pre-release of the minimum
// ranks below it, and a two-part "9.6" ranks below "9.6.0". A nonzero exit or a kill signal counts
// as a failed run even after a valid version was printed.
INSTANTIATE_TEST_SUITE_P(
    Checks, JsValidate,
    ::testing::Values(
        JsCheck{"BothAboveMinimum", "echo v20.1.0", "echo 10.2.4", kNodeOk + kNpmOk, false},
        JsCheck{"BothAtMinimum", "echo v18.0.0", "echo 9.6.0",
                "Checking node version...\nNode.js version v18.0.0 is OK\n"
                "Checking npm version...\nnpm version 9.6.0 is OK\n",
                false},
        // Only standard output counts, stripped of white space at both ends.
        JsCheck{"OutputStrippedAndStderrIgnored", "printf '\\n  v19.0.0 \\n'; echo noise >&2",
                "echo 'npm warn' >&2; printf '10.2.4\\r\\n'",
                "Checking node version...\nNode.js version v19.0.0 is OK\n" + kNpmOk, false},
        JsCheck{"NodeTooOld", "echo v17.9.1", "echo 10.2.4",
                "Checking node version...\n"
                "Node.js version v17.9.1 is below the minimum required version (18.0.0)\n"
                "Install a later version of Node.js by following the instructions on " +
                    kNodeUrl + "\n" + kNpmOk,
                true},
        JsCheck{"NodePrereleaseRanksBelow", "echo v18.0.0-rc.1", "echo 10.2.4",
                "Checking node version...\n"
                "Node.js version v18.0.0-rc.1 is below the minimum required version (18.0.0)\n"
                "Install a later version of Node.js by following the instructions on " +
                    kNodeUrl + "\n" + kNpmOk,
                true},
        JsCheck{"NpmWithTwoComponents", "echo v20.1.0", "echo 9.6",
                kNodeOk +
                    "Checking npm version...\n"
                    "npm version 9.6 is below the minimum required version (9.6.0)\n"
                    "Install a later version of npm by following the instructions on " +
                    kNpmUrl + "\n",
                true},
        // A version printed by a failing program is not compared.
        JsCheck{"NodeFailsAfterPrinting", "echo v20.1.0; exit 3", "echo 10.2.4",
                "Checking node version...\nexit status 3\n"
                "Failed to run node command to check version make sure you have node installed.\n"
                "Install Node.js and npm by following the instructions on " +
                    kNodeUrl + "\n" + kNpmOk,
                true},
        JsCheck{"NpmKilled", "echo v20.1.0", "kill -KILL $$",
                kNodeOk +
                    "Checking npm version...\nsignal: killed\n"
                    "Failed to run npm command to check version make sure you have npm installed.\n"
                    "Install Node.js and npm by following the instructions on " +
                    kNodeUrl + "\n",
                true},
        JsCheck{"NeitherInstalled", nullptr, nullptr,
                "Checking node version...\n"
                "exec \"node\": executable file not found in PATH\n"
                "Failed to run node command to check version make sure you have node installed.\n"
                "Install Node.js and npm by following the instructions on " +
                    kNodeUrl +
                    "\n"
                    "Checking npm version...\n"
                    "exec \"npm\": executable file not found in PATH\n"
                    "Failed to run npm command to check version make sure you have npm installed.\n"
                    "Install Node.js and npm by following the instructions on " +
                    kNodeUrl + "\n",
                true}),
    [](const ::testing::TestParamInfo<JsCheck>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace zafto::languagesupport
