#include "base/testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace vigla {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = JoinPath(base != nullptr && *base != '\0' ? base : "/tmp", "vigla-test-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return JoinPath(path_, name); }

}  // namespace vigla
