#include "tqm/tqmutils.h"

#include <string_view>

#include "platform/texttemplate.h"

namespace zafto::tqm {

namespace {

constexpr std::string_view kTemplatePath = "assets/template.tqm";

bool IsUnquotable(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c == 0x7f; }

// The path in double quotes with the offending bytes escaped, so that the message stays on one
// line and shows exactly what was refused.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 0xf];
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

}  // namespace

Error GenerateQuorixTqm(const std::string& appDir, std::string* out) {
  out->clear();
  for (char c : appDir) {
    if (IsUnquotable(static_cast<unsigned char>(c))) {
      return Error("application directory " + Quote(appDir) +
                   " cannot be named in the configuration: it holds a double quote, a backslash "
                   "or a control character");
    }
  }
  std::string_view text;
  if (Error err = Assets().ReadFile(kTemplatePath, &text)) return err;
  TextTemplate tmpl = TextTemplate::MustParse("template.tqm", text);
  std::string rendered;
  if (Error err = tmpl.Execute({{"AppDir", appDir}}, &rendered)) return err;
  *out = std::move(rendered);
  return Error();
}

}  // namespace zafto::tqm
