#pragma once

#include <string>
#include <vector>

#include "model/projectfile.h"
#include "platform/embedfs.h"
#include "platform/error.h"
#include "platform/output.h"

namespace zafto::languagesupport {

// The read-only tree compiled into the tool: the project templates under templateBaseDir and the
// JavaScript engine module at kEngineModuleAsset.
const EmbeddedTree& Assets();
inline constexpr const char* templateBaseDir = "assets/templates";
inline constexpr const char* kEngineModuleAsset = "assets/quorixjsengine.wasm";

// One project template compiled into the tool.
struct Template {
  std::string Name;
  std::string Language;
  std::string Description;
};

// A language's build and tool-chain check. Handlers are stateless.
class ProjectHandlerInterface {
 public:
  virtual ~ProjectHandlerInterface() = default;
  // Builds the project in projectDir into target/target.tar, writing progress lines and the
  // tools' output to out. Changes the working directory to projectDir and leaves it there.
  virtual Error Build(Writer& out, const std::string& projectDir, model::ProjectFile project,
                      const std::string& wizerPath) = 0;
  // Checks the language's tool-chain, writing progress lines to out.
  virtual Error ValidateDependencies(Writer& out) = 0;
};

// The templates in ascending byte order of their names.
Error GetTemplates(std::vector<Template>* out);
// Renders every file of the named template into destDir, which must exist.
Error GenerateProjectFromTemplate(const std::string& templateName, const std::string& projectName,
                                  const std::string& destDir, const std::string& libPath);

}  // namespace zafto::languagesupport
