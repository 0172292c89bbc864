#include "account/batch_write.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(BatchWriteReply, OneStatusPerWriteInOrder) {
  // The service's JSON: a success's status is empty (code 0 left out), a
  // failure's write result is empty.
  const std::string body = R"({"writeResults":[{"updateTime":"2027-01-02T17:00:00.123456Z"},{},{},{},{}],)"
                           R"("status":[{},{"code":6,"message":"Document already exists: x"},{"code":14},)"
                           R"({"code":3,"message":"bad"},{"code":0}]})";
  Result<std::vector<BatchWriteStatus>> read = ReadBatchWriteReply(body, 5);
  ASSERT_TRUE(read) << read.error().message();
  struct Want {
    WriteOutcome outcome;
    int code;
    std::string message;
  } want[] = {
      {WriteOutcome::kWritten, 0, ""}, {WriteOutcome::kWritten, 6, "Document already exists: x"},
      {WriteOutcome::kRetry, 14, ""},  {WriteOutcome::kRefused, 3, "bad"},
      {WriteOutcome::kWritten, 0, ""},
  };
  ASSERT_EQ(read->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*read)[i].outcome, want[i].outcome) << i;
    EXPECT_EQ((*read)[i].code, want[i].code) << i;
    EXPECT_EQ((*read)[i].message, want[i].message) << i;
  }
}

TEST(BatchWriteReply, AnswersThatSayNothingOfTheWritesAreUnreadable) {
  struct Case {
    std::string body;
    size_t writes;
  } cases[] = {
      {"", 1},
      {"<html>Bad gateway</html>", 1},
      {"[]", 1},
      {R"({"writeResults":[{}]})", 1},       // no status list
      {R"({"status":[{}]})", 2},             // fewer statuses than writes
      {R"({"status":[{},{},{}]})", 2},       // more
      {R"({"status":{}})", 1},               // not a list
      {R"({"status":[14]})", 1},             // not a status
      {R"({"status":[{"code":"14"}]})", 1},  // a code that is no number
      {R"({"status":[{"code":1.5}]})", 1},   // nor an integer
      {R"({"status":[{"code":-1}]})", 1},    // nor a code
      {R"({"status":[{"code":1e300}]})", 1},
  };
  for (const Case& c : cases) {
    Result<std::vector<BatchWriteStatus>> read = ReadBatchWriteReply(c.body, c.writes);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().code(), ErrorCode::kProtocol) << c.body;
  }
}

}  // namespace
}  // namespace vigla
