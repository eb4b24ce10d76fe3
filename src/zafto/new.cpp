#include <cerrno>
#include <string>

#include "languagesupport/projecthandlerinterface.h"
#include "platform/fs.h"
#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto {

namespace {

// Chosen from the name alone, before any lookup, so even a name that names no template gets one.
std::string defaultLibPath(const std::string& templateName) {
  return templateName.starts_with("rust-") ? "/opt/zafto/quorix-rs" : "/opt/zafto/quorix-js";
}

}  // namespace

void createNewProject(const std::string& templateName, const std::string& projectName,
                      const std::string& destDir, const std::string& libPath) {
  // Only an existing entry is reported here; any other failure to create the directory shows up
  // as the generation's first write into it.
  if (Error err = fs::MkDir(destDir, 0755); err && err.SysErrno() == EEXIST) {
    WriteStdout("Directory " + destDir + " already exists\n");
    Exit(2);
  }
  const std::string lib = libPath.empty() ? defaultLibPath(templateName) : libPath;
  if (Error err =
          languagesupport::GenerateProjectFromTemplate(templateName, projectName, destDir, lib)) {
    WriteStdout("Problem generating new project " + err.Message() + "\n");
    Exit(2);
  }
  WriteStdout("Created a project called " + projectName + "\n");
}

}  // namespace zafto
