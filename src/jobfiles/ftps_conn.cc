#include "jobfiles/ftps_conn.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/num.h"

namespace vigla {
namespace {

// The longest reply line accepted; FTP replies are short, and a server that
// sends an endless line must not fill the memory.
constexpr size_t kMaxReplyLineBytes = 64 * 1024;

SteadyTime After(const FtpsOptions& options, std::chrono::milliseconds d) { return options.clock->Now() + d; }

const RE2& PasvPattern() {
  static const RE2 kPattern(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
  return kPattern;
}

}  // namespace

// The data port named by a PASV reply. The two port numbers are bytes: a
// larger one (the pattern admits only digits, so one that does not convert is
// larger too) would make the product overflow or wrap into a port that looks
// valid, so it is refused before any arithmetic.
Result<int> PasvPort(std::string_view reply) {
  std::string n[6];
  if (!reply.starts_with("227") || !RE2::PartialMatch(reply, PasvPattern(), &n[0], &n[1], &n[2], &n[3], &n[4], &n[5])) {
    return Error(ErrorCode::kProtocol, "PASV başarısız");
  }
  Integer high = ParseInteger(n[4]);
  Integer low = ParseInteger(n[5]);
  if (!high.ok || !low.ok || high.value > 255 || low.value > 255) {
    return Error(ErrorCode::kProtocol, "PASV geçersiz port verdi");
  }
  return static_cast<int>(high.value * 256 + low.value);
}

std::optional<uint64_t> ListedBytes(std::string_view reply) {
  static const RE2 kPattern(R"(\((\d{1,19}) bytes\))");
  std::string digits;
  if (!RE2::PartialMatch(reply, kPattern, &digits)) return std::nullopt;
  Integer n = ParseInteger(digits);
  if (!n.ok || n.value < 0) return std::nullopt;
  return static_cast<uint64_t>(n.value);
}

bool IsSafeFtpArgument(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

FtpsConn::FtpsConn(std::string host, FtpsOptions options, std::shared_ptr<TlsClientConfig> cfg,
                   std::unique_ptr<TlsConn> c)
    : host_(std::move(host)),
      options_(options),
      cfg_(std::move(cfg)),
      c_(std::move(c)),
      r_(std::make_unique<std::array<char, 4096>>()) {}

Result<FtpsConn> FtpsDial(const std::string& host, const FtpsOptions& options) {
  SteadyTime deadline = After(options, options.limits.dial);
  Result<std::shared_ptr<TlsClientConfig>> cfg = options.tls != nullptr ? options.tls : TlsClientConfig::Create(host);
  if (!cfg) return cfg.error();
  Result<UniqueFd> fd = DialTcp(host, options.port, *options.clock, deadline, options.stop);
  if (!fd) return fd.error();
  Result<std::unique_ptr<TlsConn>> c =
      TlsConn::Create(std::move(*fd), *cfg, *options.clock, /*tolerate_missing_close=*/false);
  if (!c) return c.error();
  (*c)->SetDeadline(deadline);
  (*c)->SetStop(options.stop);
  if (Status s = (*c)->Handshake(); !s.ok()) return s;
  FtpsConn conn(host, options, std::move(*cfg), std::move(*c));
  if (Result<std::string> greeting = conn.Reply(); !greeting) return greeting.error();
  return conn;
}

Result<std::string> FtpsConn::ReadLine() {
  std::string line;
  for (;;) {
    if (r_begin_ == r_end_) {
      Result<size_t> n = c_->Read(r_->data(), r_->size());
      if (!n) return n.error();
      if (*n == 0) return Error(ErrorCode::kNetwork, "sunucu bağlantıyı kapattı");
      r_begin_ = 0;
      r_end_ = *n;
    }
    std::string_view buffered(r_->data() + r_begin_, r_end_ - r_begin_);
    size_t lf = buffered.find('\n');
    size_t take = lf == std::string_view::npos ? buffered.size() : lf + 1;
    if (line.size() + take > kMaxReplyLineBytes) return Error(ErrorCode::kProtocol, "FTP yanıt satırı çok uzun");
    line.append(buffered.substr(0, take));
    r_begin_ += take;
    if (lf != std::string_view::npos) return line;
  }
}

Result<std::string> FtpsConn::Reply() {
  c_->SetReadDeadline(After(options_, options_.limits.reply));
  for (;;) {
    Result<std::string> line = ReadLine();
    if (!line) return line.error();
    std::string& text = *line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text.size() >= 4 && text[3] == '-') continue;  // a continuation line of a multi-line reply
    return std::move(text);
  }
}

Result<std::string> FtpsConn::Cmd(std::string_view line) {
  if (!IsSafeFtpArgument(line)) return Error(ErrorCode::kInvalidArgument, "FTP komutu satır sonu içeriyor");
  c_->SetWriteDeadline(After(options_, options_.limits.command));
  std::string wire(line);
  wire += "\r\n";
  if (Status s = c_->WriteAll(wire); !s.ok()) return s;
  return Reply();
}

Status FtpsConn::Login(std::string_view access_code) {
  if (Result<std::string> r = Cmd("USER bblp"); !r) return r.error();
  Result<std::string> pass = Cmd(std::string("PASS ") + std::string(access_code));
  if (!pass) return pass.error();
  if (!pass->starts_with("230")) return Error(ErrorCode::kAuth, "FTPS girişi reddedildi");
  for (const char* line : {"TYPE I", "PBSZ 0", "PROT P"}) {
    if (Result<std::string> r = Cmd(line); !r) return r.error();
  }
  return Status::Ok();
}

StreamResult FtpsConn::Stream(std::string_view command, const Consumer& consumer) {
  Result<std::string> pasv = Cmd("PASV");
  if (!pasv) return {false, pasv.error()};
  Result<int> port = PasvPort(*pasv);
  if (!port) return {false, port.error()};
  if (*port <= 0 || *port > 65535) {
    return {false, Error(ErrorCode::kProtocol, fmt::format("PASV geçersiz port verdi: {}", *port))};
  }
  // The address in the reply is ignored: printers behind address translation
  // name one the agent cannot reach, and data must go to the printer anyway.
  Result<UniqueFd> data_fd = DialTcp(host_, static_cast<uint16_t>(*port), *options_.clock,
                                     After(options_, options_.limits.data_dial), options_.stop);
  if (!data_fd) return {false, data_fd.error()};
  Result<std::string> accepted = Cmd(command);
  if (!accepted) return {false, accepted.error()};
  if (!accepted->starts_with("150") && !accepted->starts_with("125")) return {false, Status::Ok()};

  Status consumer_error;
  {
    Result<std::unique_ptr<TlsConn>> data =
        TlsConn::Create(std::move(*data_fd), cfg_, *options_.clock, /*tolerate_missing_close=*/true);
    if (!data) return {false, data.error()};
    (*data)->SetDeadline(After(options_, options_.limits.data_life));
    (*data)->SetStop(options_.stop);
    consumer_error = consumer(**data, ListedBytes(*accepted));
    (*data)->Close();
  }
  // Only the server's completion reply says that the data connection carried
  // the whole file: a data deadline, a dropped connection or an aborted
  // transfer can end the data like a complete file would.
  c_->SetReadDeadline(After(options_, options_.limits.after_transfer));
  Result<std::string> done = ReadLine();
  std::string_view code = done ? std::string_view(*done) : std::string_view();
  while (!code.empty() && (code.back() == '\r' || code.back() == '\n')) code.remove_suffix(1);
  const bool completed = code.starts_with("226") || code.starts_with("250");
  // Printers may break the data connection off without a TLS closure once
  // the file is through; their completion reply then vouches for the data.
  // Our own data deadline, though, always leaves the rest of the file behind.
  if (!consumer_error.ok() && !(completed && consumer_error.code() == ErrorCode::kNetwork)) {
    return {true, consumer_error};
  }
  if (!completed) {
    return {true, Error(ErrorCode::kNetwork,
                        fmt::format("aktarım tamamlanmadı: {}", done ? std::string(code) : done.error().message()))};
  }
  return {true, Status::Ok()};
}

Result<std::string> FtpsConn::Transfer(std::string_view command, size_t max_bytes) {
  std::string bytes;
  StreamResult result = Stream(command, [&](ByteReader& data, std::optional<uint64_t> /*listed_bytes*/) -> Status {
    constexpr size_t kChunk = 64 * 1024;
    for (;;) {
      size_t at = bytes.size();
      bytes.resize(at + kChunk);
      Result<size_t> n = data.Read(bytes.data() + at, kChunk);
      bytes.resize(at + (n ? *n : 0));
      if (!n) return n.error();
      if (*n == 0) return Status::Ok();
      if (bytes.size() > max_bytes) {
        return Error(ErrorCode::kInvalidArgument, fmt::format("dosya {} bayttan büyük", max_bytes));
      }
    }
  });
  if (!result.started) return result.error.ok() ? Result<std::string>(std::string()) : result.error;
  if (!result.error.ok()) return result.error;
  return bytes;
}

void FtpsConn::Close() {
  if (c_) c_->Close();
}

}  // namespace vigla
