/*
 * Builds the language table once during static initialization; Exit calls _exit, which skips
 * destructors and atexit handlers.
 */
#include <unistd.h>

#include "languagesupport/javascript.h"
#include "languagesupport/rust.h"
#include "zafto/commands.h"

namespace zafto {

namespace {
LanguageTable makeLanguages() {
  LanguageTable table;
  table.emplace_back("javascript", std::make_unique<languagesupport::JsProjectHandler>());
  table.emplace_back("rust", std::make_unique<languagesupport::RustProjectHandler>());
  return table;
}
}  // namespace

const LanguageTable supportedlanguages = makeLanguages();

void Exit(int status) { ::_exit(status); }

}  // namespace zafto
