#include "monitors/bambu/mqtt_packets.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace vigla {
namespace {

// The largest remaining length that four bytes of it can say.
constexpr size_t kMaxRemainingLength = 268'435'455;
constexpr size_t kMaxText = 65'535;
// A body that came in pieces leaves its buffer for the next one up to this
// size; a larger one (a full report) goes back to the heap, since hundreds
// of connections would each keep one otherwise.
constexpr size_t kKeptBodyBytes = 4 << 10;

uint8_t FirstByte(MqttPacketType type, uint8_t flags) {
  return static_cast<uint8_t>(static_cast<uint8_t>(type) << 4 | flags);
}

void AppendRemainingLength(std::string& out, size_t length) {
  do {
    uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
}

void AppendUint16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

std::string_view Encodable(std::string_view text) { return text.substr(0, kMaxText); }

void AppendText(std::string& out, std::string_view text) {
  text = Encodable(text);
  AppendUint16(out, static_cast<uint16_t>(text.size()));
  out.append(text);
}

uint16_t Uint16At(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
}

// Whether a broker may send a packet that begins with this byte: its type
// and the flags that type must have.
bool MayComeFromBroker(uint8_t first_byte) {
  const uint8_t flags = first_byte & 0x0f;
  switch (static_cast<MqttPacketType>(first_byte >> 4)) {
    case MqttPacketType::kPublish:
      return (flags >> 1 & 3) != 3;  // QoS 3 does not exist
    case MqttPacketType::kPubrel:
      return flags == 2;
    case MqttPacketType::kConnack:
    case MqttPacketType::kPuback:
    case MqttPacketType::kPubrec:
    case MqttPacketType::kPubcomp:
    case MqttPacketType::kSuback:
    case MqttPacketType::kUnsuback:
    case MqttPacketType::kPingresp:
      return flags == 0;
    default:
      return false;
  }
}

Status Malformed(std::string_view what) { return Error(ErrorCode::kProtocol, "MQTT: " + std::string(what)); }

// A topic level and what follows its "/", if a "/" follows.
std::pair<std::string_view, std::optional<std::string_view>> SplitLevel(std::string_view levels) {
  const size_t slash = levels.find('/');
  if (slash == std::string_view::npos) return {levels, std::nullopt};
  return {levels.substr(0, slash), levels.substr(slash + 1)};
}

}  // namespace

void AppendConnect(std::string& out, const MqttConnectFields& fields) {
  const bool credentials = !fields.username.empty();
  size_t length = 10 + 2 + Encodable(fields.client_id).size();
  if (credentials) length += 2 + Encodable(fields.username).size() + 2 + Encodable(fields.password).size();
  out.push_back(static_cast<char>(FirstByte(MqttPacketType::kConnect, 0)));
  AppendRemainingLength(out, length);
  AppendText(out, "MQTT");
  out.push_back(4);  // protocol level: 3.1.1
  uint8_t flags = fields.clean_session ? 0x02 : 0;
  if (credentials) flags |= 0x80 | 0x40;  // user name and password
  out.push_back(static_cast<char>(flags));
  AppendUint16(out, fields.keep_alive_seconds);
  AppendText(out, fields.client_id);
  if (credentials) {
    AppendText(out, fields.username);
    AppendText(out, fields.password);
  }
}

void AppendSubscribe(std::string& out, uint16_t packet_id, std::string_view filter) {
  filter = Encodable(filter);
  out.push_back(static_cast<char>(FirstByte(MqttPacketType::kSubscribe, 2)));
  AppendRemainingLength(out, 2 + 2 + filter.size() + 1);
  AppendUint16(out, packet_id);
  AppendText(out, filter);
  out.push_back(0);  // QoS 0
}

void AppendPublish(std::string& out, std::string_view topic, std::string_view payload) {
  topic = Encodable(topic);
  payload = payload.substr(0, kMaxRemainingLength - 2 - topic.size());
  out.push_back(static_cast<char>(FirstByte(MqttPacketType::kPublish, 0)));
  AppendRemainingLength(out, 2 + topic.size() + payload.size());
  AppendText(out, topic);
  out.append(payload);
}

void AppendAcknowledgement(std::string& out, MqttPacketType type, uint16_t packet_id) {
  out.push_back(static_cast<char>(FirstByte(type, type == MqttPacketType::kPubrel ? 2 : 0)));
  out.push_back(2);
  AppendUint16(out, packet_id);
}

void AppendPingreq(std::string& out) {
  out.push_back(static_cast<char>(FirstByte(MqttPacketType::kPingreq, 0)));
  out.push_back(0);
}

void AppendDisconnect(std::string& out) {
  out.push_back(static_cast<char>(FirstByte(MqttPacketType::kDisconnect, 0)));
  out.push_back(0);
}

Result<std::optional<MqttPacket>> MqttPacketReader::Next(std::string_view& input) {
  if (broken_) return Malformed("akış bozuk");
  if (delivered_) {
    delivered_ = false;
    header_bytes_ = 0;
    header_done_ = false;
    remaining_length_ = 0;
    if (body_.capacity() > kKeptBodyBytes) {
      std::string().swap(body_);
    } else {
      body_.clear();
    }
  }
  while (!header_done_) {
    if (input.empty()) return std::optional<MqttPacket>();
    const auto byte = static_cast<uint8_t>(input.front());
    input.remove_prefix(1);
    if (header_bytes_ == 0) {
      if (!MayComeFromBroker(byte)) {
        broken_ = true;
        return Malformed("geçersiz paket türü");
      }
      first_byte_ = byte;
      header_bytes_ = 1;
      continue;
    }
    remaining_length_ |= static_cast<size_t>(byte & 0x7f) << (7 * (header_bytes_ - 1));
    ++header_bytes_;
    if ((byte & 0x80) != 0) {
      if (header_bytes_ == 5) {
        broken_ = true;
        return Malformed("kalan uzunluk dört bayttan uzun");
      }
      continue;
    }
    header_done_ = true;
    if (remaining_length_ > max_remaining_length_) {
      broken_ = true;
      return Error(ErrorCode::kRefused, "MQTT paketi çok büyük: " + std::to_string(remaining_length_) + " bayt");
    }
  }
  MqttPacket packet{static_cast<MqttPacketType>(first_byte_ >> 4), static_cast<uint8_t>(first_byte_ & 0x0f), {}};
  if (body_.empty() && input.size() >= remaining_length_) {
    packet.body = input.substr(0, remaining_length_);
    input.remove_prefix(remaining_length_);
    delivered_ = true;
    return std::optional(packet);
  }
  if (body_.empty()) body_.reserve(remaining_length_);
  const size_t take = std::min(remaining_length_ - body_.size(), input.size());
  body_.append(input.substr(0, take));
  input.remove_prefix(take);
  if (body_.size() < remaining_length_) return std::optional<MqttPacket>();
  packet.body = body_;
  delivered_ = true;
  return std::optional(packet);
}

Result<MqttConnack> ReadConnack(const MqttPacket& packet) {
  if (packet.type != MqttPacketType::kConnack || packet.body.size() != 2) return Malformed("geçersiz CONNACK");
  const auto acknowledge = static_cast<uint8_t>(packet.body[0]);
  if ((acknowledge & 0xfe) != 0) return Malformed("geçersiz CONNACK");
  return MqttConnack{acknowledge == 1, static_cast<uint8_t>(packet.body[1])};
}

Result<MqttSuback> ReadSuback(const MqttPacket& packet) {
  if (packet.type != MqttPacketType::kSuback || packet.body.size() < 3) return Malformed("geçersiz SUBACK");
  MqttSuback suback{Uint16At(packet.body, 0), false};
  for (const char c : packet.body.substr(2)) {
    const auto code = static_cast<uint8_t>(c);
    if (code == 0x80) {
      suback.refused = true;
    } else if (code > 2) {
      return Malformed("geçersiz SUBACK");
    }
  }
  return suback;
}

Result<MqttPublish> ReadPublish(const MqttPacket& packet) {
  std::string_view body = packet.body;
  if (packet.type != MqttPacketType::kPublish || body.size() < 2) return Malformed("geçersiz PUBLISH");
  MqttPublish publish;
  publish.qos = packet.flags >> 1 & 3;
  publish.retain = (packet.flags & 1) != 0;
  const size_t topic_length = Uint16At(body, 0);
  const size_t id_length = publish.qos > 0 ? 2 : 0;
  if (body.size() < 2 + topic_length + id_length) return Malformed("geçersiz PUBLISH");
  publish.topic = body.substr(2, topic_length);
  // Topic names are UTF-8 without U+0000.
  if (!IsValidUtf8(publish.topic) || publish.topic.find('\0') != std::string_view::npos) {
    return Malformed("geçersiz PUBLISH konusu");
  }
  body.remove_prefix(2 + topic_length);
  if (publish.qos > 0) {
    publish.packet_id = Uint16At(body, 0);
    if (publish.packet_id == 0) return Malformed("geçersiz PUBLISH");
    body.remove_prefix(2);
  }
  publish.payload = body;
  return publish;
}

Result<uint16_t> ReadAcknowledgement(const MqttPacket& packet) {
  switch (packet.type) {
    case MqttPacketType::kPuback:
    case MqttPacketType::kPubrec:
    case MqttPacketType::kPubrel:
    case MqttPacketType::kPubcomp:
    case MqttPacketType::kUnsuback:
      break;
    default:
      return Malformed("onay paketi değil");
  }
  if (packet.body.size() != 2) return Malformed("geçersiz onay paketi");
  return Uint16At(packet.body, 0);
}

Status ReadPingresp(const MqttPacket& packet) {
  if (packet.type != MqttPacketType::kPingresp || !packet.body.empty()) return Malformed("geçersiz PINGRESP");
  return Status::Ok();
}

MqttFailure ConnackRefusal(uint8_t return_code) {
  return return_code == 4 || return_code == 5 ? MqttFailure::kRefusedCredentials : MqttFailure::kClosedByBroker;
}

bool MqttTopicMatches(std::string_view filter, std::string_view topic) {
  if (filter.empty() || topic.empty()) return false;
  if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return false;
  std::optional<std::string_view> filter_rest = filter;
  std::optional<std::string_view> topic_rest = topic;
  while (filter_rest) {
    const auto [filter_level, filter_after] = SplitLevel(*filter_rest);
    // "#" stands for the level it is at and all below, and only as the last.
    if (filter_level == "#") return !filter_after;
    if (!topic_rest) return false;
    const auto [topic_level, topic_after] = SplitLevel(*topic_rest);
    if (filter_level != "+" && filter_level != topic_level) return false;
    filter_rest = filter_after;
    topic_rest = topic_after;
  }
  return !topic_rest;
}

}  // namespace vigla
