#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto::frontend {

void validateDeveloperEnvironment() {
  WriteStdout("validate: not built yet\n");
  Exit(2);
}

}  // namespace zafto::frontend
