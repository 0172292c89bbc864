#include "base/event_loop.h"

#include <gtest/gtest.h>
#include <future>
#include <thread>

namespace vigla {
namespace {

// The agent's main thread builds status objects this way once start-up is
// over, and must come back when the agent ends, whatever is still queued.
TEST(WorkerPoolTest, PoolWithoutThreadsRunsOnTheCallerUntilStopped) {
  WorkerPool pool(0);
  std::promise<std::thread::id> ran_on;
  pool.Post([&] { ran_on.set_value(std::this_thread::get_id()); });
  bool queued_ran = false;
  pool.Post([&] {
    pool.StopHere();
    pool.Post([&] { queued_ran = true; });
  });
  pool.RunHere();
  EXPECT_EQ(ran_on.get_future().get(), std::this_thread::get_id());
  EXPECT_FALSE(queued_ran);
}

TEST(WorkerPoolTest, RunHereReturnsAtOnceWhenStoppedBefore) {
  WorkerPool pool(0);
  bool ran = false;
  pool.Post([&] { ran = true; });
  std::jthread([&] { pool.StopHere(); }).join();
  pool.RunHere();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vigla
