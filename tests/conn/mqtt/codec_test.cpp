/*
 * Checks the MQTT 3.1.1 codec byte for byte. The encoders for CONNECT, PUBACK, SUBSCRIBE, PINGREQ,
 * DISCONNECT and the PUBLISH header are checked against exact byte strings. The Decoder is fed
 * bytes with Feed and drained with Next, which yields an error, nothing yet, or one whole Packet.
 * The tests cover the packets a broker sends, streams split at every byte, malformed or oversized
 * input, and CheckTopicName's rules for topics this client may publish to.
 */
#include "conn/mqtt/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using mqtt::Decoder;
using mqtt::PacketType;
using mqtt::CheckTopicName;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Every byte of the packets we send, against the MQTT 3.1.1 layouts.
TEST(MqttCodecTest, EncodedPacketsAreExact) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // CONNECT header with remaining length 12: the "MQTT" name with its 2-byte length (6), the
  // protocol level (1), the flags (1), the keep-alive (2) and an empty client id's 2-byte length.
  // Each case adds its own flags and fields; a username adds 2 + its bytes.
  const std::string connectHead = "\x10"s + "\x0C\x00\x04MQTT\x04"s;
  // A password alone still sets the username flag (0xC2) and writes an empty username, giving a
  // remaining length of 12 + 2 + 4 = 18 = 0x12.
  const Case cases[] = {
      {"connect anonymous", mqtt::EncodeConnect("", "", 60), connectHead + "\x02\x00\x3C\x00\x00"s},
      {"connect user", mqtt::EncodeConnect("u", "", 60),
       "\x10\x0F\x00\x04MQTT\x04\x82\x00\x3C\x00\x00\x00\x01u"s},
      {"connect user and password", mqtt::EncodeConnect("u", "pw", 60),
       "\x10\x13\x00\x04MQTT\x04\xC2\x00\x3C\x00\x00\x00\x01u\x00\x02pw"s},
      {"connect password alone", mqtt::EncodeConnect("", "pw", 60),
       "\x10\x12\x00\x04MQTT\x04\xC2\x00\x3C\x00\x00\x00\x00\x00\x02pw"s},
      {"puback", mqtt::EncodePuback(0x1234), "\x40\x02\x12\x34"s},
      {"subscribe", mqtt::EncodeSubscribe(7, "a/#", 1), "\x82\x08\x00\x07\x00\x03" "a/#\x01"s},
      {"pingreq", std::string(mqtt::PingreqBytes()), "\xC0\x00"s},
      {"disconnect", std::string(mqtt::DisconnectBytes()), "\xE0\x00"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MqttCodecTest, PublishHeaderCarriesTheLengthOfTheUncopiedPayload) {
  struct Case {
    const char* name;
    std::size_t payload;
    int qos;
    std::string want;  // for topic "t/x", packet id 0x0102
  };
  const Case cases[] = {
      {"qos 0 empty", 0, 0, "\x30\x05\x00\x03t/x"s},
      {"qos 1", 2, 1, "\x32\x09\x00\x03t/x\x01\x02"s},
      {"two length bytes", 300, 0, "\x30\xB1\x02\x00\x03t/x"s},  // 305 = 0x31 + 2*128
      {"four length bytes", mqtt::kMaxRemainingLength - 5, 0, "\x30\xFF\xFF\xFF\x7F\x00\x03t/x"s},
  };
  // The buffer starts non-empty and each case must equal exactly its expected bytes, so
  // EncodePublishHeader replaces what out held rather than appending.
  std::string out = "stale";
  for (const auto& c : cases) {
    // Only the header is written; the payload is passed by size alone, so the remaining length is
    // 2 + topic + packet id (QoS 1 only) + payload. For the QoS 1 case: 2 + 3 + 2 + 2 = 9.
    ASSERT_TRUE(mqtt::EncodePublishHeader(out, "t/x", c.payload, c.qos, 0x0102).ok()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
  // Four bytes more than the four-length-byte case pushes the remaining length one past
  // kMaxRemainingLength, which is refused rather than encoded.
  EXPECT_EQ(mqtt::EncodePublishHeader(out, "t/x", mqtt::kMaxRemainingLength - 4, 0, 0).error(),
            "MQTT error [-1]: payload too large");
  EXPECT_EQ(mqtt::EncodePublishHeader(out, std::string(65536, 't'), 0, 0, 0).error(), "MQTT error [-1]: topic too long");
  // QoS 2 is not supported by this encoder and reports code -9.
  EXPECT_EQ(mqtt::EncodePublishHeader(out, "t", 0, 2, 1).error(), "MQTT error [-9]: Invalid QoS value");
}

TEST(MqttCodecTest, DecodesEachPacketTheBrokerSends) {
  struct Case {
    const char* name;
    std::string bytes;
    PacketType type;
    std::uint16_t id;
    std::uint8_t code;
    int qos;
    std::string topic;
    std::string payload;
  };
  const Case cases[] = {
      {"connack accepted", "\x20\x02\x00\x00"s, PacketType::kConnack, 0, 0, 0, "", ""},
      {"connack refused", "\x20\x02\x00\x05"s, PacketType::kConnack, 0, 5, 0, "", ""},
      {"publish qos 0", "\x30\x07\x00\x03" "a/bhi"s, PacketType::kPublish, 0, 0, 0, "a/b", "hi"},
      {"publish qos 1", "\x32\x09\x00\x03" "a/b\xAB\xCDhi"s, PacketType::kPublish, 0xABCD, 0, 1, "a/b", "hi"},
      {"publish empty payload", "\x30\x03\x00\x01x"s, PacketType::kPublish, 0, 0, 0, "x", ""},
      {"puback", "\x40\x02\x00\x09"s, PacketType::kPuback, 9, 0, 0, "", ""},
      {"suback granted", "\x90\x03\x00\x02\x01"s, PacketType::kSuback, 2, 1, 0, "", ""},
      {"suback failure", "\x90\x03\x00\x02\x80"s, PacketType::kSuback, 2, 0x80, 0, "", ""},
      {"unsuback", "\xB0\x02\x00\x03"s, PacketType::kUnsuback, 3, 0, 0, "", ""},
      {"pingresp", "\xD0\x00"s, PacketType::kPingresp, 0, 0, 0, "", ""},
  };
  // A fresh Decoder for each case, so no bytes are left over from earlier cases.
  for (const auto& c : cases) {
    Decoder d;
    d.Feed(c.bytes);
    auto next = d.Next();
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error();
    ASSERT_TRUE(next->has_value()) << c.name;
    // Next returns a result holding an optional; the two ASSERTs above must pass before both
    // layers are dereferenced.
    const mqtt::Packet& p = **next;
    EXPECT_EQ(p.type, c.type) << c.name;
    EXPECT_EQ(p.packetId, c.id) << c.name;
    EXPECT_EQ(p.returnCode, c.code) << c.name;
    EXPECT_EQ(p.qos, c.qos) << c.name;
    EXPECT_EQ(p.topic, c.topic) << c.name;
    EXPECT_EQ(p.payload, c.payload) << c.name;
    // A whole packet is consumed entirely, leaving no bytes buffered.
    EXPECT_EQ(d.Buffered(), 0u) << c.name;
  }
}

// Packets split anywhere and run together come out whole and in order.
TEST(MqttCodecTest, PacketsCutAtEveryByteComeOutWhole) {
  // The PUBLISH body is 2 + 3 + 200 = 205 bytes, encoded as 0xCD 0x01 (77 + 1 × 128). So a cut can
  // land between the two length bytes.
  const std::string payload(200, 'p');  // a two-byte remaining length
  const std::string stream = "\x40\x02\x00\x01"s + "\x30\xCD\x01\x00\x03" "a/b"s + payload + "\xD0\x00"s;
  // The cut runs through 0 and stream.size(), so one of the two pieces is empty in those cases;
  // feeding an empty piece must be harmless.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Decoder d;
    std::vector<PacketType> got;
    for (const std::string_view piece : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      d.Feed(piece);
      while (true) {
        auto next = d.Next();
        ASSERT_TRUE(next.ok()) << cut << ": " << next.error();
        // An empty optional means the buffered bytes do not yet form a whole packet, so the loop
        // waits for the next piece.
        if (!next->has_value()) break;
        if ((*next)->type == PacketType::kPublish) {
          EXPECT_EQ((*next)->payload, payload) << cut;
        }
        got.push_back((*next)->type);
      }
    }
    EXPECT_EQ(got, (std::vector<PacketType>{PacketType::kPuback, PacketType::kPublish, PacketType::kPingresp})) << cut;
  }
}

TEST(MqttCodecTest, MalformedInputIsAnErrorNeverAGuess) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"five length bytes", "\x30\x80\x80\x80\x80\x01"s},
      {"client-to-server type", "\x10\x00"s},
      {"reserved type 0", "\x00\x00"s},
      {"publish qos 2", "\x34\x05\x00\x01x\x00\x01"s},
      {"publish topic longer than the packet", "\x30\x03\x00\x05x"s},
      {"publish qos 1 without an id", "\x32\x03\x00\x01x"s},
      {"connack too long", "\x20\x03\x00\x00\x00"s},
      {"connack reserved flag", "\x20\x02\x02\x00"s},
      {"puback with flags", "\x42\x02\x00\x01"s},
      {"suback without a code", "\x90\x02\x00\x01"s},
      {"pingresp with a body", "\xD0\x01\x00"s},
      {"publish topic not UTF-8", "\x30\x04\x00\x02\xC3\x28"s},
      {"publish topic with a wildcard", "\x30\x04\x00\x02" "a+"s},
      {"publish topic with NUL", "\x30\x04\x00\x02" "a\0"s},
      {"publish without a topic", "\x30\x02\x00\x00"s},
      // Refused at the header, before a byte of the body is waited for (or allocated).
      {"connack announcing 268 MB", "\x20\xFF\xFF\xFF\x7F"s},
      {"publish over the largest packet", "\x30\x81\x80\x40"s},
      {"puback of three bytes", "\x40\x03"s},
      {"pingresp announcing a body", "\xD0\x05"s},
      {"suback of two bytes", "\x90\x02"s},
  };
  // Each case only has to fail. The messages are not compared, and the header-only cases must fail
  // without their announced body ever arriving.
  for (const auto& c : cases) {
    Decoder d;
    d.Feed(c.bytes);
    auto next = d.Next();
    EXPECT_FALSE(next.ok()) << c.name;
  }
  // The largest packet is the decoder's to choose.
  Decoder small(16);
  // A remaining length of 17 exceeds this decoder's limit of 16, so it is refused from the header
  // alone.
  small.Feed("\x30\x11"s);
  EXPECT_FALSE(small.Next().ok());
  // Incomplete is not malformed: a length still to come, a body still to come.
  Decoder d;
  // Three length bytes that each set the continuation bit leave the length unfinished but still
  // within four bytes. That is reported as not-yet rather than as an error.
  d.Feed("\x30\x80\x80\x80"s);
  auto partial = d.Next();
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());
}

