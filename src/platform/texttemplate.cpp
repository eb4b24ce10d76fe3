/*
 * Parses a template once into an ordered list of pieces, literal text runs and field names, which
 * Execute then joins with the field values. A failed Parse returns before touching *out. Execute
 * may run any number of times on one parsed template.
 */
#include "platform/texttemplate.h"

#include <utility>

namespace zafto {

namespace {

bool isIdentStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// The 1-based line of pos, found by counting line feeds before it; used only to place the "{{" in
// an error message.
size_t lineOf(std::string_view text, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

}  // namespace

Error TextTemplate::Parse(std::string name, std::string_view text, TextTemplate* out) {
  TextTemplate t;
  t.name_ = std::move(name);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back(Piece{false, std::string(text.substr(pos))});
      break;
    }
    if (open > pos) t.pieces_.push_back(Piece{false, std::string(text.substr(pos, open - pos))});
    // Only '.' may directly follow "{{" and "}}" must directly follow the identifier. For
    // "a{{.X}}b", open is 1, ident 4 and end 5, giving the pieces "a", field X and "b". A space
    // anywhere inside, as in "{{ .X }}", fails.
    size_t i = open + 2;
    size_t ident = i + 1;
    size_t end = ident;
    if (i < text.size() && text[i] == '.' && ident < text.size() && isIdentStart(text[ident])) {
      while (end < text.size() && isIdentChar(text[end])) ++end;
    }
    // end equals ident when no identifier follows the dot, which includes text that ends right
    // after "{{" or "{{.".
    if (end == ident || text.substr(end, 2) != "}}") {
      return Error("template: " + t.name_ + ":" + std::to_string(lineOf(text, open)) +
                   ": unsupported action: only {{.Field}} placeholders are allowed");
    }
    t.pieces_.push_back(Piece{true, std::string(text.substr(ident, end - ident))});
    pos = end + 2;
  }
  *out = std::move(t);
  return Error();
}

Error TextTemplate::Execute(const Fields& fields, std::string* out) const {
  std::string result;
  for (const Piece& piece : pieces_) {
    if (!piece.IsField) {
      result += piece.Text;
      continue;
    }
    const std::string* value = nullptr;
    // Linear search in the order given; when fields names a field twice, the first pair wins.
    for (const auto& [field, text] : fields) {
      if (field == piece.Text) {
        value = &text;
        break;
      }
    }
    if (value == nullptr) {
      return Error("template: " + name_ + ": no field \"" + piece.Text + "\" in the data");
    }
    result += *value;
  }
  *out = std::move(result);
  return Error();
}

}  // namespace zafto
