#include "driver/broker_link.h"

#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "diagnostics/metrics.h"

namespace driver {
namespace {

// The bytes of an AMQP basic.publish of `payload` as it leaves: the method frame (exchange and
// routing key), the content header (content type "text/plain", delivery mode) and the body frames
// of at most 128 KB. Frames of the channel and the confirmation are not counted.
std::uint64_t AmqpPublishBytes(std::string_view exchange, std::string_view key, std::size_t payload) {
  constexpr std::uint64_t kFrame = 8;             // type, channel, size, end marker
  constexpr std::uint64_t kBodyMax = 131072 - kFrame;
  const std::uint64_t method = kFrame + 4 + 2 + 1 + exchange.size() + 1 + key.size() + 1;
  const std::uint64_t header = kFrame + 2 + 2 + 8 + 2 + 1 + 10 + 1;
  const std::uint64_t frames = payload == 0 ? 0 : (payload + kBodyMax - 1) / kBodyMax;
  return method + header + frames * kFrame + payload;
}

}  // namespace

utils::Result<spool::Link::Ticket> BrokerLink::Post(const std::string& target, std::string_view payload) {
  if (rabbit_ != nullptr) {
    auto published = rabbit_->Publish("data", target, payload);
    if (!published) return published.failure();
    diagnostics::Metrics::Global().Uplink().AddSent(diagnostics::Traffic::kPoints,
                                                    AmqpPublishBytes("data", target, payload.size()));
    return Ticket{published->session, published->seq};
  }
  if (mqtt_ == nullptr) return utils::Err(utils::ErrorKind::kPort, "MQTT error [-3]: Disconnected");
  auto posted = mqtt_->Post(target, payload, qos_);
  if (!posted) return posted.failure();
  return Ticket{posted->session, posted->seq};
}

void BrokerLink::PostRecord(const std::string& topic, std::string_view payload) {
  if (mqtt_ != nullptr) (void)mqtt_->Post(topic, payload, 0, diagnostics::Traffic::kRecords);
}

void BrokerLink::AskConfirm() {
  // QoS 1 points are confirmed by their own PUBACKs.
  if (rabbit_ == nullptr && mqtt_ != nullptr && qos_ == 0) mqtt_->AskConfirm();
}

spool::Link::Ticket BrokerLink::Confirmed() {
  if (rabbit_ != nullptr) {
    const rabbit::Amqp::Ticket t = rabbit_->Confirmed();
    return Ticket{t.session, t.seq};
  }
  if (mqtt_ == nullptr) return Ticket{};
  const mqtt::Mqtt::Ticket t = mqtt_->Confirmed();
  return Ticket{t.session, t.seq};
}

std::vector<spool::Link::Refusal> BrokerLink::TakeRefused() {
  if (rabbit_ == nullptr) return {};
  std::vector<Refusal> out;
  for (rabbit::Amqp::Refusal& r : rabbit_->TakeRefused()) {
    out.push_back(Refusal{Ticket{r.ticket.session, r.ticket.seq}, std::move(r.error)});
  }
  return out;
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
