#pragma once

// What the commands that look for a built application (run, generate-tqm) share in their tests.

#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"
#include "tqm/tqmutils.h"

namespace zafto::testing {

inline constexpr char kInvalid[] = "The given quorix application directory is invalid\n";

// The configuration the tool must produce for the application directory appDir.
inline std::string Config(const std::string& appDir) {
  std::string out;
  Error err = tqm::GenerateQuorixTqm(appDir, &out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

}  // namespace zafto::testing
