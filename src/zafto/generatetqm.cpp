#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto::frontend {

Error generateTqm(const std::string&, const std::string&) {
  WriteStdout("generate-tqm: not built yet\n");
  Exit(2);
}

}  // namespace zafto::frontend
