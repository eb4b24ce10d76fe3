#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto::frontend {

void createNewProject(const std::string&, const std::string&, const std::string&, const std::string&) {
  WriteStdout("new: not built yet\n");
  Exit(2);
}

}  // namespace zafto::frontend
