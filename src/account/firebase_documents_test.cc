/*
 * Runs the document store operations of the account client against a Firestore emulator, with a
 * user signed in before each test. A test seeds documents or arms a fault in the emulator, calls
 * the client, then checks both the result and what the emulator recorded or stored. The request
 * log is read through a cursor, so a test first calls StoreRequests to pass over earlier traffic
 * and afterwards sees just its own. Seeded and stored documents are in Firestore's typed form,
 * while listings come back decoded.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>

#include "account/firebase.h"
#include "account/testing/account_test.h"
#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace vigla {
namespace {

class DocumentStoreTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so the failure must be
    // looked for here before the rest of the setup relies on it.
    if (HasFatalFailure()) return;
    StartStoreAndSignIn();
  }

  // The store's requests made since the last call, as method and path.
  std::vector<JsonObject> StoreRequests() {
    Result<JsonArray> all = store_->Requests();
    EXPECT_TRUE(all);
    std::vector<JsonObject> out;
    // Starts where the last call stopped. If the log could not be read, value_or gives an empty
    // array, the loop does not run and the failed result is not dereferenced.
    for (size_t i = seen_requests_; i < all.value_or(JsonArray()).size(); ++i) {
      out.push_back((*all)[i].AsObject());
    }
    seen_requests_ = all.value_or(JsonArray()).size();
    return out;
  }

  // Looks the document up by its unescaped path segments in the emulator's own list, so a write is
  // checked without the client's reading code. The fields are returned still typed, such as
  // {"integerValue":"1"}; a missing document gives a default JsonValue.
  JsonValue StoredDocument(const JsonArray& path) {
    Result<JsonArray> documents = store_->Documents();
    EXPECT_TRUE(documents);
    for (const JsonValue& d : documents.value_or(JsonArray())) {
      const JsonArray* p = ArrayMember(d.AsObject(), "path");
      if (p != nullptr && *p == path) return *Member(d.AsObject(), "fields");
    }
    return JsonValue();
  }

  void SeedPrinters(int count) {
    JsonArray documents;
    for (int i = 0; i < count; ++i) {
      char id[16];
      // Zero padding makes the order of the names the order of the numbers: "p0002" sorts before
      // "p0010", where "p2" would sort after "p10". The listing test relies on this for its first
      // and last element.
      std::snprintf(id, sizeof id, "p%04d", i);
      documents.push_back(
          JsonObject{{"path", JsonArray{"users", uid_, "printers", id}},
                     {"fields", JsonObject{{"name", JsonObject{{"stringValue", id}}},
                                           {"index", JsonObject{{"integerValue", std::to_string(i)}}}}}});
    }
    ASSERT_TRUE(store_->Seed(documents).ok());
  }

  DocumentPath Printers() const { return DocumentPath{"users", uid_, "printers"}; }

  // A document id not used before in this test.
  std::string NextId() { return "event-" + std::to_string(++ids_); }
  int ids_ = 0;

  size_t seen_requests_ = 0;
};

TEST_F(DocumentStoreTest, ListsEveryPage) {
  SeedPrinters(650);
  // Called for its side effect: it moves the cursor past the requests recorded so far.
  StoreRequests();
  Result<std::vector<JsonObject>> printers = fb_->ListDocuments(Printers());
  ASSERT_TRUE(printers) << printers.error().message();
  ASSERT_EQ(printers->size(), 650u);
  // The index was seeded as the integer "0" and is read back as the double 0.0, because decoded
  // numbers are doubles.
  EXPECT_EQ((*printers)[0], (JsonObject{{"_id", "p0000"}, {"name", "p0000"}, {"index", 0.0}}));
  EXPECT_EQ(TextMember((*printers)[649], "_id"), "p0649");

  std::vector<JsonObject> requests = StoreRequests();
  // 650 documents at 300 a page need three requests; the third carries the last 50 and no further
  // token.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(TextMember(requests[0], "query"), "pageSize=300");
  for (const JsonObject& r : requests) {
    EXPECT_EQ(TextMember(r, "method"), "GET");
    EXPECT_EQ(TextMember(r, "path"),
              "/v1/projects/" + auth_->ProjectId() + "/databases/(default)/documents/users/" + uid_ + "/printers");
    // The clock has not moved since the listing, so Token returns the held token that the requests
    // carried.
    EXPECT_EQ(TextMember(r, "authorization"), "Bearer " + *fb_->Token());
    EXPECT_EQ(TextMember(r, "contentType"), "application/json");
  }
  // rfind with position 0 can match only at the start, so this is a prefix test. The token after
  // the prefix is the emulator's choice and is not compared.
  EXPECT_EQ(TextMember(requests[1], "query").rfind("pageSize=300&pageToken=", 0), 0u);
  EXPECT_EQ(TextMember(requests[2], "query").rfind("pageSize=300&pageToken=", 0), 0u);
}

TEST_F(DocumentStoreTest, AFailedPageFailsTheWholeListing) {
  SeedPrinters(650);
  // The skip lets the first page through, so the fault meets the second request, when 300
  // documents have already been read.
  ASSERT_TRUE(store_->AddFault({{"method", "GET"}, {"skip", 1}, {"status", 403}}).ok());
  Result<std::vector<JsonObject>> printers = fb_->ListDocuments(Printers());
  ASSERT_FALSE(printers);
  EXPECT_EQ(printers.error().message(), "Firestore okuma hatası 403");
}

TEST_F(DocumentStoreTest, RecordsCarryTheirIdentifier) {
  ASSERT_TRUE(store_
                  ->Seed({JsonObject{{"path", JsonArray{"users", uid_, "spools", "empty"}}},
                          JsonObject{{"path", JsonArray{"users", uid_, "spools", "named"}},
                                     {"fields", JsonObject{{"_id", JsonObject{{"stringValue", "mine"}}}}}}})
                  .ok());
  Result<std::vector<JsonObject>> spools = fb_->ListDocuments(DocumentPath{"users", uid_, "spools"});
  ASSERT_TRUE(spools) << spools.error().message();
  ASSERT_EQ(spools->size(), 2u);
  // A document without fields still gives a record, holding its identifier alone.
  EXPECT_EQ((*spools)[0], (JsonObject{{"_id", "empty"}}));
  // The stored "_id" field "mine" gives way to the document's real identifier.
  EXPECT_EQ((*spools)[1], (JsonObject{{"_id", "named"}}));

  Result<std::vector<JsonObject>> none = fb_->ListDocuments(DocumentPath{"users", uid_, "filamentTypes"});
  // A collection without documents is an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DocumentStoreTest, RepliesThatAreNotAListingCountAsEmpty) {
  SeedPrinters(2);
  // The bodies go from bad to nearly right: not JSON, JSON that is not an object, members of the
  // wrong type, and a list whose elements are malformed.
  for (const char* body : {"<html>proxy</html>", "[]", R"({"documents":"many","nextPageToken":5})",
                           R"({"documents":[5,{"name":7,"fields":[]}]})"}) {
    ASSERT_TRUE(store_->AddFault({{"method", "GET"}, {"status", 200}, {"body", body}}).ok());
    Result<std::vector<JsonObject>> printers = fb_->ListDocuments(Printers());
    ASSERT_TRUE(printers) << body;
    // For the first three bodies the list is empty and nothing is compared. In the last one the 5
    // is skipped, and the object with a numeric name and an array for fields becomes a record with
    // an empty identifier. The two seeded printers would show here by their own identifiers if the
    // fault had not answered.
    for (const JsonObject& p : *printers) EXPECT_EQ(p, (JsonObject{{"_id", ""}})) << body;
  }
}

TEST_F(DocumentStoreTest, OneUsersTokenCannotReachAnothersDocuments) {
  // Both clients use the same vault, which has one entry for the refresh token, so fb_ makes no
  // request after the second user signs in.
  Firebase other(EmulatorConfig(*auth_, store_.get()), vault_, clock_);
  const std::string other_uid = SignInNewUser(other);
  SeedPrinters(1);
  Result<std::vector<JsonObject>> read = other.ListDocuments(Printers());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Firestore okuma hatası 403");
  Status write = other.SetDocument(DocumentPath{"users", uid_, "liveJobs", "p1"}, {{"a", 1}});
  EXPECT_EQ(write.message(), "Firestore yazma hatası 403");
  // The same client may write below its own user id, so the refusals above come from whose
  // documents they are and not from a bad token.
  EXPECT_TRUE(other.SetDocument(DocumentPath{"users", other_uid, "liveJobs", "p1"}, {{"a", 1}}).ok());
}

TEST_F(DocumentStoreTest, ACreateIsWrittenOnceUnderItsOwnId) {
  const DocumentPath events{"users", uid_, "events"};
  StoreRequests();
  ASSERT_TRUE(fb_->CreateDocument(events, "a b/c", {{"n", 1}}).ok());
  // The space and the slash are escaped in the query, and the store keeps the plain id. An
  // unescaped slash would not be told apart from a path separator so clearly.
  EXPECT_EQ(TextMember(StoreRequests().at(0), "query"), "documentId=a%20b%2Fc");
  EXPECT_EQ(StoredDocument(JsonArray{"users", uid_, "events", "a b/c"}),
            JsonValue(JsonObject{{"n", JsonObject{{"integerValue", "1"}}}}));

  // The reply to a committed create is lost. The HTTP client may send the
  // request again on a new connection by itself, and a later attempt does:
  // both meet the document and count it as written, and the first fields
  // stay.
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"dropAfterCommit", true}}).ok());
  (void)fb_->CreateDocument(events, "lost-reply", {{"n", 2}});
  EXPECT_TRUE(fb_->CreateDocument(events, "lost-reply", {{"n", 3}}).ok());
  // The value is 2, not 3: the repeated create reported success but did not overwrite the first
  // one.
  EXPECT_EQ(StoredDocument(JsonArray{"users", uid_, "events", "lost-reply"}),
            JsonValue(JsonObject{{"n", JsonObject{{"integerValue", "2"}}}}));
  Result<JsonArray> documents = store_->Documents();
  ASSERT_TRUE(documents);
  // One document for "a b/c" and one for "lost-reply"; the repeats added none.
  EXPECT_EQ(documents->size(), 2u);
  EXPECT_EQ(fb_->CreateDocument(events, "", {{"n", 4}}).message(), "geçersiz belge yolu");
}

TEST_F(DocumentStoreTest, NothingIsSentWithoutASession) {
  // Signing out deletes the stored refresh token, so Token fails inside DoRequest before a URL is
  // even built.
  fb_->SignOut();
  StoreRequests();
  Result<std::vector<JsonObject>> read = fb_->ListDocuments(Printers());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Giriş gerekli.");
  EXPECT_EQ(fb_->CreateDocument(DocumentPath{"users", uid_, "events"}, NextId(), {}).message(), "Giriş gerekli.");
  EXPECT_TRUE(StoreRequests().empty());
}

TEST_F(DocumentStoreTest, CreateSendsTypedFieldsAndAcceptsBothSuccessStatuses) {
  // 120 milliseconds past the second is written as ".12", without the trailing zero.
  const JsonTime created = JsonTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(120);
  // The C++ type picks the Firestore type: the int 5 becomes integerValue "5", a string, and the
  // double 5.0 becomes doubleValue 5. In the body the fields stand in name order, not in the order
  // given here.
  const JsonObject event{{"type", "print_finished"}, {"createdAt", created}, {"index", 5}, {"grams", 5.0}};
  StoreRequests();
  Status status = fb_->CreateDocument(DocumentPath{"users", uid_, "events"}, NextId(), event);
  ASSERT_TRUE(status.ok()) << status.message();
  std::vector<JsonObject> requests = StoreRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(TextMember(requests[0], "method"), "POST");
  EXPECT_EQ(TextMember(requests[0], "body"),
            R"({"fields":{"createdAt":{"timestampValue":"2023-11-14T22:13:20.12Z"},)"
            R"("grams":{"doubleValue":5},"index":{"integerValue":"5"},"type":{"stringValue":"print_finished"}}})");

  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 201}, {"body", "{}"}}).ok());
  EXPECT_TRUE(fb_->CreateDocument(DocumentPath{"users", uid_, "events"}, NextId(), event).ok());
  ASSERT_TRUE(store_->AddFault({{"method", "POST"}, {"status", 503}}).ok());
  EXPECT_EQ(fb_->CreateDocument(DocumentPath{"users", uid_, "events"}, NextId(), event).message(),
            "Firestore yazma hatası 503");
  Result<JsonArray> documents = store_->Documents();
  ASSERT_TRUE(documents);
  // Only the first create reached the stored documents. The 201 and the 503 were answered by
  // faults, which stored nothing.
  EXPECT_EQ(documents->size(), 1u);
}

TEST_F(DocumentStoreTest, SetReplacesTheWholeDocumentAndAcceptsOnly200) {
  const DocumentPath path{"users", uid_, "liveJobs", "printer-1"};
  ASSERT_TRUE(fb_->SetDocument(path, {{"old", "x"}, {"kept", 1}}).ok());
  ASSERT_TRUE(fb_->SetDocument(path, {{"kept", 2}}).ok());
  // "old" is gone although the second write did not mention it: a set replaces the fields and does
  // not merge them.
  EXPECT_EQ(StoredDocument({"users", uid_, "liveJobs", "printer-1"}),
            JsonValue(JsonObject{{"kept", JsonObject{{"integerValue", "2"}}}}));

  ASSERT_TRUE(store_->AddFault({{"method", "PATCH"}, {"status", 201}, {"body", "{}"}}).ok());
  // A 201 passes for a create but not for a set, which goes out as PATCH.
  EXPECT_EQ(fb_->SetDocument(path, {{"kept", 3}}).message(), "Firestore yazma hatası 201");
}

TEST_F(DocumentStoreTest, TypedValuesRoundTrip) {
  // One value of each kind, including the ones easily lost on the way: null, false, an empty
  // object inside an array and an empty array.
  const JsonObject job{
      {"name", "benchy.3mf"},
      {"remainingMinutes", 42},
      {"progress", 0.25},
      {"paused", false},
      {"error", nullptr},
      {"updatedAt", JsonTime(std::chrono::seconds(1700000000))},
      {"filaments", JsonArray{JsonObject{{"slot", "ext254"}, {"grams", 3.5}}, JsonObject{}}},
      {"tags", JsonArray{}},
  };
  ASSERT_TRUE(fb_->SetDocument(DocumentPath{"users", uid_, "liveJobs", "p1"}, job).ok());
  Result<std::vector<JsonObject>> listed = fb_->ListDocuments(DocumentPath{"users", uid_, "liveJobs"});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // Two kinds do not come back as they went: the integer 42 returns as the double 42.0, and the
  // time returns as its text. Code that reads a listing has to expect both.
  EXPECT_EQ(listed->front(), (JsonObject{
                                 {"_id", "p1"},
                                 {"name", "benchy.3mf"},
                                 {"remainingMinutes", 42.0},
                                 {"progress", 0.25},
                                 {"paused", false},
                                 {"error", nullptr},
                                 {"updatedAt", "2023-11-14T22:13:20Z"},
                                 {"filaments", JsonArray{JsonObject{{"slot", "ext254"}, {"grams", 3.5}}, JsonObject{}}},
                                 {"tags", JsonArray{}},
                             }));
}

TEST_F(DocumentStoreTest, ANumberJsonCannotHoldFailsTheWriteUnsent) {
  StoreRequests();
  Status status =
      fb_->SetDocument(DocumentPath{"users", uid_, "liveJobs", "p1"}, {{"progress", std::nan("")}, {"name", "x"}});
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("Firestore yazma hatası", 0), 0u) << status.message();
  // HUGE_VAL is infinity, the other kind of number JSON lacks; the create goes through the same
  // encoding as the set.
  EXPECT_FALSE(fb_->CreateDocument(DocumentPath{"users", uid_, "events"}, NextId(), {{"grams", HUGE_VAL}}).ok());
  EXPECT_TRUE(StoreRequests().empty());
}

TEST_F(DocumentStoreTest, IdentifiersFromDataStayOneSegment) {
  StoreRequests();
  // Unescaped, the slash would start a new segment, the question mark a query and the hash a
  // fragment, so the write would land on another document.
  ASSERT_TRUE(fb_->SetDocument(DocumentPath{"users", uid_, "liveJobs", "a/b?c#d"}, {{"x", 1}}).ok());
  std::vector<JsonObject> requests = StoreRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(TextMember(requests[0], "path").substr(TextMember(requests[0], "path").rfind("/liveJobs/")),
            "/liveJobs/a%2Fb%3Fc%23d");
  EXPECT_EQ(TextMember(requests[0], "query"), "");
  EXPECT_TRUE(StoredDocument({"users", uid_, "liveJobs", "a/b?c#d"}).IsObject());

  // Escaping does not help with "..", which has no character to escape and which URL handling can
  // resolve to the parent path. Such a segment is refused before a request is made.
  Status climbing = fb_->SetDocument(DocumentPath{"users", uid_, "liveJobs", ".."}, {{"x", 1}});
  EXPECT_FALSE(climbing.ok());
  EXPECT_TRUE(StoreRequests().empty());
}

TEST_F(DocumentStoreTest, TransportFailuresAreReturnedAsTheyAre) {
  ASSERT_TRUE(store_->AddFault({{"method", "PATCH"}, {"drop", true}}).ok());
  Status dropped = fb_->SetDocument(DocumentPath{"users", uid_, "liveJobs", "p1"}, {{"x", 1}});
  // The transport's own code reaches the caller, without the "yazma hatası" text that is kept for
  // replies with a bad status.
  EXPECT_EQ(dropped.code(), ErrorCode::kNetwork) << dropped.message();

  Firebase impatient(EmulatorConfig(*auth_, store_.get()), vault_, clock_, std::chrono::milliseconds(500));
  SignInNewUser(impatient);
  // The two-second delay is well past this client's limit of 500 milliseconds. The fault is armed
  // after the sign-in, so that the listing is the request that meets it.
  ASSERT_TRUE(store_->AddFault({{"method", "GET"}, {"delaySeconds", 2.0}}).ok());
  Result<std::vector<JsonObject>> slow = impatient.ListDocuments(DocumentPath{"users", impatient.UID(), "printers"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), ErrorCode::kTimeout) << slow.error().message();
}

}  // namespace
}  // namespace vigla