// Topics this client may publish to, and why the others are refused before anything is written.
TEST(MqttCodecTest, TopicNamesAreCheckedLocally) {
  // Multi-byte UTF-8, a space and a lone '/' are all accepted.
  for (const std::string_view good : {"data/p/dev1"sv, "data/项目/设备"sv, "a"sv, "/"sv, "logs/debug/x y"sv}) {
    EXPECT_TRUE(CheckTopicName(good).ok()) << good;
  }
  const struct {
    std::string topic;
    const char* why;
  } bad[] = {
      {"", "empty"},
      {"data/p/a+b", "contains '+'"},
      {"data/p/#", "contains '#'"},
      {"data/p/a\0b"s, "contains NUL"},
      {"data/p/\xFF", "not UTF-8"},
      {"data/p/\xC0\xAF", "not UTF-8"},       // overlong '/'
      {"data/p/\xED\xA0\x80", "not UTF-8"},  // a surrogate
      {"data/p/\xE8\xAE", "not UTF-8"},       // cut short
      {std::string(70000, 'a'), "longer than 65,535 bytes"},
  };
  for (const auto& c : bad) {
    const utils::Status checked = CheckTopicName(c.topic);
    ASSERT_FALSE(checked.ok()) << c.why;
    // Every refusal carries the prefix "invalid topic: " followed by the reason, so the exact
    // wording of each reason is part of the contract.
    EXPECT_EQ(checked.error(), std::string("MQTT error [-1]: invalid topic: ") + c.why);
  }
}

}  // namespace
