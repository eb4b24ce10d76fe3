#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto::frontend {

void listTemplates() {
  WriteStdout("list-templates: not built yet\n");
  Exit(2);
}

}  // namespace zafto::frontend
