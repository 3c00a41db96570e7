#pragma once
// MQTT 3.1.1 packets as bytes, with no I/O: the encoders write the packets this client sends, and
// `Decoder` cuts the packets it receives out of the bytes read so far. Malformed input is an error
// value; nothing here trusts a length it has not checked.

#include "utils/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

// Control packet types (the high nibble of the first byte).
enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kSubscribe = 8,
  kSuback = 9,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the four-byte varint can carry.
constexpr std::size_t kMaxRemainingLength = 268'435'455;

// The largest packet this client takes from a broker, by default: far above the acknowledgements
// and control messages it receives, far below what the length field allows (268 MB), so a broken or
// hostile broker cannot make the process allocate it.
constexpr std::size_t kMaxIncomingPacket = 1 << 20;

// Whether `topic` may name a PUBLISH: not empty, valid UTF-8, no NUL, no wildcard ('+', '#').
// The error says which rule it breaks ("MQTT error [-1]: invalid topic: contains '+'").
utils::Status CheckTopicName(std::string_view topic);

// CONNECT: protocol level 4, clean session, no will, an empty client identifier (the broker assigns
// one). The user name flag is set when `username` is not empty, the password flag when `password`
// is not empty; a password needs a user name, so a password alone sends an empty user name.
std::string EncodeConnect(std::string_view username, std::string_view password, std::uint16_t keepAliveSeconds);

// A PUBLISH (not retained, not a duplicate) up to its payload: fixed header, topic and, at QoS 1,
// `packetId`. Written into `out` (cleared first) so a caller can reuse one buffer; the payload of
// `payloadSize` bytes follows on the wire as it is, uncopied. Errors: a topic over 65,535 bytes, a
// packet over the largest remaining length, a QoS other than 0 or 1.
utils::Status EncodePublishHeader(std::string& out, std::string_view topic, std::size_t payloadSize, int qos,
                                  std::uint16_t packetId);

std::string EncodePuback(std::uint16_t packetId);
// SUBSCRIBE of one filter at `qos` (0 or 1).
std::string EncodeSubscribe(std::uint16_t packetId, std::string_view filter, int qos);
std::string_view PingreqBytes();
std::string_view DisconnectBytes();

// One received packet. Fields not carried by its type stay at their defaults.
struct Packet {
  PacketType type = PacketType::kConnack;
  std::uint16_t packetId = 0;     // PUBLISH at QoS 1, PUBACK, SUBACK, UNSUBACK
  std::uint8_t returnCode = 0;    // CONNACK: the connect return code; SUBACK: the first granted QoS (0x80: failure)
  bool sessionPresent = false;    // CONNACK
  int qos = 0;                    // PUBLISH
  bool retain = false;            // PUBLISH
  std::string topic;              // PUBLISH
  std::string payload;            // PUBLISH
};

// Cuts packets out of a byte stream as it arrives. Not thread-safe: one reader owns it.
class Decoder {
 public:
  // Packets whose remaining length is over `maxPacket` bytes are refused at their header.
  explicit Decoder(std::size_t maxPacket = kMaxIncomingPacket) : maxPacket_(maxPacket) {}
  // Appends bytes read from the stream.
  void Feed(std::string_view bytes);
  // The next complete packet, or nullopt while its bytes are not all here. Error: the bytes are not
  // a packet this client accepts (unknown or client-to-server type, bad flags, a remaining length
  // over four bytes, over the largest packet or other than its type needs, QoS 2, a PUBLISH topic
  // that CheckTopicName refuses); the stream cannot be resynchronised after one, so the caller drops
  // the connection. Whatever the header alone shows is refused as soon as the header is here,
  // before the body is waited for.
  utils::Result<std::optional<Packet>> Next();
  // Bytes fed and not yet taken as packets.
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  const std::size_t maxPacket_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet taken
};

}  // namespace mqtt
