#include <vector>

#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto {

void validateDeveloperEnvironment() {
  StdoutWriter out;
  std::vector<Error> failures;
  // Every handler runs whatever the others found, so the developer sees all problems at once.
  for (const auto& [language, handler] : supportedlanguages) {
    if (Error err = handler->ValidateDependencies(out)) failures.push_back(err);
  }
  if (failures.empty()) {
    WriteStdout("[INFO] All dependencies verified\n");
    return;
  }
  for (const Error& err : failures) WriteStdout("[ERROR] " + err.Message() + "\n");
  Exit(1);
}

}  // namespace zafto
