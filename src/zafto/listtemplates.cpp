#include "zafto/listtemplates.h"

#include <vector>

#include "languagesupport/projecthandlerinterface.h"
#include "platform/output.h"
#include "zafto/commands.h"

namespace zafto::frontend {

namespace {

constexpr size_t kColumnWidth = 15;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes taken by the well-formed UTF-8 sequence at text[i], or 1 when it is not one.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t len;
  // The narrower second-byte ranges shut out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + len > text.size()) return 1;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < lo || second > hi) return 1;
  for (size_t k = 2; k < len; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(text[i + k]))) return 1;
  }
  return len;
}

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += SequenceLength(text, i)) ++count;
  return count;
}

std::string Row(std::string_view name, std::string_view language, std::string_view description) {
  std::string line = PadRight(name, kColumnWidth);
  line += '\t';
  line += PadRight(language, kColumnWidth);
  line += '\t';
  line += description;
  line += '\n';
  return line;
}

}  // namespace

std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  const size_t count = CountCharacters(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

void listTemplates() {
  std::vector<languagesupport::Template> templates;
  if (Error err = languagesupport::GetTemplates(&templates)) {
    WriteStdout("[ERROR] " + err.Message() + "\n");
    Exit(1);
  }
  std::string table = Row("Name", "Language", "Description");
  for (const languagesupport::Template& t : templates) {
    table += Row(t.Name, t.Language, t.Description);
  }
  WriteStdout(table);
}

}  // namespace zafto::frontend
