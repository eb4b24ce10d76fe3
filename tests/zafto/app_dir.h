#pragma once

// What the commands that look for a built application (run, generate-tqm) share in their tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tqm/tqmutils.h"

namespace zafto::testing {

inline constexpr char kInvalid[] = "The given quorix application directory is invalid\n";

// The tool sees the working directory with links resolved.
inline std::string Real(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  EXPECT_NE(real, nullptr) << path;
  std::string out = real != nullptr ? real : path;
  ::free(real);
  return out;
}

// The configuration the tool must produce for the application directory appDir.
inline std::string Config(const std::string& appDir) {
  std::string out;
  Error err = tqm::GenerateQuorixTqm(appDir, &out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Sets the file mode creation mask for one test, as the tool's output files depend on it.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

}  // namespace zafto::testing
