#include "base/shared_builds.h"

#include <vector>

#include "base/mutex.h"

namespace vigla {

namespace {

// A suspended caller and the executor that it resumes on.
struct Waiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<void(SharedBuilds::Output)> handler;
};

}  // namespace

struct SharedBuilds::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor builder, std::function<Result<std::string>()> build)
      : builder(std::move(builder)), build(std::move(build)) {}

  void Add(Waiter waiter) EXCLUDES(mu) {
    MutexLock lock(mu);
    waiting.push_back(std::move(waiter));
    if (building) return;
    building = true;
    asio::post(builder, [self = shared_from_this()] { self->Run(); });
  }

  // One build, for everyone who asked before it started; the callers that
  // came meanwhile get the next one, started afresh so that the builder's
  // executor is not held by a stream of requests.
  void Run() EXCLUDES(mu) {
    std::vector<Waiter> batch;
    {
      MutexLock lock(mu);
      batch.swap(waiting);
    }
    const Output output = std::make_shared<const Result<std::string>>(build());
    for (Waiter& waiter : batch) {
      asio::post(waiter.executor, [handler = std::move(waiter.handler), output]() mutable { handler(output); });
    }
    MutexLock lock(mu);
    if (waiting.empty()) {
      building = false;
    } else {
      asio::post(builder, [self = shared_from_this()] { self->Run(); });
    }
  }

  const asio::any_io_executor builder;
  const std::function<Result<std::string>()> build;
  Mutex mu;
  std::vector<Waiter> waiting GUARDED_BY(mu);
  bool building GUARDED_BY(mu) = false;  // a Run is posted or under way
};

SharedBuilds::SharedBuilds(asio::any_io_executor builder, std::function<Result<std::string>()> build)
    : state_(std::make_shared<State>(std::move(builder), std::move(build))) {}

asio::awaitable<SharedBuilds::Output> SharedBuilds::Next() {
  // A plain pointer: g++ 12 may destroy a temporary of a co_await
  // expression twice, and the state outlives this call anyway.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Output)>(
      [state = state_.get()](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        state->Add(Waiter{std::move(executor), std::move(handler)});
      },
      asio::use_awaitable);
}

}  // namespace vigla
