#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace zafto {

// A stream of bytes: files on disk, files of a compiled-in tree, strings in tests.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to cap bytes into buf and stores the count in *n; *n == 0 with no error is the end.
  virtual Error Read(char* buf, size_t cap, size_t* n) = 0;
};

class StringReader : public Reader {
 public:
  StringReader() = default;
  explicit StringReader(std::string_view data) : data_(data) {}
  Error Read(char* buf, size_t cap, size_t* n) override;

 private:
  std::string_view data_;
};

}  // namespace zafto
