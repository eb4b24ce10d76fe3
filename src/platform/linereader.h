#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/reader.h"

namespace zafto {

// Splits a stream into lines at "\n" and drops one "\r" before the "\n" (or at the very end of
// an unterminated last line). A line may hold at most kMaxLineBytes bytes before its "\n"
// ("\r" counted); a longer one ends the reading with an error.
class LineReader {
 public:
  static constexpr size_t kMaxLineBytes = 65535;

  explicit LineReader(Reader& source);

  // Advances to the next line; false at the end of the stream or on an error (see Err()).
  bool Next();
  const std::string& Line() const { return line_; }
  // The error that ended the reading; no error at a clean end.
  const Error& Err() const { return err_; }

 private:
  Reader& source_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string line_;
  Error err_;
};

}  // namespace zafto
