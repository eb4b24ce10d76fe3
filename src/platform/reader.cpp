/*
 * Each Read copies up to cap bytes from the front of the view and drops them; once the view is
 * empty, reads return zero.
 */
#include "platform/reader.h"

#include <algorithm>
#include <cstring>

namespace zafto {

Error StringReader::Read(char* buf, size_t cap, size_t* n) {
  size_t count = std::min(cap, data_.size());
  if (count > 0) std::memcpy(buf, data_.data(), count);
  data_.remove_prefix(count);
  *n = count;
  return Error();
}

}  // namespace zafto
