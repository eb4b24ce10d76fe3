#pragma once

#include <string>

#include "platform/embedfs.h"
#include "platform/error.h"

namespace zafto::tqm {

// The tree compiled into this module: "assets/template.tqm".
const EmbeddedTree& Assets();

// Renders the cache-server configuration that loads appDir + "/target.tar". appDir is inserted
// as it is, without cleaning or completing it. An appDir holding a double quote, a backslash or a
// control character is refused: the configuration names the archive inside a double-quoted
// string, where such bytes would end the string or change its meaning. On failure out is left
// empty.
Error GenerateQuorixTqm(const std::string& appDir, std::string* out);

}  // namespace zafto::tqm
