#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "monitors/bambu/mqtt_failure.h"

namespace vigla {

// The packets of MQTT 3.1.1 that a client sends and reads, as bytes: values
// in, values out, no I/O. The client side only: a packet that only a client
// may send is malformed when it comes from a broker.

enum class MqttPacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

struct MqttConnectFields {
  std::string_view client_id{};
  std::string_view username{};  // none when empty, and then no password
  std::string_view password{};
  bool clean_session = true;
  uint16_t keep_alive_seconds = 60;
};

// Each appends one whole packet to `out`. Texts longer than 65,535 bytes
// cannot be encoded and are cut there; a payload is sent as it is.
void AppendConnect(std::string& out, const MqttConnectFields& fields);
// One topic filter, at most QoS 0.
void AppendSubscribe(std::string& out, uint16_t packet_id, std::string_view filter);
// QoS 0, not retained.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload);
// PUBACK, PUBREC or PUBCOMP: the answers to a broker's PUBLISH of QoS 1 or 2
// and to its PUBREL.
void AppendAcknowledgement(std::string& out, MqttPacketType type, uint16_t packet_id);
void AppendPingreq(std::string& out);
void AppendDisconnect(std::string& out);

// One packet from the broker: the fixed header's type and flags, and the
// body that its remaining length announced.
struct MqttPacket {
  MqttPacketType type{};
  uint8_t flags = 0;
  std::string_view body;
};

// Cuts the byte stream from a broker into packets as the bytes come, in
// pieces of any size. The fixed header is checked byte by byte (a type and
// flags that a broker may send, a remaining length of at most four bytes),
// and a packet whose remaining length is above the limit is refused as soon
// as its header is whole: none of its body is kept. A body that comes whole
// in one piece is handed out in place; one that comes in several is kept,
// at most the limit, until it is whole.
class MqttPacketReader {
 public:
  explicit MqttPacketReader(size_t max_remaining_length) : max_remaining_length_(max_remaining_length) {}

  // Takes bytes from the front of `input` until a packet is whole or the
  // input is used up (nullopt). The packet's body stays valid until the next
  // call or until the input's bytes go. Errors: kRefused for a packet above
  // the limit, kProtocol for a malformed header; the stream cannot be read
  // on after either.
  Result<std::optional<MqttPacket>> Next(std::string_view& input);

 private:
  const size_t max_remaining_length_;
  bool broken_ = false;
  // The packet under way: its first byte, the remaining length as far as
  // its bytes have come, and the body bytes so far when it came in pieces.
  uint8_t first_byte_ = 0;
  int header_bytes_ = 0;  // taken of the fixed header; 0 between packets
  bool header_done_ = false;
  size_t remaining_length_ = 0;
  std::string body_;
  bool delivered_ = false;  // the last call handed out the packet under way
};

struct MqttConnack {
  bool session_present = false;
  uint8_t return_code = 0;  // 0 accepted; 1 to 5 the reasons of a refusal
};

struct MqttSuback {
  uint16_t packet_id = 0;
  bool refused = false;  // the broker refused a filter (return code 0x80)
};

struct MqttPublish {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retain = false;
  uint16_t packet_id = 0;  // QoS 1 and 2 only
};

// Each reads the body of a packet of its type; kProtocol when the body is
// not one.
Result<MqttConnack> ReadConnack(const MqttPacket& packet);
Result<MqttSuback> ReadSuback(const MqttPacket& packet);
Result<MqttPublish> ReadPublish(const MqttPacket& packet);
// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: the packet identifier.
Result<uint16_t> ReadAcknowledgement(const MqttPacket& packet);
Status ReadPingresp(const MqttPacket& packet);

// What a refusing CONNACK's return code means for the owner: 4 (bad user
// name or password) and 5 (not authorised) are the access code's fault.
MqttFailure ConnackRefusal(uint8_t return_code);

// Whether a topic name matches a topic filter with MQTT's wildcards: "+"
// for one level, "#" at the end for any number of levels, including none.
// Wildcards at the first level never match a topic that begins with "$".
bool MqttTopicMatches(std::string_view filter, std::string_view topic);

}  // namespace vigla
