/*
 * Prints the list-templates table: a header row, then one row per template, written in a single
 * call. A failure to read the templates prints an error line and ends the process with status 1.
 */
#include <vector>

#include "languagesupport/projecthandlerinterface.h"
#include "platform/output.h"
#include "platform/text.h"
#include "zafto/commands.h"

namespace zafto {

namespace {

constexpr size_t kColumnWidth = 15;

// Name and language are padded to 15 characters and ended by a tab; a longer value is kept whole
// and shifts its row.
std::string row(std::string_view name, std::string_view language, std::string_view description) {
  std::string line = PadRight(name, kColumnWidth);
  line += '\t';
  line += PadRight(language, kColumnWidth);
  line += '\t';
  line += description;
  line += '\n';
  return line;
}

}  // namespace

void listTemplates() {
  std::vector<languagesupport::Template> templates;
  if (Error err = languagesupport::GetTemplates(&templates)) {
    WriteStdout("[ERROR] " + err.Message() + "\n");
    Exit(1);
  }
  std::string table = row("Name", "Language", "Description");
  for (const languagesupport::Template& t : templates) {
    table += row(t.Name, t.Language, t.Description);
  }
  WriteStdout(table);
}

}  // namespace zafto
