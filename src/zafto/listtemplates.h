#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zafto::frontend {

// text followed by blanks up to width characters, counted as UTF-8 code points (an invalid byte
// counts as one); a longer text is kept whole.
std::string PadRight(std::string_view text, size_t width);

}  // namespace zafto::frontend
