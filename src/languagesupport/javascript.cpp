#include "languagesupport/javascript.h"

namespace zafto::languagesupport {

Error JsProjectHandler::Build(const std::string&, model::ProjectFile, const std::string&) {
  return Error("javascript build: not built yet");
}

Error JsProjectHandler::ValidateDependencies(Writer&) {
  return Error("javascript validate: not built yet");
}

}  // namespace zafto::languagesupport
