#pragma once

#include <string>

#include "base/files.h"

namespace vigla {

// A file of this folder's testdata (the captures the tests are built on);
// empty when missing, which the test's own checks then show.
inline std::string TestData(const std::string& name) {
  return ReadFile(std::string(VIGLA_TESTDATA_DIR) + "/" + name).value_or("");
}

}  // namespace vigla
