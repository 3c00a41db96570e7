/*
 * Runs a mosquitto_sub child that appends each message it gets as a tab-separated record to a file
 * in its own temporary folder, and reads messages back by parsing that file. The constructor
 * subscribes to both the caller's filter and a per-instance probe topic, then publishes probes
 * until one shows up in the output, which marks the subscription as live. messages() and
 * wait_for() reparse the whole file on each call, while next() keeps a byte offset in taken_ so
 * that each call parses only what arrived since the previous one. Probe messages are dropped from
 * every result.
 */
#include "support/mqtt_subscriber.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testsupport {
namespace {

// Parses mosquitto_sub's "%U\t%t\t%l\t%p\n" records from `pos`; a record still being written is
// left out. `pos` ends after the last whole record.
std::vector<MqttSubscriber::Message> parse(const std::string& out, std::size_t& pos) {
  std::vector<MqttSubscriber::Message> messages;
  while (pos < out.size()) {
    const std::size_t tab0 = out.find('\t', pos);
    if (tab0 == std::string::npos) break;
    const std::size_t tab1 = out.find('\t', tab0 + 1);
    if (tab1 == std::string::npos) break;
    const std::size_t tab2 = out.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) break;
    // The third field is the payload length, so the payload is taken by count and may itself hold
    // tabs or newlines. For example, "1700000000.5\ta/b\t3\txyz\n" gives topic "a/b" and payload
    // "xyz".
    const std::size_t length = std::stoul(out.substr(tab1 + 1, tab2 - tab1 - 1));
    // The payload and its closing newline must both be present. A partly written record stops the
    // loop with pos still at its start, so next() reads it again later.
    if (tab2 + 1 + length + 1 > out.size()) break;
    messages.push_back({out.substr(tab0 + 1, tab1 - tab0 - 1), out.substr(tab2 + 1, length),
                        std::strtod(out.c_str() + pos, nullptr)});
    pos = tab2 + 1 + length + 1;  // the record's closing newline
  }
  return messages;
}

std::vector<MqttSubscriber::Message> parse(const std::string& out) {
  std::size_t pos = 0;
  return parse(out, pos);
}

// The file's bytes from `offset` on.
std::string read_from(const std::string& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

MqttSubscriber::MqttSubscriber(const Mosquitto& broker, const std::string& filter,
                               const Mosquitto::Credentials& credentials) {
  // The pid and a process-wide counter keep probe topics apart across instances and across test
  // processes sharing a broker.
  static std::atomic<int> counter{0};
  probeTopic_ = "mrd-probe/" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  std::vector<std::string> auth;
  if (!credentials.user.empty()) auth = {"-u", credentials.user, "-P", credentials.password};

  std::vector<std::string> argv = {"mosquitto_sub", "-h", broker.host(), "-p", std::to_string(broker.port()),
                                   "-t", filter, "-t", probeTopic_, "-F", "%U\\t%t\\t%l\\t%p"};
  argv.insert(argv.end(), auth.begin(), auth.end());
  Process::Options options;
  options.output_file = dir_.file("out");
  process_ = Process(argv, options);

  // Subscribed once a probe published now comes back.
  ready_ = wait_until(
      [&] {
        std::vector<std::string> pub = {"mosquitto_pub", "-h", broker.host(), "-p", std::to_string(broker.port()),
                                        "-t", probeTopic_, "-m", "probe"};
        pub.insert(pub.end(), auth.begin(), auth.end());
        // Each try publishes a fresh probe, because a plain message sent before the subscription
        // takes hold is not delivered. The exit status is ignored; only the probe's arrival
        // counts.
        Process(pub).wait(std::chrono::seconds(5));
        // Each probe gets a 200 ms window; the outer loop then publishes again, for up to 10 s in
        // all.
        return wait_until(
            [&] {
              for (const auto& m : parse(read_file(dir_.file("out")))) {
                if (m.topic == probeTopic_) return true;
              }
              return false;
            },
            std::chrono::milliseconds(200));
      },
      std::chrono::seconds(10));
}

std::vector<MqttSubscriber::Message> MqttSubscriber::messages() {
  std::vector<Message> out;
  for (auto& m : parse(read_file(dir_.file("out")))) {
    if (m.topic != probeTopic_) out.push_back(std::move(m));
  }
  return out;
}

std::vector<MqttSubscriber::Message> MqttSubscriber::next() {
  // taken_ only ever advances by whole records, so fresh always begins at a record boundary.
  const std::string fresh = read_from(dir_.file("out"), taken_);
  std::size_t pos = 0;
  std::vector<Message> out;
  for (auto& m : parse(fresh, pos)) {
    if (m.topic != probeTopic_) out.push_back(std::move(m));
  }
  // Advancing by pos rather than by fresh.size() keeps a half-written record for the next call.
  taken_ += pos;
  return out;
}

std::vector<MqttSubscriber::Message> MqttSubscriber::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<Message> got;
  wait_until(
      [&] {
        // Every poll rereads all messages, so the result holds everything so far, even when the
        // timeout passes with fewer than count.
        got = messages();
        return got.size() >= count;
      },
      timeout);
  return got;
}

}  // namespace testsupport
