/*
 * Declares the JavaScript handler: Build bundles with npm and rollup, pre-initialises the engine
 * module with wizer, then packs the archive.
 */
#pragma once

#include "languagesupport/projecthandlerinterface.h"

namespace zafto::languagesupport {

class JsProjectHandler : public ProjectHandlerInterface {
 public:
  Error Build(Writer& out, const std::string& projectDir, model::ProjectFile project,
              const std::string& wizerPath) override;
  Error ValidateDependencies(Writer& out) override;
};

}  // namespace zafto::languagesupport
