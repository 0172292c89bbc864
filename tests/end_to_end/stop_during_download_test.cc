// A stop while the agent downloads a job's file from a slow printer: the
// service manager's SIGTERM ends the agent at once and cleanly, not once the
// transfer reaches its four-minute data deadline.

#include <csignal>

#include "tests/end_to_end/agent_with_farm.h"

namespace vigla {
namespace {

class StopDuringDownloadTest : public AgentWithFarmTest {
 protected:
  farm::FarmOptions FarmSetup() const override {
    farm::FarmOptions options = AgentWithFarmTest::FarmSetup();
    options.ftp_max_bytes_per_second = kBytesPerSecond;
    return options;
  }

  // The archive takes longer than the data deadline (240 s) to come at
  // this speed, and longer than kPatience: a stop that waited for the
  // transfer would still be waiting when the test gives up.
  static constexpr int kBytesPerSecond = 16 << 10;
  static constexpr size_t kArchiveBytes = 4u << 20;
};

TEST_F(StopDuringDownloadTest, SigtermEndsTheAgentWhileAJobFileIsStillComing) {
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(Eventually([&] { return BothPrintersAre("idle"); }, kPatience)) << Log();

  // A job whose archive the printer sends slowly.
  ASSERT_TRUE(farm_->Ftp(0).PutFile("/cache/Slow Job.3mf", std::string(kArchiveBytes, 'x')).ok());
  sim::SimJob job = farm_->BambuJobs().at(0);
  job.subtask_name = "Slow Job";
  job.task_id = "702383066";
  farm_->Bambu(0)->Report(sim::Prepare(job));
  farm_->Bambu(0)->Report(sim::Printing(job, 10));
  auto downloading = [&] {
    const std::vector<std::string> commands = farm_->Ftp(0).Commands();
    return std::find(commands.begin(), commands.end(), "RETR /cache/Slow Job.3mf") != commands.end();
  };
  ASSERT_TRUE(Eventually(downloading, kPatience)) << Log();

  ASSERT_EQ(::kill(agent_->Pid(), SIGTERM), 0);
  Result<int> ended = agent_->Wait(kPatience);
  ASSERT_TRUE(ended) << ended.error().message() << Log();
  EXPECT_EQ(*ended, 0) << Log();
  const std::string output = ReadFile(data_.File("stderr")).value_or("");
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  agent_.reset();
}

}  // namespace
}  // namespace vigla
