#include "util/util.h"

namespace zafto::util {

int CompareVersions(std::string_view, std::string_view) { return 0; }

}  // namespace zafto::util
