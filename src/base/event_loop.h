#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/asio.h"

namespace vigla {

// The one event loop that serves every socket and timer of the agent. A
// fixed number of threads runs it, however many printers are watched.
class EventLoop {
 public:
  explicit EventLoop(int threads = 1);
  ~EventLoop();  // stops and joins
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& Context() { return context_; }
  asio::any_io_executor Executor() { return context_.get_executor(); }
  // Stops the loop and waits for its threads; handlers not yet run are
  // destroyed with the loop.
  void Stop();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A strand of the event loop: what runs on it runs one piece at a time, in
// order, whichever of the loop's threads runs it. It wraps the loop's own
// executor, so that it fits inside an any_io_executor: every operation and
// every handler copies its executor, and a strand of an any_io_executor
// would be copied to the heap each time.
using LoopStrand = asio::strand<asio::io_context::executor_type>;
// `loop` must be an EventLoop's executor (or a strand's inner one).
LoopStrand MakeLoopStrand(const asio::any_io_executor& loop);

// A small fixed set of threads for one kind of blocking work (job-file
// downloads, account requests, key derivation), so that it never stalls the
// loop and no kind waits behind another. With a capacity, at most that many
// tasks are queued or running at once and TryRunBlocking refuses the rest.
class WorkerPool {
 public:
  static constexpr size_t kUnbounded = SIZE_MAX;

  // With threads 0 the pool has no thread of its own: its work runs on the
  // thread that calls RunHere.
  explicit WorkerPool(int threads = 2, size_t capacity = kUnbounded)
      : pool_(static_cast<size_t>(threads)), capacity_(capacity) {}
  // Runs what is queued, then joins.
  ~WorkerPool() { pool_.join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work) { asio::post(pool_, std::move(work)); }
  asio::any_io_executor Executor() { return pool_.get_executor(); }

  // Waits until every task posted so far has run; the threads end. Whatever
  // is posted afterwards never runs. For an orderly stop, once the work's
  // blocking calls have been told to give up.
  void Join() { pool_.join(); }

  // Runs the pool's work on the calling thread until StopHere; returns at
  // once when that came first.
  void RunHere() { pool_.attach(); }
  // Ends RunHere once the task under way is done; what is still queued, or
  // posted later, never runs.
  void StopHere() { pool_.stop(); }

  // Takes one of the capacity's places; false when all are taken.
  bool TryReserve() {
    size_t used = used_.load();
    do {
      if (used >= capacity_) return false;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return true;
  }
  void Unreserve() { --used_; }

 private:
  asio::thread_pool pool_;
  const size_t capacity_;
  std::atomic<size_t> used_ = 0;
};

// Runs blocking work on the pool and resumes the calling coroutine on its own
// executor with the result, so the event loop keeps serving meanwhile.
template <typename F>
auto RunBlocking(WorkerPool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using Value = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.Executor(), [work = std::move(work)]() mutable -> asio::awaitable<Value> { co_return work(); },
      asio::use_awaitable);
}

// The same on a pool with a capacity: nothing when its places are all taken.
template <typename F>
auto TryRunBlocking(WorkerPool& pool, F work) -> asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  if (!pool.TryReserve()) co_return std::nullopt;
  co_return co_await RunBlocking(pool, [&pool, work = std::move(work)]() mutable {
    struct Release {
      WorkerPool& pool;
      ~Release() { pool.Unreserve(); }
    } release{pool};
    return work();
  });
}

// Waits for `done` while the event loop behind `executor` (an EventLoop's)
// runs: false when that loop stopped first, so that nothing it would have run
// can finish any more.
bool WaitWhileLoopRuns(const asio::any_io_executor& executor, std::future<void>& done);

// Starts a coroutine that nobody waits for; an exception that escapes it is
// logged with the given name instead of ending the process.
void SpawnDetached(asio::any_io_executor executor, asio::awaitable<void> work, std::string name);

}  // namespace vigla
