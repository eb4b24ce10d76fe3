#include "languagesupport/rust.h"

namespace zafto::languagesupport {

Error RustProjectHandler::Build(const std::string&, model::ProjectFile, const std::string&) {
  return Error("rust build: not built yet");
}

Error RustProjectHandler::ValidateDependencies(Writer&) {
  return Error("rust validate: not built yet");
}

}  // namespace zafto::languagesupport
