#include "events/live_job_writer.h"

#include <gtest/gtest.h>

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
};

TEST_F(LiveJobWriterTest, AnOutageLogsWhenItsFailuresBeginAndWhenTheyEnd) {
  LiveJobWriter writer(*fb_, "device-A", clock_, workers_);
  constexpr int kPrinters = 12;
  // Two spells of failures, each ended by writes that go through.
  for (int spell = 0; spell < 2; ++spell) {
    const size_t before = Patches();
    ASSERT_TRUE(store_->AddFault({{"method", "PATCH"}, {"status", 503}, {"times", 3 * kPrinters}}).ok());
    for (int round = 0; round < 3; ++round) {
      for (int p = 0; p < kPrinters; ++p) {
        // One write at a time, so that none replaces another unwritten.
        const size_t sent = Patches();
        writer.Write("printer-" + std::to_string(p), JsonObject{{"progress", round * 10 + p}});
        ASSERT_TRUE(Eventually([&] { return Patches() == sent + 1; }));
      }
    }
    ASSERT_EQ(Patches(), before + 3 * kPrinters);
    writer.Write("printer-0", JsonObject{{"progress", 100}});
    ASSERT_TRUE(Eventually([&] { return LogLinesWith("liveJobs yeniden yazılıyor") == spell + 1; })) << Log();
  }
  EXPECT_EQ(LogLinesWith("liveJobs yazılamadı: Firestore yazma hatası 503\n"), 2) << Log();
  EXPECT_EQ(LogLinesWith("liveJobs yeniden yazılıyor (36 yazma yazılamamıştı)\n"), 2) << Log();
  EXPECT_EQ(LogLinesWith("liveJobs"), 4) << Log();
}

}  // namespace
}  // namespace vigla
