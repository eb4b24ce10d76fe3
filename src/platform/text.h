#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Text read as UTF-8: decoding, which characters are printable and which are white space,
// quoting for messages, and padding to a column.
namespace zafto {

// Decodes the UTF-8 sequence at the start of text into *codePoint and returns its length in
// bytes; 0 when text is empty or does not start with a well-formed sequence (overlong forms,
// surrogates and code points past U+10FFFF are not well-formed).
size_t DecodeUtf8(std::string_view text, uint32_t* codePoint);

// The number of characters in text; a byte that does not start a well-formed sequence counts as
// one.
size_t CountCharacters(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank, after Unicode 14.0. Other
// space separators, controls, format characters, surrogates, private use and unassigned code
// points are not printable.
bool IsPrintable(uint32_t codePoint);

// The length in bytes of the character with the Unicode White_Space property at the start of
// text, or 0 when text does not start with one. A byte-order mark is not white space.
size_t WhiteSpaceLength(std::string_view text);

// Drops characters with the Unicode White_Space property from both ends of text. Bytes that are
// not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view text);

// What Quote escapes. Both enclose the value in double quotes and put a backslash before '"' and
// '\\'.
enum class QuoteStyle {
  // Every character that is not printable: \a \b \f \n \r \t \v by name, other ASCII bytes as
  // \xNN, other code points as \uNNNN or \UNNNNNNNN, and each byte that is not valid UTF-8 as
  // \xNN. For values shown in diagnostics, which must never hide invisible characters.
  kPrintable,
  // Only the ASCII control bytes: \n \r \t by name, the others (DEL included) as \xNN; every
  // other byte stays as it is. For paths refused because they hold such bytes.
  kControlBytes,
};

// value in double quotes, escaped as style says, so that it shows on one line.
std::string Quote(std::string_view value, QuoteStyle style);

// text followed by blanks up to width characters (counted as CountCharacters does); a longer
// text is kept whole.
std::string PadRight(std::string_view text, size_t width);

}  // namespace zafto
