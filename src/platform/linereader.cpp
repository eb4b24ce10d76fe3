#include "platform/linereader.h"

#include <cstring>

namespace zafto {

namespace {
// A longest allowed line plus its "\n" fills the buffer exactly, so a line that does not fit is
// known to be too long without looking further.
constexpr size_t kBufferBytes = LineReader::kMaxLineBytes + 1;
}  // namespace

LineReader::LineReader(Reader& source) : source_(source), buf_(kBufferBytes) {}

bool LineReader::Next() {
  if (err_) {
    return false;
  }
  for (;;) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + start_, '\n', end_ - start_);
    if (nl != nullptr) {
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - base);
      size_t len = pos - start_;
      if (len > 0 && base[pos - 1] == '\r') {
        --len;
      }
      line_.assign(base + start_, len);
      start_ = pos + 1;
      return true;
    }
    if (end_ - start_ > kMaxLineBytes) {
      err_ = Error("line too long");
      line_.clear();
      return false;
    }
    if (eof_) {
      if (start_ == end_) {
        line_.clear();
        return false;
      }
      size_t len = end_ - start_;
      if (base[end_ - 1] == '\r') {
        --len;
      }
      line_.assign(base + start_, len);
      start_ = end_;
      return true;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), base + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    size_t n = 0;
    Error err = source_.Read(buf_.data() + end_, buf_.size() - end_, &n);
    if (err) {
      err_ = err;
      line_.clear();
      return false;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += n;
    }
  }
}

}  // namespace zafto
