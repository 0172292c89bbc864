#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <thread>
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

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  // Stops the loop and waits for its threads; handlers not yet run are
  // destroyed with the loop.
  void Stop();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A small fixed set of threads for blocking work (job-file downloads,
// account requests, key derivation), so that it never stalls the loop.
class WorkerPool {
 public:
  explicit WorkerPool(int threads = 2) : pool_(static_cast<size_t>(threads)) {}
  ~WorkerPool() { pool_.join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work) { asio::post(pool_, std::move(work)); }
  asio::any_io_executor executor() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
};

// Runs blocking work on the pool and resumes the calling coroutine on its own
// executor with the result, so the event loop keeps serving meanwhile.
template <typename F>
auto RunBlocking(WorkerPool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using Value = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.executor(), [work = std::move(work)]() mutable -> asio::awaitable<Value> { co_return work(); },
      asio::use_awaitable);
}

// Starts a coroutine that nobody waits for; an exception that escapes it is
// logged with the given name instead of ending the process.
void SpawnDetached(asio::any_io_executor executor, asio::awaitable<void> work, std::string name);

}  // namespace vigla
