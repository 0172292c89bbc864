// The document store operations of the account client.
#include "account/firebase.h"

#include <fmt/format.h>

#include "account/firestore_value.h"
#include "account/write_outcome.h"

namespace vigla {
namespace {

constexpr int kPageSize = 300;

Status InvalidPath() { return Error(ErrorCode::kInvalidArgument, "geçersiz belge yolu"); }

}  // namespace

std::string AppendDocumentPage(const std::string& body, std::vector<JsonObject>& out) {
  Result<JsonValue> reply = ParseJson(body);
  if (!reply || !reply->IsObject()) return std::string();
  if (const JsonArray* documents = ArrayMember(reply->AsObject(), "documents")) {
    for (const JsonValue& document : *documents) {
      if (!document.IsObject()) continue;
      JsonObject record;
      if (const JsonObject* fields = ObjectMember(document.AsObject(), "fields")) {
        for (const auto& [name, typed] : *fields) record.emplace(name, DecodeValue(typed));
      }
      const std::string name = TextMember(document.AsObject(), "name");
      record.insert_or_assign("_id", name.substr(name.rfind('/') + 1));
      out.push_back(std::move(record));
    }
  }
  return TextMember(reply->AsObject(), "nextPageToken");
}

Result<Firebase::DocumentReply> Firebase::DoRequest(const char* method, const DocumentPath& path,
                                                    std::string_view query, const std::string* body) {
  if (!path.Valid()) return InvalidPath();
  if (config_.project_id.empty()) {
    return Error(ErrorCode::kUnavailable, "bu derlemede Firebase proje kimliği ayarlı değil");
  }
  std::string url = config_.firestore_url + "/v1/projects/" + UrlEscape(config_.project_id) +
                    "/databases/(default)/documents/" + path.Text();
  url += query;
  return SendDocumentRequest(method, url, body);
}

Result<Firebase::DocumentReply> Firebase::SendDocumentRequest(const char* method, const std::string& url,
                                                              const std::string* body) {
  // A token refused before its expiry (revoked, or the clock of this board
  // ahead of the service's) is renewed once; a second refusal stands.
  for (int attempt = 1;; ++attempt) {
    Result<std::string> id_token = Token();
    if (!id_token) return id_token.error();
    HttpRequest request{
        method, url, {"Authorization: Bearer " + *id_token, "Content-Type: application/json"}, std::nullopt};
    if (body != nullptr) request.body = *body;
    Result<HttpReply> reply = http_.Send(request);
    if (!reply) return reply.error();
    if (reply->status != 401 || attempt == 2) return DocumentReply{reply->status, std::move(reply->body)};
    DropToken(*id_token);
  }
}

Result<std::vector<JsonObject>> Firebase::ListDocuments(const DocumentPath& collection) {
  std::vector<JsonObject> documents;
  std::string page_token;
  do {
    std::string query = "?pageSize=" + std::to_string(kPageSize);
    if (!page_token.empty()) query += "&pageToken=" + UrlEscape(page_token);
    Result<DocumentReply> reply = DoRequest("GET", collection, query, nullptr);
    if (!reply) return reply.error();
    if (reply->status != 200) {
      return DocumentReplyError("Firestore okuma hatası", reply->status);
    }
    page_token = AppendDocumentPage(reply->body, documents);
  } while (!page_token.empty());
  return documents;
}

Status Firebase::WriteDocument(const char* method, const DocumentPath& path, std::string_view query,
                               const JsonObject& data) {
  Result<std::string> body = ToJson(JsonValue(EncodeFields(data)));
  if (!body) {
    return Error(ErrorCode::kInvalidArgument,
                 "Firestore yazma hatası: belge JSON olarak yazılamaz (" + body.error().message() + ")");
  }
  Result<DocumentReply> reply = DoRequest(method, path, query, &*body);
  if (!reply) return reply.error();
  const bool created = std::string_view(method) == "POST";
  if (reply->status == 200 || (created && reply->status == 201)) return Status::Ok();
  // The document of this id is there already: an earlier attempt wrote it
  // and its reply was lost.
  if (created && reply->status == 409) return Status::Ok();
  return DocumentReplyError("Firestore yazma hatası", reply->status);
}

Status Firebase::CreateDocument(const DocumentPath& collection, std::string_view document_id, const JsonObject& data) {
  if (document_id.empty()) return InvalidPath();
  return WriteDocument("POST", collection, "?documentId=" + UrlEscape(document_id), data);
}

Status Firebase::SetDocument(const DocumentPath& document, const JsonObject& data) {
  return WriteDocument("PATCH", document, "", data);
}

}  // namespace vigla
