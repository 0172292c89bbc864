/*
 * Escapes and joins the segments in one pass; a bad segment clears the valid flag, yet the text is
 * still built.
 */
#include "account/document_path.h"

#include "net/http_client.h"

namespace vigla {

DocumentPath::DocumentPath(std::initializer_list<std::string_view> segments) {
  valid_ = segments.size() > 0;
  for (std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") valid_ = false;
    if (!text_.empty()) text_ += '/';
    text_ += UrlEscape(segment);
  }
}

}  // namespace vigla
