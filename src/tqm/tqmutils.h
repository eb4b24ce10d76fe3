#pragma once

#include <string>

#include "platform/embedfs.h"
#include "platform/error.h"

namespace zafto::tqm {

// The tree compiled into this module: "assets/template.tqm".
const EmbeddedTree& Assets();

}  // namespace zafto::tqm
