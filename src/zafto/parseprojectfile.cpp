/*
 * Reads a project file one line at a time, sending the language and projectname keys to their own
 * fields and every other key into Extras.
 */
#include "zafto/parseprojectfile.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/linereader.h"
#include "platform/text.h"

namespace zafto {

Error ParseProjectFile(Reader& in, model::ProjectFile* out) {
  *out = model::ProjectFile{};
  LineReader lines(in);
  while (lines.Next()) {
    std::string_view line = TrimSpace(lines.Line());
    if (line.starts_with('#')) continue;
    // A value can never hold "=": a line with two or more is dropped whole.
    if (std::count(line.begin(), line.end(), '=') != 1) continue;
    // The count above was exactly one, so eq is never npos; for " a = b " the key is "a" and the
    // value is "b".
    size_t eq = line.find('=');
    std::string key(TrimSpace(line.substr(0, eq)));
    std::string value(TrimSpace(line.substr(eq + 1)));
    if (key == "language") {
      out->Language = std::move(value);
    } else if (key == "projectname") {
      out->ProjectName = std::move(value);
    } else {
      out->Extras[key] = std::move(value);
    }
  }
  return lines.Err();
}

}  // namespace zafto
