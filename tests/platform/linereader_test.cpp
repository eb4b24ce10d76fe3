/*
 * Tests LineReader, which pulls bytes from a Reader and hands out one line per call to Next.
 * ChunkReader limits how much each read returns, so every case runs with chunk sizes 1, 7 and 1 <<
 * 20 and meets lines split across reads. readAll drains a LineReader and then checks that it stays
 * finished. The cases show that a final unterminated line is still delivered, that one carriage
 * return at the end of a line is dropped, that a line over kMaxLineBytes ends reading with an
 * error, and that a source error ends reading after the complete lines before it.
 */
#include "platform/linereader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace zafto {
namespace {

// Hands out its data at most chunk bytes per call, then optionally fails instead of ending.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk, Error failAtEnd = Error())
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(failAtEnd)) {}
  Error Read(char* buf, size_t cap, size_t* n) override {
    ++calls_;
    // The count is the smallest of the caller's capacity, the chunk size and the bytes left; 0
    // means end of data unless a failure was configured.
    size_t count = std::min({cap, chunk_, data_.size() - pos_});
    // Once the data runs out, the configured error is returned on every later call, not just once.
    if (count == 0 && fail_) {
      *n = 0;
      return fail_;
    }
    std::memcpy(buf, data_.data() + pos_, count);
    pos_ += count;
    *n = count;
    return Error();
  }
  size_t Calls() const { return calls_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  Error fail_;
  size_t calls_ = 0;
};

struct Result {
  std::vector<std::string> Lines;
  Error Err;
};

Result readAll(Reader& source) {
  LineReader reader(source);
  Result r;
  while (reader.Next()) {
    r.Lines.push_back(reader.Line());
  }
  r.Err = reader.Err();
  // Once finished, the reader stays finished.
  EXPECT_FALSE(reader.Next());
  return r;
}

// kMax is exactly at the limit and kOver is one byte over it.
const std::string kMax(LineReader::kMaxLineBytes, 'x');
const std::string kOver(LineReader::kMaxLineBytes + 1, 'y');

struct LineCase {
  const char* Name;
  std::string Input;
  std::vector<std::string> Want;
  bool WantErr;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.Name; }

class LineReaderTest : public ::testing::TestWithParam<std::tuple<LineCase, size_t>> {};

TEST_P(LineReaderTest, SplitsLines) {
  const auto& [c, chunk] = GetParam();
  ChunkReader source(c.Input, chunk);
  Result r = readAll(source);
  EXPECT_EQ(r.Lines, c.Want);
  EXPECT_EQ(static_cast<bool>(r.Err), c.WantErr) << r.Err.Message();
}

// A carriage return before the newline counts toward the limit before it is dropped. kMax plus
// "\r\n" is kMaxLineBytes + 1 bytes and fails, while kMax.substr(1) plus "\r" is exactly
// kMaxLineBytes and passes. NoLimitOnTotal shows that the limit applies to each line, not to the
// input as a whole.
const LineCase kLineCases[] = {
    {"Empty", "", {}, false},
    {"Terminated", "a\nbc\n", {"a", "bc"}, false},
    {"LastLineUnterminated", "a\nbc", {"a", "bc"}, false},
    {"EmptyLines", "\n\n", {"", ""}, false},
    {"CrLf", "a\r\nb\r\n", {"a", "b"}, false},
    {"OnlyOneCrDropped", "a\r\r\n", {"a\r"}, false},
    {"LoneCrInsideKept", "a\rb\n", {"a\rb"}, false},
    {"CrAtVeryEndDropped", "a\nb\r", {"a", "b"}, false},
    {"OnlyCr", "\r", {""}, false},
    {"CrNotLastKeptAtEnd", "a\rb", {"a\rb"}, false},
    {"LongestLine", kMax + "\n", {kMax}, false},
    {"LongestLineAtEof", "a\n" + kMax, {"a", kMax}, false},
    {"LongestLineCrCounts", kMax.substr(1) + "\r\n", {kMax.substr(1)}, false},
    {"LongestLineWithCrAtEof", kMax.substr(1) + "\r", {kMax.substr(1)}, false},
    {"CrMakesLineTooLong", kMax + "\r\n", {}, true},
    {"TooLong", kOver + "\nnext\n", {}, true},
    {"TooLongAtEof", kOver, {}, true},
    {"LinesBeforeTooLongDelivered", "ok\n" + kOver + "\n", {"ok"}, true},
    {"LongestAfterShort", "s\n" + kMax + "\n" + kMax + "\nt", {"s", kMax, kMax, "t"}, false},
    {"NoLimitOnTotal",
     std::string(40000, 'a') + "\n" + std::string(40000, 'b') + "\n" + std::string(40000, 'c'),
     {std::string(40000, 'a'), std::string(40000, 'b'), std::string(40000, 'c')},
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, LineReaderTest,
                         ::testing::Combine(::testing::ValuesIn(kLineCases),
                                            ::testing::Values(1, 7, 1 << 20)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Name) + "_chunk" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(LineReader, SourceErrorEndsReadingWithThatError) {
  // With chunks of 3 bytes, "partial" has no newline when the error arrives, so it is not
  // delivered, and the source's error message is passed through unchanged.
  ChunkReader source("a\nb\npartial", 3, Error("read f: input/output error"));
  Result r = readAll(source);
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Err.Message(), "read f: input/output error");
}

TEST(LineReader, ReadsInChunks) {
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    input += "line " + std::to_string(i) + "\n";
  }
  ChunkReader source(input, input.size());
  Result r = readAll(source);
  ASSERT_EQ(r.Lines.size(), 1000u);
  EXPECT_EQ(r.Lines[999], "line 999");
  // One call for the data and one for the end, not one per byte or per line.
  EXPECT_LE(source.Calls(), 3u);
}

}  // namespace
}  // namespace zafto
