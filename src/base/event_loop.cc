#include "base/event_loop.h"

#include <cstdlib>

#include "base/log.h"

namespace vigla {

// The thread count is the loop's concurrency hint: with one thread, what
// the loop posts to itself skips the queue's lock.
EventLoop::EventLoop(int threads) : context_(threads), work_(asio::make_work_guard(context_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
  work_.reset();
  context_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

LoopStrand MakeLoopStrand(const asio::any_io_executor& loop) {
  const auto* executor = loop.target<asio::io_context::executor_type>();
  if (executor == nullptr) std::abort();  // not the loop's executor
  return asio::make_strand(*executor);
}

bool WaitWhileLoopRuns(const asio::any_io_executor& executor, std::future<void>& done) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (loop != nullptr && loop->context().stopped()) return false;
  }
  return true;
}

void SpawnDetached(asio::any_io_executor executor, asio::awaitable<void> work, std::string name) {
  asio::co_spawn(executor, std::move(work), [name = std::move(name)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      Logf("%s beklenmedik biçimde durdu: %s", name, e.what());
    } catch (...) {
      Logf("%s beklenmedik biçimde durdu", name);
    }
  });
}

}  // namespace vigla
