#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "jobfiles/byte_reader.h"

namespace vigla::testing {

// Hands out a text in pieces of at most `piece` bytes, then the end, or
// (with fail_at) an error once that many bytes were read.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string_view text, size_t piece = 4096, size_t fail_at = std::string_view::npos)
      : text_(text), piece_(piece), fail_at_(fail_at) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ >= fail_at_) return Error(ErrorCode::kNetwork, "okuma: bağlantı koptu");
    size_t take = std::min({n, piece_, text_.size() - at_, fail_at_ - at_});
    std::memcpy(buf, text_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string_view text_;
  size_t piece_;
  size_t fail_at_;
  size_t at_ = 0;
};

}  // namespace vigla::testing
