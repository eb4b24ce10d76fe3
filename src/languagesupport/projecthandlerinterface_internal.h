#pragma once

// Module-internal entry points of projecthandlerinterface.cpp, exposed for the module's tests.
// The public operations work on Assets(); these take the tree so that tests can hand in one of
// their own.

#include <string>
#include <vector>

#include "languagesupport/projecthandlerinterface.h"
#include "platform/embedfs.h"
#include "platform/error.h"

namespace zafto::languagesupport {

// GetTemplates over tree instead of Assets().
Error getTemplates(const EmbeddedTree& tree, std::vector<Template>* out);

// Renders every file below srcDir (a directory of Assets()) into destDir, which must exist.
Error recursiveGenerate(const std::string& projectName, const std::string& srcDir,
                        const std::string& destDir, const std::string& libPath);
// The same over tree instead of Assets().
Error recursiveGenerate(const EmbeddedTree& tree, const std::string& projectName,
                        const std::string& srcDir, const std::string& destDir,
                        const std::string& libPath);

}  // namespace zafto::languagesupport
