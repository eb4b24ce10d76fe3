#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto::frontend {

Error runQuorixApp(const std::string&) {
  WriteStdout("run: not built yet\n");
  Exit(2);
}

}  // namespace zafto::frontend
