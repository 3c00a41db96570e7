/*
 * Turns MQTT packets into bytes and back. The encoders build a body, then put the fixed header in
 * front of it with the remaining length as a varint. Decoder keeps the fed bytes in `buffer_`,
 * with `start_` marking the first byte not yet consumed. Next reads the varint length, checks the
 * header with CheckHeader before the body has arrived, parses the complete body with ParseBody,
 * and only then moves `start_` past the packet.
 */
#include "conn/mqtt/codec.h"

#include "utils/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace mqtt {
namespace {

// Writes 7 bits per byte, lowest first, and sets the high bit while more bytes follow. For
// example, 321 is written as 0xC1 (65 with the continuation bit set) and then 0x02.
void PutLength(std::string& out, std::size_t length) {
  do {
    auto byte = static_cast<char>(length % 128);
    length /= 128;
    if (length > 0) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (length > 0);
}

// Writes big-endian and keeps only the low 16 bits of `value`.
void PutU16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

void PutString(std::string& out, std::string_view s) {
  PutU16(out, s.size());
  out.append(s);
}

// Puts the type in the high nibble and the flags in the low nibble. For example, SUBSCRIBE with
// flags 0x02 gives a first byte of 0x82.
std::string Fixed(PacketType type, std::uint8_t flags, std::size_t remaining) {
  std::string out;
  out.push_back(static_cast<char>((static_cast<std::uint8_t>(type) << 4) | flags));
  PutLength(out, remaining);
  return out;
}

utils::Error Malformed(std::string_view what) {
  return utils::Err(utils::ErrorKind::kFrame, "MQTT error [-1]: malformed packet: " + std::string(what));
}

// The caller must make sure that both bytes at `at` exist. ParseBody relies on the minimum lengths
// that CheckHeader enforces.
std::uint16_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

// What the fixed header alone shows: a type this client receives, with its flags, and a remaining
// length it allows (exact for the fixed-size packets: a CONNACK announcing megabytes is refused
// before any of them is waited for).
utils::Status CheckHeader(std::uint8_t first, std::size_t remaining, std::size_t maxPacket) {
  struct Rule {
    PacketType type;
    const char* name;
    std::size_t least, most;  // the remaining lengths allowed
  };
  // Marks a type with no upper bound of its own; only `maxPacket` limits it.
  static constexpr std::size_t kAny = SIZE_MAX;
  static constexpr Rule kRules[] = {
      {PacketType::kConnack, "CONNACK", 2, 2},  {PacketType::kPuback, "PUBACK", 2, 2},
      {PacketType::kUnsuback, "UNSUBACK", 2, 2}, {PacketType::kPingresp, "PINGRESP", 0, 0},
      {PacketType::kSuback, "SUBACK", 3, kAny},  {PacketType::kPublish, "PUBLISH", 2, kAny},
  };
  const auto type = static_cast<PacketType>(first >> 4);
  const std::uint8_t flags = first & 0x0F;
  const Rule* rule = std::find_if(std::begin(kRules), std::end(kRules), [&](const Rule& r) { return r.type == type; });
  if (rule == std::end(kRules)) return Malformed("type " + std::to_string(first >> 4));
  const std::string name = rule->name;
  // For PUBLISH, only QoS 0 or 1 in bits 1-2 is accepted, and the duplicate and retain bits are
  // free. Every other type needs all four flag bits to be zero.
  if (type == PacketType::kPublish ? ((flags >> 1) & 0x03) > 1 : flags != 0) return Malformed(name + " flags");
  // Checked before the per-type bounds so that the error states the announced size.
  if (remaining > maxPacket) return Malformed(name + " of " + std::to_string(remaining) + " bytes");
  if (remaining < rule->least || remaining > rule->most) return Malformed(name + " length");
  return {};
}

// The body of one packet whose fixed header is `first` (checked by CheckHeader), into `p`.
utils::Status ParseBody(std::uint8_t first, std::string_view body, Packet& p) {
  const auto type = static_cast<PacketType>(first >> 4);
  const std::uint8_t flags = first & 0x0F;
  p.type = type;
  switch (type) {
    case PacketType::kConnack:
      // Body bytes 0 and 1 exist because CONNACK's length is exactly 2. Only bit 0 (session
      // present) may be set.
      if ((static_cast<std::uint8_t>(body[0]) & 0xFE) != 0) return Malformed("CONNACK flags");
      p.sessionPresent = (body[0] & 0x01) != 0;
      p.returnCode = static_cast<std::uint8_t>(body[1]);
      return {};
    case PacketType::kPublish: {
      p.qos = (flags >> 1) & 0x03;
      p.retain = (flags & 0x01) != 0;
      const std::size_t topicLength = U16(body, 0);
      // With a body of 10 bytes, a topic length of 5 and QoS 1, `at` is 7. The body needs at least
      // 9 bytes, so the payload is 1 byte.
      std::size_t at = 2 + topicLength;
      if (body.size() < at + (p.qos > 0 ? 2 : 0)) return Malformed("PUBLISH topic");
      // A broker never forwards a topic a client could not publish to: the stream is not MQTT.
      if (!CheckTopicName(body.substr(2, topicLength))) return Malformed("PUBLISH topic name");
      p.topic.assign(body.substr(2, topicLength));
      if (p.qos > 0) {
        p.packetId = U16(body, at);
        at += 2;
      }
      p.payload.assign(body.substr(at));
      return {};
    }
    case PacketType::kPuback:
    case PacketType::kUnsuback:
      p.packetId = U16(body, 0);
      return {};
    case PacketType::kSuback:
      p.packetId = U16(body, 0);
      // The minimum length of 3 guarantees that byte 2 exists. Only the first granted QoS is kept.
      p.returnCode = static_cast<std::uint8_t>(body[2]);
      return {};
    default:  // PINGRESP: nothing but its type
      return {};
  }
}

}  // namespace

utils::Status CheckTopicName(std::string_view topic) {
  const char* why = nullptr;
  // The checks run in order and the error names the first rule that fails.
  if (topic.empty()) {
    why = "empty";
  } else if (topic.find('+') != std::string_view::npos) {
    why = "contains '+'";
  } else if (topic.find('#') != std::string_view::npos) {
    why = "contains '#'";
  } else if (topic.find('\0') != std::string_view::npos) {
    why = "contains NUL";
  } else if (!utils::ValidUtf8(topic)) {
    why = "not UTF-8";
  } else if (topic.size() > 0xFFFF) {
    why = "longer than 65,535 bytes";
  } else {
    return {};
  }
  return utils::Err(std::string("MQTT error [-1]: invalid topic: ") + why);
}

std::string EncodeConnect(std::string_view username, std::string_view password, std::uint16_t keepAliveSeconds) {
  // A password without a user name still sets the user flag and sends an empty name, because the
  // password flag needs a user name.
  const bool withUser = !username.empty() || !password.empty();
  const bool withPassword = !password.empty();
  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);  // protocol level: 3.1.1
  // 0x80 marks a user name and 0x40 marks a password.
  std::uint8_t flags = 0x02;  // clean session
  if (withUser) flags |= 0x80;
  if (withPassword) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  PutU16(body, keepAliveSeconds);
  PutString(body, "");  // client identifier
  if (withUser) PutString(body, username);
  if (withPassword) PutString(body, password);
  // The header's length comes from the finished body, so the body must be built first.
  std::string out = Fixed(PacketType::kConnect, 0, body.size());
  return out + body;
}

