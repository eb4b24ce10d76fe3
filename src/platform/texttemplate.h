#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zafto {

// Plain-text templates whose only action is a placeholder {{.Field}}, replaced by the field's
// text as it is: no escaping, and the inserted text is never rendered again.
class TextTemplate {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Fails when the text holds "{{" that does not open a placeholder {{.Name}}.
  static Error Parse(std::string name, std::string_view text, TextTemplate* out);

  // Renders with fields; a placeholder naming no field is an error.
  Error Execute(const Fields& fields, std::string* out) const;

 private:
  struct Piece {
    bool IsField;
    std::string Text;  // literal text, or the field name
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace zafto
