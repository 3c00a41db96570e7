#include "conn/mqtt/mqtt.h"

#include "conn/tls/client_context.h"
#include "conn/tls/probe.h"
#include "logger/logger.h"

namespace mqtt {

bool TopicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    const std::size_t fs = filter.find('/');
    const std::string_view flevel = filter.substr(0, fs);
    if (flevel == "#") return true;
    const std::size_t ts = topic.find('/');
    const std::string_view tlevel = topic.substr(0, ts);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fs == std::string_view::npos || ts == std::string_view::npos) {
      // "a/#" also matches "a" itself.
      return fs == ts || (ts == std::string_view::npos && filter.substr(fs + 1) == "#");
    }
    filter.remove_prefix(fs + 1);
    topic.remove_prefix(ts + 1);
  }
}

Mqtt::Mqtt(std::unique_ptr<::mqtt::async_client> client, Timing timing)
    : client_(std::move(client)), timing_(timing) {
  client_->set_message_callback([this](::mqtt::const_message_ptr m) { deliver(m); });
}

Mqtt::~Mqtt() {
  Close();
  // No callback may reach this object once it is gone.
  client_->set_message_callback(nullptr);
  client_->set_connection_lost_handler(nullptr);
}

void Mqtt::deliver(const ::mqtt::const_message_ptr& message) {
  std::vector<MessageHandler> matching;
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    for (const auto& r : routes_) {
      if (TopicMatches(r.filter, message->get_topic())) matching.push_back(r.handler);
    }
  }
  for (const auto& h : matching) {
    try {
      h(*this, message);
    } catch (...) {
      // A handler's failure is its own; the delivery thread must go on.
    }
  }
}

::mqtt::delivery_token_ptr Mqtt::Publish(const std::string& topic, int qos, bool retained, std::string_view payload) {
  return client_->publish(topic, payload.data(), payload.size(), qos, retained);
}

utils::Status Mqtt::Send(const std::string& topic, std::string_view msg, int qos) {
  try {
    auto token = Publish(topic, qos, false, msg);
    if (!token->wait_for(timing_.publish)) return utils::Err("publish not completed within the time limit");
  } catch (const ::mqtt::exception& e) {
    return utils::Err(e.what());
  }
  return {};
}

utils::Status Mqtt::Message(const std::string& topic, MessageHandler handler) {
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    routes_.push_back({topic, std::move(handler)});
  }
  try {
    auto token = client_->subscribe(topic, 0);
    if (!token->wait_for(timing_.subscribe)) return utils::Err("subscribe not completed within the time limit");
  } catch (const ::mqtt::exception& e) {
    return utils::Err(e.what());
  }
  return {};
}

void Mqtt::Close() {
  try {
    if (client_->is_connected()) {
      client_->disconnect(static_cast<int>(timing_.quiesce.count()))->wait_for(timing_.quiesce * 4);
    }
  } catch (const ::mqtt::exception&) {
    // Already gone.
  }
}

utils::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, Timing timing,
                                             const tls::Options& tlsOptions) {
  const std::string address = (tlsOptions.enabled ? "ssl://" : "tcp://") + host + ":" + std::to_string(port);
  try {
    // Empty client identifier: the broker assigns one (allowed with a clean session).
    auto client = std::make_unique<::mqtt::async_client>(address, "", static_cast<::mqtt::iclient_persistence*>(nullptr));
    ::mqtt::connect_options options;
    options.set_mqtt_version(MQTTVERSION_3_1_1);
    options.set_clean_session(true);
    options.set_keep_alive_interval(60);
    options.set_connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(timing.connect));
    options.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
    if (!username.empty() || !password.empty()) {
      options.set_user_name(username);
      options.set_password(password);
    }
    if (tlsOptions.enabled) {
      ::mqtt::ssl_options ssl;
      if (!tlsOptions.ca.empty()) ssl.set_trust_store(tlsOptions.ca);
      if (!tlsOptions.cert.empty()) ssl.set_key_store(tlsOptions.cert);
      if (!tlsOptions.key.empty()) ssl.set_private_key(tlsOptions.key);
      ssl.set_enable_server_cert_auth(!tlsOptions.insecure);
      ssl.set_verify(!tlsOptions.insecure);  // the broker's name against its certificate
      options.set_ssl(std::move(ssl));
      if (tlsOptions.insecure) {
        // At the first connect and at every reconnect the client makes on its own.
        client->set_connected_handler([address](const std::string&) { tls::WarnInsecure("MQTT " + address); });
      }
    }
    client->set_connection_lost_handler([](const std::string& cause) {
      logger::Process().error("消息队列连接错误,{}", cause.empty() ? "connection lost" : cause);
    });
    auto token = client->connect(options);
    // The client bounds the attempt by the connect time-out; the extra second covers its own latency.
    if (!token->wait_for(timing.connect + std::chrono::seconds(1))) {
      return utils::Err("消息队列连接错误,connect timed out");
    }
    return std::make_unique<Mqtt>(std::move(client), timing);
  } catch (const ::mqtt::exception& e) {
    std::string reason = e.what();
    // The client says only that the TLS connect failed: ask OpenSSL why.
    if (tlsOptions.enabled) {
      if (auto why = tls::Probe(host, static_cast<int>(port), tlsOptions, timing.connect); !why) {
        reason += ": tls: " + why.error();
      }
    }
    return utils::Err("消息队列连接错误," + reason);
  }
}

}  // namespace mqtt
