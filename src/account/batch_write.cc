#include "account/batch_write.h"

#include <cmath>
#include <limits>

namespace vigla {
namespace {

Status Unreadable(std::string why) {
  return Error(ErrorCode::kProtocol, "Firestore toplu yazma yanıtı okunamadı: " + std::move(why));
}

}  // namespace

Result<std::vector<BatchWriteStatus>> ReadBatchWriteReply(std::string_view body, size_t writes) {
  Result<JsonValue> reply = ParseJson(body);
  if (!reply || !reply->IsObject()) return Unreadable("JSON değil");
  const JsonArray* statuses = ArrayMember(reply->AsObject(), "status");
  const size_t count = statuses == nullptr ? 0 : statuses->size();
  if (count != writes) return Unreadable(std::to_string(writes) + " yazma için " + std::to_string(count) + " durum");
  std::vector<BatchWriteStatus> out;
  out.reserve(writes);
  for (size_t i = 0; i < count; ++i) {
    const JsonValue& entry = (*statuses)[i];
    if (!entry.IsObject()) return Unreadable("durum nesne değil");
    int code = 0;
    // proto3 JSON leaves a zero code out: an empty status is OK.
    if (const JsonValue* given = Member(entry.AsObject(), "code")) {
      const double number = given->IsDouble() ? given->AsDouble() : std::nan("");
      if (!(number >= 0 && number <= std::numeric_limits<int>::max()) || number != std::floor(number)) {
        return Unreadable("durum kodu geçersiz");
      }
      code = static_cast<int>(number);
    }
    out.push_back(BatchWriteStatus{OutcomeOfRpcCode(code), code, TextMember(entry.AsObject(), "message")});
  }
  return out;
}

}  // namespace vigla
