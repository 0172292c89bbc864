#include "monitors/bambu/mqtt_packets.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/files.h"

namespace vigla {
namespace {

using namespace std::literals;

constexpr size_t kLimit = (256 << 10) + 1024;

std::string FullReport() {
  Result<std::string> text = ReadFile(VIGLA_BAMBU_REPORTS_DIR "/bambu_x1c_pushall_finish_4ams_mapping.json");
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

// A packet as the reader hands it out, kept past the next call.
struct Packet {
  MqttPacketType type;
  uint8_t flags;
  std::string body;
  bool operator==(const Packet&) const = default;
};

// Feeds the stream in pieces of the sizes given, round and round, and
// collects the packets; stops at the first error, which it returns.
std::vector<Packet> ReadAll(std::string_view stream, const std::vector<size_t>& pieces, Status* error = nullptr) {
  MqttPacketReader reader(kLimit);
  std::vector<Packet> seen;
  for (size_t i = 0; !stream.empty(); ++i) {
    std::string_view piece = stream.substr(0, pieces[i % pieces.size()]);
    stream.remove_prefix(piece.size());
    while (!piece.empty()) {
      Result<std::optional<MqttPacket>> packet = reader.Next(piece);
      if (!packet) {
        if (error != nullptr) *error = packet.error();
        return seen;
      }
      if (!*packet) break;
      seen.push_back({(*packet)->type, (*packet)->flags, std::string((*packet)->body)});
    }
  }
  return seen;
}

// What a printer's broker sends on a connection: the answers to CONNECT and
// SUBSCRIBE, a full report large enough to span TLS records, a small one,
// one with QoS 1 and an empty payload, and a ping's answer.
std::string BrokerStream(const std::string& report) {
  std::string stream = "\x20\x02\x00\x00"s + "\x90\x03\x00\x01\x00"s;
  AppendPublish(stream, "device/01P00A123456789/report", report);
  AppendPublish(stream, "device/01P00A123456789/report", R"({"print":{"mc_percent":5}})");
  stream +=
      "\x32\x09\x00\x05"
      "a/b/c"
      "\x12\x34"s;
  stream += "\xd0\x00"s;
  return stream;
}

TEST(MqttPacketReaderTest, CutsAStreamIntoTheSamePacketsHoweverItComes) {
  const std::string report = FullReport();
  ASSERT_GT(report.size(), 16u << 10);  // more than one TLS record
  const std::string stream = BrokerStream(report);
  const std::vector<Packet> expected = {
      {MqttPacketType::kConnack, 0, "\x00\x00"s},
      {MqttPacketType::kSuback, 0, "\x00\x01\x00"s},
      {MqttPacketType::kPublish, 0,
       "\x00\x1d"
       "device/01P00A123456789/report"s +
           report},
      {MqttPacketType::kPublish, 0,
       "\x00\x1d"
       "device/01P00A123456789/report"
       R"({"print":{"mc_percent":5}})"s},
      {MqttPacketType::kPublish, 2,
       "\x00\x05"
       "a/b/c"
       "\x12\x34"s},
      {MqttPacketType::kPingresp, 0, ""},
  };
  EXPECT_EQ(ReadAll(stream, {stream.size()}), expected);
  EXPECT_EQ(ReadAll(stream, {1}), expected);
  EXPECT_EQ(ReadAll(stream, {16384, 3, 1, 7000}), expected);
  std::mt19937 random(7);
  std::vector<size_t> pieces;
  for (int i = 0; i < 50; ++i) pieces.push_back(1 + random() % 20000);
  EXPECT_EQ(ReadAll(stream, pieces), expected);
}

TEST(MqttPacketReaderTest, RefusesAPacketAboveTheLimitAtItsHeader) {
  struct Case {
    std::string header;  // PUBLISH, then the remaining length
    bool refused;
  } cases[] = {
      {"\x30\x80\x88\x10"s, false},     // the limit itself
      {"\x30\x81\x88\x10"s, true},      // one byte more
      {"\x30\x80\x80\x80\x7d"s, true},  // 250 MiB
      {"\x30\xff\xff\xff\x7f"s, true},  // the largest MQTT can say
  };
  for (const Case& c : cases) {
    MqttPacketReader reader(kLimit);
    const std::string stream = c.header + "\x00\x01t"s + std::string(100, 'x');
    std::string_view input = stream;
    Result<std::optional<MqttPacket>> packet = reader.Next(input);
    if (!c.refused) {
      ASSERT_TRUE(packet);
      EXPECT_FALSE(*packet);  // waits for the rest of the body
      EXPECT_TRUE(input.empty());
      continue;
    }
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().code(), ErrorCode::kRefused);
    // Nothing past the header was taken.
    EXPECT_EQ(input.size(), stream.size() - c.header.size());
    EXPECT_FALSE(reader.Next(input));
  }
  // A header that comes byte by byte is refused at its last byte.
  MqttPacketReader reader(kLimit);
  for (const char byte : "\x30\x80\x80\x80"s) {
    std::string_view input(&byte, 1);
    ASSERT_TRUE(reader.Next(input));
  }
  std::string_view last = "\x7d";
  EXPECT_FALSE(reader.Next(last));
}

TEST(MqttPacketReaderTest, MalformedHeadersEndTheStream) {
  const std::string cases[] = {
      "\x00\x00"s,                  // type 0 is reserved
      "\xf0\x00"s,                  // and so is 15
      "\x10\x00"s,                  // CONNECT comes from clients only
      "\x82\x00"s,                  // SUBSCRIBE too
      "\xc0\x00"s,                  // PINGREQ too
      "\xe0\x00"s,                  // DISCONNECT too
      "\x21\x02\x00\x00"s,          // CONNACK has no flags
      "\x60\x02\x00\x01"s,          // PUBREL has flags 2
      "\x36\x03\x00\x01t"s,         // QoS 3
      "\x30\x80\x80\x80\x80\x01"s,  // a remaining length of five bytes
  };
  for (const std::string& stream : cases) {
    Status error;
    EXPECT_TRUE(ReadAll(stream, {1}, &error).empty()) << ::testing::PrintToString(stream);
    EXPECT_EQ(error.code(), ErrorCode::kProtocol) << ::testing::PrintToString(stream);
  }
}

TEST(MqttPacketsTest, EncodesWhatTheBrokerReads) {
  std::string connect;
  AppendConnect(connect,
                {.client_id = "vigla-1", .username = "bblp", .password = "31415926", .keep_alive_seconds = 60});
  EXPECT_EQ(connect,
            "\x10\x23\x00\x04MQTT\x04\xc2\x00\x3c\x00\x07vigla-1\x00\x04"
            "bblp\x00\x08"
            "31415926"s);
  std::string anonymous;
  AppendConnect(anonymous, {.client_id = "c", .clean_session = false, .keep_alive_seconds = 300});
  EXPECT_EQ(anonymous,
            "\x10\x0d\x00\x04MQTT\x04\x00\x01\x2c\x00\x01"
            "c"s);

  std::string subscribe;
  AppendSubscribe(subscribe, 0x1234, "device/+/report");
  EXPECT_EQ(subscribe,
            "\x82\x14\x12\x34\x00\x0f"
            "device/+/report\x00"s);

  std::string small;
  AppendPublish(small, "t", "{}");
  EXPECT_EQ(small, "\x30\x05\x00\x01t{}"s);
  // A remaining length of 128 and more takes two bytes.
  std::string large;
  AppendPublish(large, "t", std::string(200, 'x'));
  EXPECT_EQ(large.substr(0, 6), "\x30\xcb\x01\x00\x01t"s);
  EXPECT_EQ(large.size(), 6u + 200u);

  std::string control;
  AppendPingreq(control);
  AppendDisconnect(control);
  AppendAcknowledgement(control, MqttPacketType::kPuback, 7);
  AppendAcknowledgement(control, MqttPacketType::kPubrec, 8);
  AppendAcknowledgement(control, MqttPacketType::kPubcomp, 9);
  EXPECT_EQ(control, "\xc0\x00\xe0\x00\x40\x02\x00\x07\x50\x02\x00\x08\x70\x02\x00\x09"s);
}

// What the client publishes reads back as it was sent, the full report
// included.
TEST(MqttPacketsTest, APublishedMessageReadsBack) {
  const std::string report = FullReport();
  for (const std::string& payload : {std::string(), "{}"s, report}) {
    std::string stream;
    AppendPublish(stream, "device/01P00A123456789/request", payload);
    std::vector<Packet> seen = ReadAll(stream, {stream.size()});
    ASSERT_EQ(seen.size(), 1u);
    Result<MqttPublish> publish = ReadPublish({seen[0].type, seen[0].flags, seen[0].body});
    ASSERT_TRUE(publish) << publish.error().message();
    EXPECT_EQ(publish->topic, "device/01P00A123456789/request");
    EXPECT_EQ(publish->payload, payload);
    EXPECT_EQ(publish->qos, 0);
    EXPECT_FALSE(publish->retain);
  }
}

TEST(MqttPacketsTest, ReadsTheBodiesABrokerSends) {
  Result<MqttConnack> accepted = ReadConnack({MqttPacketType::kConnack, 0, "\x01\x00"sv});
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->session_present);
  EXPECT_EQ(accepted->return_code, 0);

