#pragma once

#include <string_view>

namespace zafto::util {

// Ranks two version strings: -1 when first ranks below second, 0 when equal, +1 when above.
int CompareVersions(std::string_view first, std::string_view second);

}  // namespace zafto::util
