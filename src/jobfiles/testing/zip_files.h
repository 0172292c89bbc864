#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vigla::testing {

// A ZIP archive, made in memory with libzip, holding the entries in order
// (deflated).
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);

// One entry of a ZIP archive; aborts when it is not there.
std::string ZipEntry(std::string_view archive, const std::string& name);

}  // namespace vigla::testing
