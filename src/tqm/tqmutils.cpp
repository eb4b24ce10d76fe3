/*
 * Refuses an application directory holding bytes that could break a quoted string, then reads the
 * embedded template, parses it and renders it with the directory as AppDir. out is cleared first,
 * so it is empty after any failure.
 */
#include "tqm/tqmutils.h"

#include <string_view>

#include "platform/text.h"
#include "platform/texttemplate.h"

namespace zafto::tqm {

namespace {

constexpr std::string_view kTemplatePath = "assets/template.tqm";

// Double quote, backslash, the C0 controls and DEL; bytes at or above 0x80 pass, so UTF-8 names
// are accepted.
bool isUnquotable(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c == 0x7f; }

}  // namespace

Error GenerateQuorixTqm(const std::string& appDir, std::string* out) {
  out->clear();
  for (char c : appDir) {
    if (isUnquotable(static_cast<unsigned char>(c))) {
      return Error("application directory " + Quote(appDir, QuoteStyle::kControlBytes) +
                   " cannot be named in the configuration: it holds a double quote, a backslash "
                   "or a control character");
    }
  }
  std::string_view text;
  if (Error err = Assets().ReadFile(kTemplatePath, &text)) return err;
  TextTemplate tmpl;
  if (Error err = TextTemplate::Parse("template.tqm", text, &tmpl)) return err;
  std::string rendered;
  if (Error err = tmpl.Execute({{"AppDir", appDir}}, &rendered)) return err;
  *out = std::move(rendered);
  return Error();
}

}  // namespace zafto::tqm
