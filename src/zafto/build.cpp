#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto::frontend {

void buildProject(const std::string&, const std::string&) {
  WriteStdout("build: not built yet\n");
  Exit(2);
}

}  // namespace zafto::frontend