  Result<MqttSuback> granted = ReadSuback({MqttPacketType::kSuback, 0, "\x00\x05\x00"sv});
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->packet_id, 5);
  EXPECT_FALSE(granted->refused);
  Result<MqttSuback> refused = ReadSuback({MqttPacketType::kSuback, 0, "\x00\x06\x80"sv});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->refused);

  Result<MqttPublish> qos2 = ReadPublish({MqttPacketType::kPublish, 0x05,
                                          "\x00\x03"
                                          "a/b"
                                          "\xff\xfe"
                                          "body"sv});
  ASSERT_TRUE(qos2);
  EXPECT_EQ(qos2->qos, 2);
  EXPECT_TRUE(qos2->retain);
  EXPECT_EQ(qos2->packet_id, 0xfffe);
  EXPECT_EQ(qos2->topic, "a/b");
  EXPECT_EQ(qos2->payload, "body");

  Result<uint16_t> id = ReadAcknowledgement({MqttPacketType::kPubrel, 2, "\x01\x02"sv});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0x0102);
  EXPECT_TRUE(ReadPingresp({MqttPacketType::kPingresp, 0, ""}).ok());
}

TEST(MqttPacketsTest, MalformedBodiesAreErrors) {
  struct Case {
    const char* what;
    MqttPacket packet;
  } cases[] = {
      {"CONNACK too short", {MqttPacketType::kConnack, 0, "\x00"sv}},
      {"CONNACK too long", {MqttPacketType::kConnack, 0, "\x00\x00\x00"sv}},
      {"CONNACK with reserved acknowledge flags", {MqttPacketType::kConnack, 0, "\x02\x00"sv}},
      {"SUBACK without a return code", {MqttPacketType::kSuback, 0, "\x00\x01"sv}},
      {"SUBACK with an unknown return code", {MqttPacketType::kSuback, 0, "\x00\x01\x03"sv}},
      {"PUBLISH without a topic length", {MqttPacketType::kPublish, 0, "\x00"sv}},
      {"PUBLISH whose topic runs past the body",
       {MqttPacketType::kPublish, 0,
        "\x00\x05"
        "abc"sv}},
      {"PUBLISH of QoS 1 without its identifier",
       {MqttPacketType::kPublish, 2,
        "\x00\x01"
        "a"
        "\x01"sv}},
      {"PUBLISH of QoS 1 with identifier 0",
       {MqttPacketType::kPublish, 2,
        "\x00\x01"
        "a"
        "\x00\x00"sv}},
      {"PUBLISH whose topic is not UTF-8",
       {MqttPacketType::kPublish, 0,
        "\x00\x02"
        "\xc3\x28"sv}},
      {"PUBLISH whose topic holds U+0000",
       {MqttPacketType::kPublish, 0,
        "\x00\x03"
        "a\x00"
        "b"sv}},
      {"PINGRESP with a body", {MqttPacketType::kPingresp, 0, "\x00"sv}},
      {"PUBACK too long", {MqttPacketType::kPuback, 0, "\x00\x01\x02"sv}},
  };
  for (const Case& c : cases) {
    Status status = Status::Ok();
    switch (c.packet.type) {
      case MqttPacketType::kConnack:
        if (auto r = ReadConnack(c.packet); !r) status = r.error();
        break;
      case MqttPacketType::kSuback:
        if (auto r = ReadSuback(c.packet); !r) status = r.error();
        break;
      case MqttPacketType::kPublish:
        if (auto r = ReadPublish(c.packet); !r) status = r.error();
        break;
      case MqttPacketType::kPingresp:
        status = ReadPingresp(c.packet);
        break;
      default:
        if (auto r = ReadAcknowledgement(c.packet); !r) status = r.error();
    }
    EXPECT_EQ(status.code(), ErrorCode::kProtocol) << c.what;
  }
  // Each reader reads its own type only.
  EXPECT_FALSE(ReadConnack({MqttPacketType::kSuback, 0, "\x00\x00"sv}));
  EXPECT_FALSE(ReadPublish({MqttPacketType::kPuback, 0, "\x00\x00"sv}));
  EXPECT_FALSE(ReadAcknowledgement({MqttPacketType::kPingresp, 0, "\x00\x00"sv}));
}

