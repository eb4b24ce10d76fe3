#pragma once

#include <string>
#include <string_view>

namespace zafto {

// Every message reaches its descriptor at once with write(2), so stdout and stderr keep the
// order in which the tool wrote them and nothing is lost when the process ends. Both go through
// fs::WriteFd. Write errors are ignored: there is nowhere left to report them.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// A sink for progress lines (validate's checks), so tests can capture what a caller prints.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
};

class StdoutWriter : public Writer {
 public:
  void Write(std::string_view text) override { WriteStdout(text); }
};

class StringWriter : public Writer {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zafto
