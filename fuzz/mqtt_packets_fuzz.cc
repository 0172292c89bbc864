// What a printer's broker sends after the TLS handshake, raw: packets of any
// type, flags and length, cut anywhere. The stream is cut into packets once
// whole and once in pieces of changing sizes, which must give the same
// packets and the same end; each packet is read as the MQTT client reads
// it, and a message read is published again and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "monitors/bambu/mqtt_client.h"
#include "monitors/bambu/mqtt_packets.h"

namespace {

using namespace vigla;

struct Cut {
  std::vector<std::string> packets;  // type and flags, then the body
  ErrorCode end = ErrorCode::kOk;    // how the stream ended: read whole, or refused
};

Cut CutStream(std::string_view stream, size_t limit, const std::vector<size_t>& pieces) {
  MqttPacketReader reader(limit);
  Cut cut;
  for (size_t i = 0; !stream.empty(); ++i) {
    std::string_view piece = stream.substr(0, pieces[i % pieces.size()]);
    stream.remove_prefix(piece.size());
    while (!piece.empty()) {
      Result<std::optional<MqttPacket>> packet = reader.Next(piece);
      if (!packet) {
        cut.end = packet.error().code();
        return cut;
      }
      if (!*packet) break;
      if ((*packet)->body.size() > limit) std::abort();
      std::string& seen = cut.packets.emplace_back(1, static_cast<char>((*packet)->type));
      seen += static_cast<char>((*packet)->flags);
      seen += (*packet)->body;
    }
  }
  return cut;
}

void ReadAsTheClientDoes(const MqttPacket& packet) {
  switch (packet.type) {
    case MqttPacketType::kConnack:
      if (Result<MqttConnack> connack = ReadConnack(packet)) (void)ConnackRefusal(connack->return_code);
      break;
    case MqttPacketType::kSuback:
      (void)ReadSuback(packet);
      break;
    case MqttPacketType::kPingresp:
      (void)ReadPingresp(packet);
      break;
    case MqttPacketType::kPublish: {
      Result<MqttPublish> publish = ReadPublish(packet);
      if (!publish) break;
      for (std::string_view filter : {"device/+/report", "device/#", "#", "+", "+/+/+"}) {
        (void)MqttTopicMatches(filter, publish->topic);
      }
      (void)MqttTopicMatches(publish->topic, publish->topic);
      std::string again;
      AppendPublish(again, publish->topic, publish->payload);
      std::string_view input = again;
      MqttPacketReader reader(again.size());
      Result<std::optional<MqttPacket>> read = reader.Next(input);
      if (!read || !*read || !input.empty()) std::abort();
      Result<MqttPublish> back = ReadPublish(**read);
      if (!back || back->topic != publish->topic || back->payload != publish->payload || back->qos != 0) std::abort();
      break;
    }
    default:
      (void)ReadAcknowledgement(packet);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  // The client's own limit, and one small enough for short inputs to pass.
  for (const size_t limit : {MqttSettings().max_packet_bytes, size_t{64}}) {
    const Cut whole = CutStream(stream, limit, {stream.size() + 1});
    const Cut pieces = CutStream(stream, limit, {1 + size % 5, 1, 300, 2, 16384, 7});
    if (whole.packets != pieces.packets || whole.end != pieces.end) std::abort();
    for (const std::string& packet : whole.packets) {
      ReadAsTheClientDoes(MqttPacket{static_cast<MqttPacketType>(packet[0]), static_cast<uint8_t>(packet[1]),
                                     std::string_view(packet).substr(2)});
    }
  }
  return 0;
}