TEST(MqttPacketsTest, OnlyABadAccessCodeIsTheOwnersFault) {
  EXPECT_EQ(ConnackRefusal(1), MqttFailure::kClosedByBroker);  // protocol version
  EXPECT_EQ(ConnackRefusal(2), MqttFailure::kClosedByBroker);  // client identifier
  EXPECT_EQ(ConnackRefusal(3), MqttFailure::kClosedByBroker);  // server unavailable
  EXPECT_EQ(ConnackRefusal(4), MqttFailure::kRefusedCredentials);
  EXPECT_EQ(ConnackRefusal(5), MqttFailure::kRefusedCredentials);
  EXPECT_EQ(ConnackRefusal(0x87), MqttFailure::kClosedByBroker);
}

TEST(MqttPacketsTest, TopicFilters) {
  struct Case {
    const char* filter;
    const char* topic;
    bool matches;
  } cases[] = {
      {"device/01P00A123456789/report", "device/01P00A123456789/report", true},
      {"device/01P00A123456789/report", "device/01P00A123456789/request", false},
      {"device/+/report", "device/S1/report", true},
      {"device/+/report", "device/S1/x/report", false},
      {"device/+/report", "device//report", true},
      {"device/#", "device/S1/report", true},
      {"device/#", "device", true},  // "#" takes its parent level too
      {"device/#", "devices", false},
      {"#", "a/b", true},
      {"+", "a/b", false},
      {"+/+", "/a", true},
      {"a/#/b", "a/x/b", false},  // "#" only as the last level
      {"device/S1", "device/S1/report", false},
      {"device/S1/report", "device/S1", false},
      {"#", "$SYS/broker/uptime", false},
      {"+/broker/uptime", "$SYS/broker/uptime", false},
      {"$SYS/#", "$SYS/broker/uptime", true},
      {"", "a", false},
      {"a", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MqttTopicMatches(c.filter, c.topic), c.matches) << c.filter << " " << c.topic;
  }
}

}  // namespace
}  // namespace vigla
