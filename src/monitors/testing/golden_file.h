#pragma once

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

#include "base/files.h"

namespace vigla {

// Compares what the captures showed with the file that holds what they
// showed before. A change that means to show more re-records the file (then
// read its diff): VIGLA_RECORD_CAPTURES=1.
inline void ExpectSameAsGolden(const std::string& golden, const std::string& actual) {
  if (std::getenv("VIGLA_RECORD_CAPTURES") != nullptr) {
    ASSERT_TRUE(WriteFileAtomic(golden, actual).ok());
  }
  EXPECT_EQ(actual, ReadFile(golden).value_or(""));
}

}  // namespace vigla
