#pragma once
// The uplink's link to the broker of the send method: MQTT at the configured QoS, or AMQP. Platform
// log records always go over MQTT, at QoS 0.
//
// Confirmation: over MQTT at QoS 1 each point by its PUBACK, at QoS 0 by the PINGRESP to a PINGREQ
// written after it (the broker reads a connection in order). Over AMQP by the publisher confirm of
// its delivery tag on the connection's one publishing channel; a nack, a return or a channel closed
// over it is a refusal (TakeRefused).

#include "spool/link.h"

#include <atomic>
#include <cstdint>

namespace mqtt {
class Mqtt;
}
namespace rabbit {
class Amqp;
}

namespace driver {

class BrokerLink final : public spool::Link {
 public:
  // Points go over `rabbit` when there is one, else over `mqtt` at `qos`; records over `mqtt` when
  // there is one. Both must outlive the link.
  BrokerLink(mqtt::Mqtt* mqtt, rabbit::Amqp* rabbit, int qos) : mqtt_(mqtt), rabbit_(rabbit), qos_(qos) {}

  utils::Result<Ticket> Post(const std::string& target, std::string_view payload) override;
  void PostRecord(const std::string& topic, std::string_view payload) override;
  void AskConfirm() override;
  Ticket Confirmed() override;
  std::vector<Refusal> TakeRefused() override;
  bool Up() override;
  void BeginBurst() override;
  void EndBurst() override;

 private:
  mqtt::Mqtt* const mqtt_;
  rabbit::Amqp* const rabbit_;
  const int qos_;
};

}  // namespace driver
