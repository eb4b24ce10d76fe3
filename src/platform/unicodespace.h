#pragma once

#include <string_view>

namespace zafto {

// Drops characters with the Unicode White_Space property from both ends of text, read as UTF-8.
// Bytes that are not valid UTF-8 are never white space, and neither is a byte-order mark.
std::string_view TrimSpace(std::string_view text);

}  // namespace zafto
