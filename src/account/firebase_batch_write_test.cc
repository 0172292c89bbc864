// The batch of creates against the project's Firestore emulator, which
// answers documents:batchWrite in the shape of the service's reference.
#include <gtest/gtest.h>
#include <cmath>

#include "account/firebase.h"
#include "account/testing/account_test.h"

namespace vigla {
namespace {

class BatchWriteTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    StartStoreAndSignIn();
  }

  DocumentCreate Event(const std::string& id, int n) {
    return DocumentCreate{DocumentPath{"users", uid_, "events", id}, JsonObject{{"n", n}}};
  }

  // The stored events, by id, each with its field n.
  std::map<std::string, std::string> StoredEvents() {
    Result<JsonArray> documents = store_->Documents();
    EXPECT_TRUE(documents);
    std::map<std::string, std::string> out;
    for (const JsonValue& d : documents.value_or(JsonArray())) {
      const JsonArray& path = *ArrayMember(d.AsObject(), "path");
      if (path.size() == 4 && path[2] == JsonValue("events")) {
        out[path[3].AsText()] = TextMember(*ObjectMember(*ObjectMember(d.AsObject(), "fields"), "n"), "integerValue");
      }
    }
    return out;
  }

  std::vector<JsonObject> BatchRequests() {
    Result<JsonArray> all = store_->Requests();
    EXPECT_TRUE(all);
    std::vector<JsonObject> out;
    for (const JsonValue& r : all.value_or(JsonArray())) {
      if (TextMember(r.AsObject(), "path").ends_with("documents:batchWrite")) out.push_back(r.AsObject());
    }
    return out;
  }
};

TEST_F(BatchWriteTest, CreatesEachDocumentOnceAndARepeatIsAlreadyExistsForThatWriteAlone) {
  Result<std::vector<BatchWriteStatus>> first = fb_->CreateDocuments({Event("a", 1), Event("b", 2)});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  for (const BatchWriteStatus& s : *first) EXPECT_EQ(s.code, 0) << s.message;

  // A batch whose earlier attempt was written in part: the repeats meet
  // their documents, keep their first fields, and count as written.
  Result<std::vector<BatchWriteStatus>> again =
      fb_->CreateDocuments({Event("c", 3), Event("a", 10), Event("b", 20), Event("d", 4)});
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->size(), 4u);
  const int want_codes[] = {0, 6, 6, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*again)[i].code, want_codes[i]) << i;
    EXPECT_EQ((*again)[i].outcome, WriteOutcome::kWritten) << i;
  }
  EXPECT_EQ(StoredEvents(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));

  // Each write is a create: an update of the document under its full name,
  // on the condition that it does not exist.
  const std::vector<JsonObject> requests = BatchRequests();
  ASSERT_EQ(requests.size(), 2u);
  Result<JsonValue> body = ParseJson(TextMember(requests[0], "body"));
  ASSERT_TRUE(body && body->IsObject());
  const JsonArray& writes = *ArrayMember(body->AsObject(), "writes");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(*Member(writes[0].AsObject(), "currentDocument"), JsonValue(JsonObject{{"exists", false}}));
  EXPECT_EQ(TextMember(*ObjectMember(writes[0].AsObject(), "update"), "name"),
            "projects/" + auth_->ProjectId() + "/databases/(default)/documents/users/" + uid_ + "/events/a");
}

