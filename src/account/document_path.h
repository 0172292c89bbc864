#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vigla {

// A collection or document path in the account's document store, built from
// its segments: {"users", uid, "liveJobs", printer_id}. Every segment is
// percent-encoded, so an identifier that comes from data cannot add a
// segment, a query or a fragment, or climb to another document. An empty
// segment, "." or ".." makes the path invalid; the document operations
// refuse it without a request.
class DocumentPath {
 public:
  DocumentPath(std::initializer_list<std::string_view> segments);

  bool Valid() const { return valid_; }
  // The encoded segments joined with "/".
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool valid_ = true;
};

}  // namespace vigla
