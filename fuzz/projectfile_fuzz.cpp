// The project-file parser on arbitrary bytes: never crashes, and whatever it keeps is stripped,
// free of "=" and of line feeds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/reader.h"
#include "platform/text.h"
#include "zafto/parseprojectfile.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkText(std::string_view text) {
  check(zafto::TrimSpace(text) == text);
  check(text.find('=') == std::string_view::npos);
  check(text.find('\n') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zafto::StringReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  zafto::model::ProjectFile project;
  if (zafto::ParseProjectFile(in, &project)) return 0;
  checkText(project.Language);
  checkText(project.ProjectName);
  for (const auto& [key, value] : project.Extras) {
    checkText(key);
    checkText(value);
    check(key != "language" && key != "projectname");
    check(!key.starts_with('#'));
  }
  return 0;
}
