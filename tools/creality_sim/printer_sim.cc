#include "creality_sim/printer_sim.h"

#include <fmt/format.h>
#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

#include "base/event_loop.h"
#include "base/num.h"
#include "creality_sim/k1c_state.h"

namespace vigla::sim {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// A simulator is a test tool: a fault in it must show, not be swallowed.
void RethrowFailure(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

std::string Encode(const JsonValue& value) { return ToJson(value).value_or(std::string("{}")); }

}  // namespace

// One client connection. Used only on the printer's strand.
class CrealityPrinterSim::Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(asio::ip::tcp::socket socket) : ws(std::move(socket)) {
    // One frame per message, as the printer sends them.
    ws.auto_fragment(false);
  }

  void Send(std::string data, bool text) {
    if (closed_) return;
    outbox_.push_back({std::move(data), text});
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws.get_executor(), Drain(shared_from_this()), RethrowFailure);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::get_lowest_layer(ws).close();
  }

  websocket::stream<beast::tcp_stream> ws;

 private:
  struct Frame {
    std::string data;
    bool text;
  };

  asio::awaitable<void> Drain(std::shared_ptr<Session> /*keep_alive*/) {
    while (!outbox_.empty() && !closed_) {
      ws.text(outbox_.front().text);
      error_code ec;
      co_await ws.async_write(asio::buffer(outbox_.front().data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      outbox_.pop_front();
    }
    outbox_.clear();
    writing_ = false;
  }

  std::deque<Frame> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

JsonObject NumbersAsText(JsonObject values) {
  for (auto& [name, value] : values) {
    if (value.IsNumber()) value = fmt::format("{:.6f}", Num(value).value);
  }
  return values;
}

Result<std::shared_ptr<CrealityPrinterSim>> CrealityPrinterSim::Start(asio::any_io_executor executor, Options options) {
  asio::any_io_executor strand = MakeLoopStrand(executor);
  asio::ip::tcp::acceptor acceptor(strand);
  const asio::ip::tcp::endpoint wanted(options.address, options.port);
  error_code ec;
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error(ErrorCode::kIo,
                 fmt::format("cannot listen on {}:{}: {}", wanted.address().to_string(), wanted.port(), ec.message()));
  }
  std::shared_ptr<CrealityPrinterSim> sim(new CrealityPrinterSim(strand, std::move(acceptor), std::move(options)));
  asio::co_spawn(strand, sim->AcceptLoop(sim), RethrowFailure);
  if (sim->heart_beat_.count() > 0) asio::co_spawn(strand, sim->HeartBeatLoop(sim), RethrowFailure);
  return sim;
}

CrealityPrinterSim::CrealityPrinterSim(asio::any_io_executor strand, asio::ip::tcp::acceptor acceptor, Options options)
    : strand_(std::move(strand)),
      acceptor_(std::move(acceptor)),
      endpoint_(acceptor_.local_endpoint()),
      heart_beat_(options.heart_beat),
      heart_beat_timer_(strand_),
      state_(options.state.empty() ? K1cIdleState() : std::move(options.state)) {}

CrealityPrinterSim::Observed CrealityPrinterSim::GetObserved() const {
  MutexLock lock(mu_);
  return observed_;
}

JsonObject CrealityPrinterSim::State() const {
  MutexLock lock(mu_);
  return state_;
}

void CrealityPrinterSim::Dispatch(std::function<void(CrealityPrinterSim&)> work) {
  asio::post(strand_, [self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void CrealityPrinterSim::Stop() {
  Dispatch([](CrealityPrinterSim& sim) {
    sim.stopped_ = true;
    error_code ignored;
    sim.acceptor_.close(ignored);
    sim.heart_beat_timer_.cancel();
    for (const auto& session : sim.sessions_) session->Close();
  });
}

void CrealityPrinterSim::Push(JsonObject delta, Wire wire) {
  Dispatch([delta = std::move(delta), wire](CrealityPrinterSim& sim) mutable {
    {
      MutexLock lock(sim.mu_);
      for (const auto& [name, value] : delta) sim.state_.insert_or_assign(name, value);
    }
    if (wire.numbers_as_text) delta = NumbersAsText(std::move(delta));
    JsonValue message =
        wire.in_params ? JsonValue(JsonObject{{"params", std::move(delta)}}) : JsonValue(std::move(delta));
    sim.Broadcast(Encode(message), true);
  });
}

void CrealityPrinterSim::AddHistoryEntry(JsonObject entry) {
  MutexLock lock(mu_);
  history_.emplace_back(std::move(entry));
}

void CrealityPrinterSim::SetFileList(JsonArray files) {
  MutexLock lock(mu_);
  files_ = std::move(files);
}

void CrealityPrinterSim::SetAnswering(bool answering) {
  MutexLock lock(mu_);
  answering_ = answering;
}

void CrealityPrinterSim::SendText(std::string text) {
  Dispatch([text = std::move(text)](CrealityPrinterSim& sim) { sim.Broadcast(text, true); });
}

void CrealityPrinterSim::SendBinary(std::string bytes) {
  Dispatch([bytes = std::move(bytes)](CrealityPrinterSim& sim) { sim.Broadcast(bytes, false); });
}

void CrealityPrinterSim::SendPadded(size_t bytes) {
  const std::string frame = R"({"pad":""})";
  std::string text = R"({"pad":")" + std::string(bytes - std::min(bytes, frame.size()), 'x') + R"("})";
  SendText(std::move(text));
}

void CrealityPrinterSim::SendHeartBeat() { SendText(R"({"ModeCode":"heart_beat"})"); }

void CrealityPrinterSim::DropConnections() {
  Dispatch([](CrealityPrinterSim& sim) {
    for (const auto& session : sim.sessions_) session->Close();
  });
}

void CrealityPrinterSim::Broadcast(std::string data, bool text) {
  for (const auto& session : sessions_) session->Send(data, text);
}

asio::awaitable<void> CrealityPrinterSim::AcceptLoop(std::shared_ptr<CrealityPrinterSim> self) {
  while (!stopped_) {
    error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) co_return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spin.
      asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(strand_, Serve(self, std::make_shared<Session>(std::move(socket))), RethrowFailure);
  }
}

asio::awaitable<void> CrealityPrinterSim::HeartBeatLoop(std::shared_ptr<CrealityPrinterSim> /*keep_alive*/) {
  while (!stopped_) {
    heart_beat_timer_.expires_after(heart_beat_);
    error_code ec;
    co_await heart_beat_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) co_return;
    Broadcast(R"({"ModeCode":"heart_beat"})", true);
  }
}

asio::awaitable<void> CrealityPrinterSim::Serve(std::shared_ptr<CrealityPrinterSim> /*keep_alive*/,
                                                std::shared_ptr<Session> session) {
  error_code ec;
  co_await session->ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || stopped_) {
    session->Close();
    co_return;
  }
  {
    MutexLock lock(mu_);
    ++observed_.connections;
    ++observed_.open_connections;
    session->Send(Encode(state_), true);
  }
  sessions_.push_back(session);
  for (;;) {
    beast::flat_buffer buffer;
    co_await session->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (session->ws.got_text()) OnText(*session, beast::buffers_to_string(buffer.data()));
  }
  session->Close();
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  MutexLock lock(mu_);
  --observed_.open_connections;
}

void CrealityPrinterSim::OnText(Session& session, const std::string& text) {
  MutexLock lock(mu_);
  if (text == "ok") {
    ++observed_.heart_beat_replies;
    return;
  }
  Result<JsonValue> parsed = ParseJson(text);
  if (!parsed || !parsed->IsObject()) return;
  const JsonObject& message = parsed->AsObject();
  // Clients may check on the printer the same way it checks on them.
  if (TextMember(message, "ModeCode") == "heart_beat") {
    session.Send("ok", true);
    return;
  }
  const JsonObject* params = ObjectMember(message, "params");
  if (TextMember(message, "method") != "get" || params == nullptr) return;
  for (const auto& [key, ignored] : *params) {
    observed_.requests.push_back(key);
    if (!answering_) continue;
    if (key == "ReqPrinterPara") {
      session.Send(Encode(state_), true);
    } else if (key == "reqHistory") {
      session.Send(Encode(JsonObject{{"historyList", history_}, {"totalJob", static_cast<int64_t>(history_.size())}}),
                   true);
    } else if (key == "reqGcodeFile") {
      session.Send(Encode(JsonObject{{"retGcodeFileInfo2", files_}}), true);
    }
  }
}

}  // namespace vigla::sim
