#include "util/util.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace zafto::util {

namespace {

int sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The value of one base component. Anything that does not read as a decimal number in the
// signed 64-bit range counts as 0; tool versions are never that odd, and a lenient reading keeps
// the comparison total.
int64_t componentValue(std::string_view c) {
  // White space before the number is skipped, but a line feed there ends the reading.
  for (;;) {
    if (!c.empty() && c[0] == '\n') {
      return 0;
    }
    size_t n = WhiteSpaceLength(c);
    if (n == 0) {
      break;
    }
    c.remove_prefix(n);
  }
  bool negative = false;
  if (!c.empty() && (c[0] == '+' || c[0] == '-')) {
    negative = c[0] == '-';
    c.remove_prefix(1);
  }
  if (c.empty() || c[0] < '0' || c[0] > '9') {
    return 0;
  }
  // The magnitude may reach 2^63 for a negative number; anything beyond counts as out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9') {
      break;
    }
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (magnitude > (limit - digit) / 10) {
      return 0;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    return static_cast<int64_t>(magnitude);
  }
  // -(2^63) has no positive counterpart; build it without overflowing.
  return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

std::vector<std::string_view> splitComponents(std::string_view base) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = base.find('.');
    if (dot == std::string_view::npos) {
      parts.push_back(base);
      return parts;
    }
    parts.push_back(base.substr(0, dot));
    base.remove_prefix(dot + 1);
  }
}

std::pair<std::string_view, std::string_view> splitVersionAndSuffix(std::string_view version) {
  size_t dash = version.find('-');
  if (dash == std::string_view::npos) {
    return {version, {}};
  }
  return {version.substr(0, dash), version.substr(dash + 1)};
}

int compareBaseVersions(std::string_view first, std::string_view second) {
  std::vector<std::string_view> a = splitComponents(first);
  std::vector<std::string_view> b = splitComponents(second);
  size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    int r = sign(componentValue(a[i]), componentValue(b[i]));
    if (r != 0) {
      return r;
    }
  }
  return sign(static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size()));
}

int compareSuffixes(std::string_view first, std::string_view second) {
  if (first == second) {
    return 0;
  }
  // A release ranks above any pre-release of the same base.
  if (first.empty()) {
    return 1;
  }
  if (second.empty()) {
    return -1;
  }
  size_t common = first.size() < second.size() ? first.size() : second.size();
  int r = std::memcmp(first.data(), second.data(), common);
  if (r != 0) {
    return r < 0 ? -1 : 1;
  }
  return first.size() < second.size() ? -1 : 1;
}

}  // namespace

int CompareVersions(std::string_view first, std::string_view second) {
  if (first.starts_with('v')) {
    first.remove_prefix(1);
  }
  if (second.starts_with('v')) {
    second.remove_prefix(1);
  }
  auto [firstBase, firstSuffix] = splitVersionAndSuffix(first);
  auto [secondBase, secondSuffix] = splitVersionAndSuffix(second);
  int r = compareBaseVersions(firstBase, secondBase);
  if (r != 0) {
    return r;
  }
  return compareSuffixes(firstSuffix, secondSuffix);
}

}  // namespace zafto::util
