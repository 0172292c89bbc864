// The account client's batch of creates (documents:batchWrite).
#include <fmt/format.h>

#include <optional>

#include "account/firebase.h"
#include "account/firestore_value.h"
#include "account/write_outcome.h"

namespace vigla {
namespace {

constexpr int kInvalidArgumentCode = 3;  // google.rpc.Code INVALID_ARGUMENT

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The document's path as a resource name holds it: its segments as they
// are, not percent-encoded as in an address. A segment with a "/" of its
// own would name another document there, so it has no name.
std::optional<std::string> NameSegments(const DocumentPath& path) {
  if (!path.Valid()) return std::nullopt;
  const std::string& text = path.Text();
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      const char c = static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      if (c == '/') return std::nullopt;
      out += c;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

BatchWriteStatus Unsendable(std::string why) {
  return BatchWriteStatus{WriteOutcome::kRefused, kInvalidArgumentCode, std::move(why)};
}

}  // namespace

Result<std::vector<BatchWriteStatus>> Firebase::CreateDocuments(const std::vector<DocumentCreate>& creates) {
  if (creates.size() > kMaxBatchWrites) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("bir istekte en çok {} yazma olur", kMaxBatchWrites));
  }
  if (config_.project_id.empty()) {
    return Error(ErrorCode::kUnavailable, "bu derlemede Firebase proje kimliği ayarlı değil");
  }
  const std::string database = "projects/" + config_.project_id + "/databases/(default)";
  std::vector<BatchWriteStatus> statuses(creates.size());
  std::vector<size_t> sent;
  std::string body = "{\"writes\":[";
  for (size_t i = 0; i < creates.size(); ++i) {
    const std::optional<std::string> segments = NameSegments(creates[i].document);
    if (!segments) {
      statuses[i] = Unsendable("geçersiz belge yolu");
      continue;
    }
    JsonObject document = EncodeFields(creates[i].data);
    document.emplace("name", database + "/documents/" + *segments);
    Result<std::string> write = ToJson(JsonValue(JsonObject{
        {"update", std::move(document)},
        {"currentDocument", JsonObject{{"exists", false}}},
    }));
    if (!write) {
      statuses[i] = Unsendable("belge JSON olarak yazılamaz (" + write.error().message() + ")");
      continue;
    }
    if (!sent.empty()) body += ',';
    body += *write;
    sent.push_back(i);
  }
  body += "]}";
  if (sent.empty()) return statuses;

  Result<DocumentReply> reply =
      SendDocumentRequest("POST",
                          config_.firestore_url + "/v1/projects/" + UrlEscape(config_.project_id) +
                              "/databases/(default)/documents:batchWrite",
                          &body);
  if (!reply) return reply.error();
  if (reply->status != 200) return DocumentReplyError("Firestore yazma hatası", reply->status);
  Result<std::vector<BatchWriteStatus>> answered = ReadBatchWriteReply(reply->body, sent.size());
  if (!answered) return answered.error();
  for (size_t j = 0; j < sent.size(); ++j) statuses[sent[j]] = std::move((*answered)[j]);
  return statuses;
}

}  // namespace vigla
