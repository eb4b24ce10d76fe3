#include "languagesupport/projecthandlerinterface.h"

namespace zafto::languagesupport {

Error GetTemplates(std::vector<Template>* out) {
  out->clear();
  return Error("list-templates: not built yet");
}

Error GenerateProjectFromTemplate(const std::string&, const std::string&, const std::string&,
                                  const std::string&) {
  return Error("new: not built yet");
}

}  // namespace zafto::languagesupport
