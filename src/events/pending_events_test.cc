#include "events/pending_events.h"

#include <gtest/gtest.h>
#include <cmath>

#include "base/testing/fake_clock.h"

namespace vigla {
namespace {

Event SpoolChanged() {
  Event event;
  event.type = "spool_changed";
  event.printer_id = "p1";
  event.printer_name = "Atölye \"X1\"";
  event.body = "PLA Basic · Siyah";
  event.slot = "ext254";
  event.dedup_key = "bambu:01S|spool|ext254|1";
  event.created = UnixTime(1700000000, 123456789);
  event.job = std::make_shared<const JsonObject>(JsonObject{
      {"remainingMinutes", 42},
      {"progress", 0.5},
      {"startedAt", UnixTime(1699990000)},
      {"filaments", JsonArray{JsonObject{{"slot", "4"}, {"grams", 12.0}}}},
  });
  return event;
}

TEST(PendingEvents, EncodesEachEventCompactlyInByteOrder) {
  Event bare;
  bare.type = "hms";
  bare.printer_id = "p2";
  bare.created = UnixTime(1700000000);
  EXPECT_EQ(*EncodePendingEvent(SpoolChanged()),
            R"({"body":"PLA Basic · Siyah","created":"2023-11-14T22:13:20.123456789Z",)"
            R"("job":{"mapValue":{"fields":{"filaments":{"arrayValue":{"values":[{"mapValue":{"fields":{)"
            R"("grams":{"doubleValue":12},"slot":{"stringValue":"4"}}}}]}},"progress":{"doubleValue":0.5},)"
            R"("remainingMinutes":{"integerValue":"42"},"startedAt":{"timestampValue":"2023-11-14T19:26:40Z"}}}},)"
            R"("printerId":"p1","printerName":"Atölye \"X1\"","slot":"ext254","type":"spool_changed"})");
  EXPECT_EQ(*EncodePendingEvent(bare),
            R"({"body":"","created":"2023-11-14T22:13:20Z","printerId":"p2","printerName":"","type":"hms"})");
}

TEST(PendingEvents, DecodingGivesBackTheEventWithItsKinds) {
  const Event sent = SpoolChanged();
  std::vector<Event> read = DecodePendingEvents("[" + *EncodePendingEvent(sent) + "]", "device-A");
  ASSERT_EQ(read.size(), 1u);
  const Event& got = read[0];
  EXPECT_EQ(got.type, sent.type);
  EXPECT_EQ(got.printer_id, sent.printer_id);
  EXPECT_EQ(got.printer_name, sent.printer_name);
  EXPECT_EQ(got.body, sent.body);
  EXPECT_EQ(got.slot, sent.slot);
  EXPECT_EQ(got.created, sent.created);
  ASSERT_NE(got.job, nullptr);
  EXPECT_EQ(*got.job, *sent.job);
  EXPECT_TRUE(got.from_earlier_run);
  EXPECT_EQ(got.dedup_key, "");  // de-duplication is over once an event is accepted

  Event identified = sent;
  identified.document_id = "75cb6367f6e7a681b72719a1e0583fab5cc13857f3a488645a1ef2395ae7c537";
  std::optional<Event> again = DecodePendingEvent(*EncodePendingEvent(identified), "another-device");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->document_id, identified.document_id);
}

TEST(PendingEvents, ACancelStaysACancelWithItsTitle) {
  Event cancel;
  cancel.type = "print_error";
  cancel.printer_name = "K1C";
  cancel.cancelled = true;
  cancel.created = UnixTime(1700000000);
  Event failure = cancel;
  failure.cancelled = false;
  for (const Event& sent : {cancel, failure}) {
    std::optional<Event> read = DecodePendingEvent(*EncodePendingEvent(sent), "device-A");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->cancelled, sent.cancelled);
    EXPECT_EQ(read->Title("tr"), sent.cancelled ? "Baskı iptal edildi — K1C" : "Baskı hata verdi — K1C");
    EXPECT_EQ(read->Title("en"), sent.cancelled ? "Print cancelled — K1C" : "Print failed — K1C");
  }
  // A failure's entry is what it always was.
  EXPECT_EQ(EncodePendingEvent(failure)->find("cancelled"), std::string::npos);
}

TEST(PendingEvents, AnEventFromAnOlderFileGetsItsIdFromItsStoredFields) {
  // Written before events kept their document id: no "documentId", and no
  // key. The id comes from the device, no key and "created".
  const std::string older =
      R"([{"body":"","created":"2023-11-14T22:13:20.123456789Z","printerId":"p2","printerName":"","type":"hms"}])";
  std::vector<Event> read = DecodePendingEvents(older, "device-A");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].document_id, "f324c362f8c64a25557a92321c41b5f49aed29f512c095af0c94e4c6ccee935e");
  // Kept from then on, so that a later start uses it unchanged.
  EXPECT_NE(EncodePendingEvent(read[0])->find(R"("documentId":"f324c362)"), std::string::npos);
}

TEST(PendingEvents, AJobJsonCannotHoldIsRefused) {
  Event event = SpoolChanged();
  event.job = std::make_shared<const JsonObject>(JsonObject{{"progress", std::nan("")}});
  EXPECT_FALSE(EncodePendingEvent(event));
}

TEST(PendingEvents, UnreadableEntriesAreSkipped) {
  struct Case {
    const char* text;
    std::vector<std::string> types;
  } cases[] = {
      {"", {}},
      {"{}", {}},
      {R"([{"type":"hms","created":"2023-11-14T22:13:20Z"},)", {}},
      {R"([5,"x",null,{"type":"hms"},{"type":"a","created":"soon"},)"
       R"({"type":"b","created":"2023-11-14T22:13:20+03:00","job":{"stringValue":"x"},"slot":7}])",
       {"b"}},
  };
  for (const Case& c : cases) {
    std::vector<Event> events = DecodePendingEvents(c.text, "device-A");
    std::vector<std::string> types;
    for (const Event& e : events) {
      types.push_back(e.type);
      EXPECT_EQ(e.job, nullptr);
      EXPECT_EQ(e.slot, "");
      EXPECT_EQ(e.created, UnixTime(1700000000 - 3 * 3600));
    }
    EXPECT_EQ(types, c.types) << c.text;
  }
}

}  // namespace
}  // namespace vigla