utils::Status EncodePublishHeader(std::string& out, std::string_view topic, std::size_t payloadSize, int qos,
                                  std::uint16_t packetId) {
  if (qos != 0 && qos != 1) return utils::Err("MQTT error [-9]: Invalid QoS value");
  if (topic.size() > 0xFFFF) return utils::Err("MQTT error [-1]: topic too long");
  // The remaining length before the payload is the 2-byte topic length, the topic itself, and a
  // 2-byte packet id at QoS 1. For example, a 10-byte topic at QoS 1 gives 14.
  const std::size_t head = 2 + topic.size() + (qos > 0 ? 2 : 0);
  // Subtracting from the limit, instead of adding `head` to `payloadSize`, means the sum can never
  // overflow.
  if (payloadSize > kMaxRemainingLength - head) return utils::Err("MQTT error [-1]: payload too large");
  out.clear();
  // QoS 0 gives a first byte of 0x30 and QoS 1 gives 0x32.
  out.push_back(static_cast<char>((static_cast<std::uint8_t>(PacketType::kPublish) << 4) | (qos << 1)));
  PutLength(out, head + payloadSize);
  PutString(out, topic);
  if (qos > 0) PutU16(out, packetId);
  return {};
}

std::string EncodePuback(std::uint16_t packetId) {
  std::string out = Fixed(PacketType::kPuback, 0, 2);
  PutU16(out, packetId);
  return out;
}

std::string EncodeSubscribe(std::uint16_t packetId, std::string_view filter, int qos) {
  // The remaining length is the packet id (2), the filter's length field (2), the filter, and one
  // QoS byte. SUBSCRIBE requires the flags to be 0x02.
  std::string out = Fixed(PacketType::kSubscribe, 0x02, 2 + 2 + filter.size() + 1);
  PutU16(out, packetId);
  PutString(out, filter);
  out.push_back(static_cast<char>(qos));
  return out;
}

// Both packets have no body: the type is shifted into the high nibble and the remaining length is
// 0.
std::string_view PingreqBytes() { return {"\xC0\x00", 2}; }
std::string_view DisconnectBytes() { return {"\xE0\x00", 2}; }

void Decoder::Feed(std::string_view bytes) {
  // Taken bytes go before the buffer would grow, so it stays about one packet long.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= 4096)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

utils::Result<std::optional<Packet>> Decoder::Next() {
  const std::string_view avail = std::string_view(buffer_).substr(start_);
  // Fewer than 2 bytes cannot hold a header, so this returns nullopt to mean "wait for more".
  if (avail.size() < 2) return std::optional<Packet>{};
  std::size_t remaining = 0;
  std::size_t at = 1;
  // Length bytes sit at indexes 1 to 4. Reaching index 5 means the fourth byte still had its
  // continuation bit set.
  for (int shift = 0;; shift += 7) {
    if (at == 5) return Malformed("remaining length over four bytes");
    // The length field is still incomplete. Nothing is consumed, so the next call parses it again
    // from the start.
    if (at >= avail.size()) return std::optional<Packet>{};
    const auto byte = static_cast<std::uint8_t>(avail[at++]);
    remaining |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  const auto first = static_cast<std::uint8_t>(avail[0]);
  // The header is refused before its body arrives, so an oversized packet is never waited for.
  if (auto header = CheckHeader(first, remaining, maxPacket_); !header) return header.failure();
  // The body is not complete yet. `start_` stays where it is, so the header is read again once
  // more bytes are fed.
  if (avail.size() - at < remaining) return std::optional<Packet>{};
  Packet p;
  if (auto parsed = ParseBody(first, avail.substr(at, remaining), p); !parsed) {
    return parsed.failure();
  }
  // `start_` moves forward only after a successful parse. After an error it stays on the packet
  // that broke the rules.
  start_ += at + remaining;
  return std::optional<Packet>(std::move(p));
}

}  // namespace mqtt
