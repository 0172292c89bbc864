#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/status.h"

namespace vigla {

// Shares one expensive build of a text (a serialised reply) among the
// callers that want it at the same time, without handing anyone a text that
// is older than their request. Builds run one at a time on the executor given
// at construction. A caller gets the result of the first build that starts
// after it asked: a build under way never answers a caller that came while
// it ran, and every caller that asked before a build started shares that
// build's result.
//
// Waiting callers are resumed on their own executors; a caller whose
// executor stops first is destroyed with it, unanswered. A build under way,
// or one owed to callers still waiting, runs to its end even after this
// object is gone, so whatever the build reads must outlive the builder
// executor's work: its owner joins that executor before those go.
class SharedBuilds {
 public:
  using Output = std::shared_ptr<const Result<std::string>>;

  SharedBuilds(asio::any_io_executor builder, std::function<Result<std::string>()> build);

  // The result of the next build that starts after this call.
  asio::awaitable<Output> Next();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vigla
