#include "driver/broker_link.h"

#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"

namespace driver {

utils::Result<spool::Link::Ticket> BrokerLink::Post(const std::string& target, std::string_view payload) {
  if (rabbit_ != nullptr) {
    if (auto sent = rabbit_->Send("data", target, payload); !sent) return sent.failure();
    return Ticket{0, ++sent_};
  }
  if (mqtt_ == nullptr) return utils::Err(utils::ErrorKind::kPort, "MQTT error [-3]: Disconnected");
  auto posted = mqtt_->Post(target, payload, qos_);
  if (!posted) return posted.failure();
  return Ticket{posted->session, posted->seq};
}

void BrokerLink::PostRecord(const std::string& topic, std::string_view payload) {
  if (mqtt_ != nullptr) (void)mqtt_->Post(topic, payload, 0);
}

void BrokerLink::AskConfirm() {
  // QoS 1 points are confirmed by their own PUBACKs.
  if (rabbit_ == nullptr && mqtt_ != nullptr && qos_ == 0) mqtt_->AskConfirm();
}

spool::Link::Ticket BrokerLink::Confirmed() {
  if (rabbit_ != nullptr) return Ticket{0, sent_};
  if (mqtt_ == nullptr) return Ticket{};
  const mqtt::Mqtt::Ticket t = mqtt_->Confirmed();
  return Ticket{t.session, t.seq};
}

bool BrokerLink::Up() {
  if (rabbit_ != nullptr) return rabbit_->ConnectionState() == rabbit::Amqp::State::kConnected;
  return mqtt_ != nullptr && mqtt_->IsConnected();
}

void BrokerLink::BeginBurst() {
  if (mqtt_ != nullptr) mqtt_->BeginGathering();
}

void BrokerLink::EndBurst() {
  if (mqtt_ != nullptr) mqtt_->EndGathering();
}

}  // namespace driver
