// CompareVersions on arbitrary pairs (split at the first NUL byte): a total order's signs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/util.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view a = input.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  int ab = zafto::util::CompareVersions(a, b);
  check(ab == -1 || ab == 0 || ab == 1);
  check(zafto::util::CompareVersions(b, a) == -ab);
  check(zafto::util::CompareVersions(a, a) == 0);
  return 0;
}
