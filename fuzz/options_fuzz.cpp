// An option set like the commands' own on arbitrary argument lists (split at NUL bytes), and the
// quoting used in its diagnostics.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/options.h"
#include "platform/output.h"
#include "platform/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  zafto::StringWriter diagnostics;
  zafto::options::OptionSet set("build");
  bool verbose = false;
  std::string wizer;
  set.SetOutput(&diagnostics);
  set.BoolVar(&verbose, "v", false, "Output verbose information");
  set.StringVar(&wizer, "x", "/opt/zafto/wizer", "path to the pre-initialiser");
  switch (set.Parse(args)) {
    case zafto::options::ParseOutcome::kParsed: {
      // What is left is the tail of the arguments.
      const std::vector<std::string>& rest = set.Args();
      check(rest.size() <= args.size());
      check(std::equal(rest.begin(), rest.end(), args.end() - rest.size()));
      check(diagnostics.Text().empty());
      break;
    }
    case zafto::options::ParseOutcome::kHelp:
    case zafto::options::ParseOutcome::kError:
      check(diagnostics.Text().find("Usage of build:\n") != std::string::npos);
      break;
  }

  std::string quoted = zafto::Quote(input, zafto::QuoteStyle::kPrintable);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  return 0;
}
