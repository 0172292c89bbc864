#include "events/live_job_writer.h"

#include <gtest/gtest.h>
#include <atomic>

#include "account/testing/account_test.h"
#include "base/testing/eventually.h"

namespace vigla {
namespace {

class LiveJobWriterTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    StartStoreAndSignIn();
  }

  size_t Patches() {
    Result<JsonArray> all = store_->Requests();
    EXPECT_TRUE(all);
    size_t n = 0;
    for (const JsonValue& r : all.value_or(JsonArray())) n += TextMember(r.AsObject(), "method") == "PATCH";
    return n;
  }

  int LogLinesWith(const std::string& text) {
    const std::string log = Log();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  WorkerPool workers_{LiveJobWriter::kParallelWrites};
  const std::shared_ptr<LostSessionLog> lost_ = std::make_shared<LostSessionLog>();
};

TEST_F(LiveJobWriterTest, AnOutageIsRetriedUntilTheNewestOfEachPrinterIsWrittenAndLogsTwoLines) {
  LiveJobWriter writer(*fb_, "device-A", clock_, workers_, lost_);
  constexpr int kPrinters = 12;
  constexpr int kFailures = 5;
  int64_t version = 0;
  std::atomic<int> done = 0;
  // Two spells of failures, each ended by writes that go through.
  for (int spell = 0; spell < 2; ++spell) {
    SCOPED_TRACE(spell);
    const size_t before = Patches();
    ASSERT_TRUE(store_->AddFault({{"method", "PATCH"}, {"status", 503}, {"times", kFailures}}).ok());
    for (int round = 0; round < 3; ++round) {
      for (int p = 0; p < kPrinters; ++p) {
        writer.Write(LiveJob{"printer-" + std::to_string(p), JsonObject{{"progress", spell * 100 + round * 10 + p}},
                             uid_, clock_.WallNow(), ++version},
                     [&](const std::string&, int64_t) { ++done; });
      }
    }
    while (writer.Waiting() > 0) {
      ASSERT_TRUE(Eventually([&] { return clock_.PendingAlarms() == 1 || writer.Waiting() == 0; }));
      if (clock_.PendingAlarms() == 1) clock_.Advance(clock_.NextAlarm().value_or(clock_.Now()) - clock_.Now());
    }
    EXPECT_LE(Patches(), before + kFailures + 2 * kPrinters);
    EXPECT_EQ(writer.LastError(), "");
    Result<JsonArray> stored = store_->Documents();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), static_cast<size_t>(kPrinters));
    for (const JsonValue& d : *stored) {
      const std::string id = ArrayMember(d.AsObject(), "path")->back().AsText();
      const int p = std::stoi(id.substr(std::string("printer-").size()));
      const JsonObject& fields = *ObjectMember(d.AsObject(), "fields");
      EXPECT_EQ(*Member(fields, "progress"),
                JsonValue(JsonObject{{"integerValue", std::to_string(spell * 100 + 20 + p)}}))
          << id;
    }
  }
  EXPECT_GE(done.load(), 2 * kPrinters);
  EXPECT_EQ(LogLinesWith("liveJobs yazılamadı: Firestore yazma hatası 503\n"), 2) << Log();
  EXPECT_EQ(LogLinesWith("liveJobs yeniden yazılıyor (" + std::to_string(kFailures) + " yazma yazılamamıştı)\n"), 2)
      << Log();
  EXPECT_EQ(LogLinesWith("liveJobs"), 4) << Log();
}

TEST_F(LiveJobWriterTest, ASnapshotFromBeforeAnyUserGoesToTheSessionOfItsWriteOrNowhere) {
  LiveJobWriter writer(*fb_, "device-A", clock_, workers_, lost_);
  std::atomic<int> done = 0;
  auto count = [&](const std::string&, int64_t) { ++done; };
  writer.Write(LiveJob{"printer-1", JsonObject{{"progress", 1}}, "", clock_.WallNow(), 1}, count);
  ASSERT_TRUE(Eventually([&] { return done == 1; }));
  EXPECT_EQ(Patches(), 1u);
  Result<JsonArray> stored = store_->Documents();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(*ArrayMember(stored->at(0).AsObject(), "path"), (JsonArray{"users", uid_, "liveJobs", "printer-1"}));

  fb_->SignOut();
  writer.Write(LiveJob{"printer-2", JsonObject{{"progress", 2}}, "", clock_.WallNow(), 2}, count);
  ASSERT_TRUE(Eventually([&] { return done == 2; }));
  EXPECT_EQ(Patches(), 1u);
  EXPECT_EQ(writer.Waiting(), 0u);
  EXPECT_EQ(LogLinesWith("bırakıldı"), 0);
}

}  // namespace
}  // namespace vigla