TEST_F(BatchWriteTest, EachWriteHasItsOwnOutcome) {
  ASSERT_TRUE(store_->AddFault({{"writeCode", 14}, {"documentContains", "/events/busy"}}).ok());
  ASSERT_TRUE(store_->AddFault({{"writeCode", 10}, {"documentContains", "/events/raced"}}).ok());
  ASSERT_TRUE(store_->AddFault({{"writeCode", 3}, {"documentContains", "/events/odd"}}).ok());
  std::vector<DocumentCreate> creates{Event("ok-1", 1), Event("busy", 2), Event("raced", 3), Event("odd", 4)};
  // Not this user's: the service refuses that write alone.
  creates.push_back(DocumentCreate{DocumentPath{"users", "someone-else", "events", "x"}, JsonObject{{"n", 5}}});
  // Cannot be sent at all: refused here, the others still go.
  creates.push_back(DocumentCreate{DocumentPath{"users", uid_, "events", "nan"}, JsonObject{{"g", std::nan("")}}});
  creates.push_back(DocumentCreate{DocumentPath{"users", uid_, "events", "a/b"}, JsonObject{{"n", 7}}});
  creates.push_back(Event("ok-2", 8));

  Result<std::vector<BatchWriteStatus>> statuses = fb_->CreateDocuments(creates);
  ASSERT_TRUE(statuses) << statuses.error().message();
  struct Want {
    WriteOutcome outcome;
    int code;
  } want[] = {
      {WriteOutcome::kWritten, 0}, {WriteOutcome::kRetry, 14},  {WriteOutcome::kRetry, 10},
      {WriteOutcome::kRefused, 3}, {WriteOutcome::kRefused, 7}, {WriteOutcome::kRefused, 3},
      {WriteOutcome::kRefused, 3}, {WriteOutcome::kWritten, 0},
  };
  ASSERT_EQ(statuses->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*statuses)[i].outcome, want[i].outcome) << i << " " << (*statuses)[i].message;
    EXPECT_EQ((*statuses)[i].code, want[i].code) << i;
  }
  EXPECT_EQ(StoredEvents(), (std::map<std::string, std::string>{{"ok-1", "1"}, {"ok-2", "8"}}));
  // The unsendable two were never in the request.
  const std::vector<JsonObject> requests = BatchRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(ArrayMember(ParseJson(TextMember(requests[0], "body"))->AsObject(), "writes")->size(), 6u);

  // The faults were for one write each: the retries go through.
  Result<std::vector<BatchWriteStatus>> retried = fb_->CreateDocuments({Event("busy", 2), Event("raced", 3)});
  ASSERT_TRUE(retried);
  for (const BatchWriteStatus& s : *retried) EXPECT_EQ(s.outcome, WriteOutcome::kWritten) << s.message;
}

TEST_F(BatchWriteTest, ARequestThatFailsAsAWholeSaysWhetherWaitingHelps) {
  struct Case {
    JsonObject fault;
    ErrorCode want;
  } cases[] = {
      {{{"status", 503}}, ErrorCode::kUnavailable},
      {{{"status", 429}}, ErrorCode::kUnavailable},
      {{{"status", 500}}, ErrorCode::kUnavailable},
      {{{"status", 400}}, ErrorCode::kRefused},
      {{{"status", 403}}, ErrorCode::kRefused},
      {{{"status", 401}, {"times", 2}}, ErrorCode::kRefused},  // a renewed token refused too
      {{{"status", 200}, {"body", "<html>portal</html>"}}, ErrorCode::kProtocol},
  };
  for (Case& c : cases) {
    c.fault.emplace("pathContains", "batchWrite");
    ASSERT_TRUE(store_->AddFault(c.fault).ok());
    Result<std::vector<BatchWriteStatus>> statuses = fb_->CreateDocuments({Event("x", 1)});
    ASSERT_FALSE(statuses) << ToJson(JsonValue(c.fault)).value_or("");
    EXPECT_EQ(statuses.error().code(), c.want) << statuses.error().message();
  }
  EXPECT_TRUE(StoredEvents().empty());

  // A token refused once is renewed, and the batch goes through with it.
  ASSERT_TRUE(store_->AddFault({{"pathContains", "batchWrite"}, {"status", 401}}).ok());
  Result<std::vector<BatchWriteStatus>> renewed = fb_->CreateDocuments({Event("x", 1)});
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->at(0).outcome, WriteOutcome::kWritten);
}

TEST_F(BatchWriteTest, FiveHundredWritesGoInOneRequestAndNoMore) {
  std::vector<DocumentCreate> creates;
  for (int i = 0; i < static_cast<int>(kMaxBatchWrites); ++i) creates.push_back(Event("e" + std::to_string(i), i));
  Result<std::vector<BatchWriteStatus>> statuses = fb_->CreateDocuments(creates);
  ASSERT_TRUE(statuses) << statuses.error().message();
  EXPECT_EQ(statuses->size(), kMaxBatchWrites);
  EXPECT_EQ(StoredEvents().size(), kMaxBatchWrites);

  creates.push_back(Event("one-too-many", 0));
  Result<std::vector<BatchWriteStatus>> refused = fb_->CreateDocuments(creates);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(BatchRequests().size(), 1u);
  Result<std::vector<BatchWriteStatus>> none = fb_->CreateDocuments({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(BatchRequests().size(), 1u);
}

}  // namespace
}  // namespace vigla
