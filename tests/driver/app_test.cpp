/*
 * Exercises driver::app end to end against a real Mosquitto broker started per test and a shared
 * RabbitMQ instance, with an MqttSubscriber recording what arrives. The first group builds apps
 * directly through makeApp and checks point payloads and topics, concurrent writers, the log
 * channel's topics and record shapes, platform-level filtering, a stopped broker, and the rabbit
 * send method. NewAppTest instead writes a config file and an environment lookup into the
 * process-wide settings through load, then calls driver::NewApp, so load must come before each
 * NewApp call. Those tests cover validation errors, identity building, hiding of configured
 * secrets and fatal connection failures run as death tests.
 */
#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/application.h"
#include "driver/settings.h"
#include "logger/logger.h"

#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rabbitmq.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <regex>

namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::MqttSubscriber;

// Builds a fixed identity in which only sendMethod and platformLevel vary, with a fresh serviceId
// from driver::NewServiceId on each call; project id "default" is why the expected topics read
// data/default/... and the rabbit keys data.default....
driver::Identity identity(const std::string& sendMethod = "",
                          driver::PlatformLevel platformLevel = driver::PlatformLevel::kDebug) {
  driver::Identity id;
  id.platformLevel = platformLevel;
  id.driverId = "drv";
  id.driverName = "modbus";
  id.projectID = "default";
  id.sendMethod = sendMethod;
  id.serviceId = driver::NewServiceId();
  return id;
}

// Connects an MQTT client to the given broker with empty credentials and wraps it in an app whose
// local logger uses level. On a connection failure it records a non-fatal EXPECT failure and
// returns null, so callers ASSERT on the pointer before use; amqp stays null unless a test passes
// one.
std::unique_ptr<driver::app> makeApp(const Mosquitto& broker, const std::string& level = "info",
                                     std::unique_ptr<rabbit::Amqp> amqp = nullptr,
                                     const std::string& sendMethod = "") {
  auto m = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  EXPECT_TRUE(m.ok()) << m.error();
  if (!m) return nullptr;
  return std::make_unique<driver::app>(identity(sendMethod), logger::NewLogger(level), std::move(*m), std::move(amqp),
                                       nullptr);
}

// A one-field point whose tag has id "t" and fixed 1, so 12.345 is published as 12.3; the time is
// constant so payloads can be compared byte for byte.
driver::Point point(const std::string& id, json::Any value) {
  driver::Point p;
  p.ID = id;
  p.Fields.push_back({boost::json::parse(R"({"id":"t","fixed":1})"), std::move(value)});
  p.UnixTime = 1700000000000;
  return p;
}

TEST(AppTest, PointsReachTheDeviceTopic) {
  Mosquitto broker;
  MqttSubscriber sub(broker, "#");
  ASSERT_TRUE(sub.ready());
  auto app = makeApp(broker, "debug");
  ASSERT_TRUE(app);

  // Stdout is captured because a local logger at level "debug" prints each saved payload, and the
  // expected line holds the same text that is published.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app->WritePoints(point("dev1", 12.345)).ok());
  const std::string out = testing::internal::GetCapturedStdout();
  // fixed 1 in the tag rounds 12.345 to 12.3, and fieldTypes is null because point() sets none.
  const std::string payload = R"({"id":"dev1","fields":{"t":12.3},"time":1700000000000,"fieldTypes":null})";
  EXPECT_NE(out.find("[debug] 保存数据," + payload), std::string::npos) << out;

  const auto got = sub.wait_for(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/default/dev1");
  EXPECT_EQ(got[0].payload, payload);

  // A default Point has no id and no fields, and WritePoints rejects it with this error instead of
  // publishing.
  const utils::Status empty = app->WritePoints(driver::Point{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "数据有空值");
}

TEST(AppTest, ConcurrentWritersAllArrive) {
  Mosquitto broker;
  MqttSubscriber sub(broker, "data/#");
  ASSERT_TRUE(sub.ready());
  auto app = makeApp(broker);
  ASSERT_TRUE(app);
  // 8 threads × 50 points = 400 messages expected; each thread writes to its own device id, so
  // per-topic counts show that no thread's points were lost or merged.
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!app->WritePoints(point("dev" + std::to_string(t), i)).ok()) ++failures;
        // Log calls interleaved with writes drive both publish paths on the shared connection at
        // once; their records go to logs/..., outside the data/# subscription.
        app->LogInfo("dev" + std::to_string(t), std::string("x"));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  // Waits up to 10 s for all 400; the total and the per-topic map then show that every write which
  // returned ok was delivered.
  const auto got = sub.wait_for(kThreads * kEach, 10s);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::string, int> perDevice;
  for (const auto& m : got) ++perDevice[m.topic];
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perDevice["data/default/dev" + std::to_string(t)], kEach) << t;
}

TEST(AppTest, LogChannel) {
  Mosquitto broker;
  MqttSubscriber sub(broker, "logs/#");
  ASSERT_TRUE(sub.ready());
  auto app = makeApp(broker, "error");  // the local level does not filter platform records
  ASSERT_TRUE(app);

  // Each level goes to logs/<level>/<uid>, and the record's message holds the value as given,
  // Chinese text included.
  app->LogError("dev1", std::string("设备数据读取失败,timeout"));
  app->LogWarn("dev1", std::string("w"));
  app->LogInfo("dev1", std::string("i"));
  // An empty uid still gives a uid member and a trailing slash in the topic; a structured message
  // is nested with sorted keys, as the want table shows.
  app->LogDebug("", json::Any(boost::json::parse(R"({"b":2,"a":1})")));
  // Log takes a topic suffix instead of a uid, and its record has no uid member.
  app->Log("driver/state", std::string("up"));
  app->LogDebug("dev1", std::nan(""));  // no JSON form: dropped

  const auto got = sub.wait_for(5, 5s);
  ASSERT_EQ(got.size(), 5u);
  // The time is matched by pattern because it is the current wall-clock second written as date and
  // time.
  const std::string time = R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")";
  struct Want {
    const char* topic;
    std::string payload;  // a pattern
  };
  const Want want[] = {
      {"logs/error/dev1", R"(\{"message":"设备数据读取失败,timeout",)" + time + R"(,"uid":"dev1"\})"},
      {"logs/warn/dev1", R"(\{"message":"w",)" + time + R"(,"uid":"dev1"\})"},
      {"logs/info/dev1", R"(\{"message":"i",)" + time + R"(,"uid":"dev1"\})"},
      {"logs/debug/", R"(\{"message":\{"a":1,"b":2\},)" + time + R"(,"uid":""\})"},
      {"logs/driver/state", R"(\{"message":"up",)" + time + R"(\})"},
  };
  // Records are compared in write order, so all five must arrive in the order they were logged on
  // the one connection.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].topic, want[i].topic) << i;
    EXPECT_TRUE(std::regex_match(got[i].payload, std::regex(want[i].payload))) << got[i].payload;
  }
  // A short second wait for a sixth record shows the NaN debug record was dropped, not merely
  // late.
  EXPECT_EQ(sub.wait_for(6, 300ms).size(), 5u);
}

TEST(AppTest, PlatformLevelDecidesWhichRecordsArePublished) {
  using driver::PlatformLevel;
  Mosquitto broker;
  MqttSubscriber sub(broker, "logs/#");
  ASSERT_TRUE(sub.ready());
  struct Case {
    PlatformLevel level;
    const char* uid;
    // The kDebug row lists debug twice because both LogDebugText and LogDebug publish; kOff
    // publishes nothing, not even Log records.
    std::vector<std::string> published;  // kinds, in the order they are written below
  };
  const Case cases[] = {
      {PlatformLevel::kDebug, "d", {"debug", "debug", "info", "warn", "error", "driver/d"}},
      {PlatformLevel::kInfo, "i", {"info", "warn", "error", "driver/i"}},
      {PlatformLevel::kWarn, "w", {"warn", "error", "driver/w"}},
      {PlatformLevel::kError, "e", {"error", "driver/e"}},
      {PlatformLevel::kOff, "o", {}},
  };
  // Sum of all rows' published counts, used as the number of records to wait for.
  std::size_t expected = 0;
  std::vector<std::unique_ptr<driver::app>> apps;  // alive until their records have arrived
  for (const Case& c : cases) {
    // Each case gets its own connection and app, and a uid of its own so its records can be told
    // apart by topic.
    auto m = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
    ASSERT_TRUE(m.ok()) << m.error();
    driver::app& app = *apps.emplace_back(std::make_unique<driver::app>(
        identity("", c.level), logger::NewLogger("error"), std::move(*m), nullptr, nullptr));
    const std::string uid = c.uid;
    int textsWritten = 0;
    // LogDebugText takes a writer callback; counting its calls shows whether the record body is
    // built at all at each level.
    app.LogDebugText(uid, [&](json::TextOut out) {
      ++textsWritten;
      out.literal("t");
    });
    app.LogDebug(uid, std::string("x"));
    app.LogInfo(uid, std::string("x"));
    app.LogWarn(uid, std::string("x"));
    app.LogError(uid, std::string("x"));
    app.Log("driver/" + uid, std::string("x"));
    // A debug record below the level is not even written.
    EXPECT_EQ(textsWritten, c.level == PlatformLevel::kDebug ? 1 : 0) << uid;
    expected += c.published.size();
  }
  const auto got = sub.wait_for(expected, 5s);
  // Waiting for one more record than expected, cut short at 300 ms, shows that nothing beyond the
  // table's counts was published.
  EXPECT_EQ(sub.wait_for(expected + 1, 300ms).size(), expected);
  std::map<std::string, std::vector<std::string>> kinds;  // by uid
  for (const auto& m : got) {
    // Topics have the form logs/<kind>/<uid>; splitting at the last slash turns logs/driver/d into
    // kind driver and uid d, which is mapped back to driver/d to match the table.
    const std::string rest = m.topic.substr(std::string("logs/").size());
    const std::size_t slash = rest.rfind('/');
    const std::string kind = rest.substr(0, slash), uid = rest.substr(slash + 1);
    kinds[uid].push_back(kind == "driver" ? "driver/" + uid : kind);
  }
  // Lists are compared in order, so each app's records must arrive in the order they were written.
  for (const Case& c : cases) EXPECT_EQ(kinds[c.uid], c.published) << c.uid;
}

TEST(AppTest, BrokerDownReturnsTheSendErrorPromptly) {
  Mosquitto broker;
  auto m = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(m.ok()) << m.error();
  // The reference is taken before the client is moved into the app so the test can still poll its
  // connection state; the move hands over the pointer, and the reference names the client the app
  // now holds.
  mqtt::Mqtt& conn = **m;
  auto app = std::make_unique<driver::app>(identity(), logger::NewLogger("info"), std::move(*m), nullptr, nullptr);
  broker.stop();
  // A QoS 0 publish counts as sent once written to the socket: until the client has seen the
  // broker's end of the connection, a write may still be taken by the socket.
  ASSERT_TRUE(testsupport::wait_until([&] { return !conn.IsConnected(); }, 5s));
  // The timer spans both calls: the failed write must be reported and the log to the dead broker
  // must return, together within 3 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app->WritePoints(point("dev1", 1)).ok());
  app->LogError("dev1", std::string("lost"));  // dropped, no throw
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(AppTest, RabbitSendMethodPublishesPointsOverAmqpAndLogsOverMqtt) {
  // The RabbitMQ instance is shared across tests, and the consumer subscribes with "data" and
  // "data.#" before the app publishes, so the point is not missed.
  auto& rmq = testsupport::RabbitMq::Shared();
  ASSERT_TRUE(rmq.ready()) << rmq.log();
  // The mutex guards deliveries, which the consumer callback fills while the test polls it.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> deliveries;
  auto consumer = rabbit::NewAmqp(rmq.host(), rmq.port(), "guest", "guest", "/");
  ASSERT_TRUE(consumer.ok()) << consumer.error();
  ASSERT_TRUE((*consumer)->Message("data", "data.#", "", [&](const std::string& key, const std::string& body) {
                           std::lock_guard<std::mutex> lock(mutex);
                           deliveries.emplace_back(key, body);
                         }).ok());

  Mosquitto broker;
  MqttSubscriber sub(broker, "#");
  ASSERT_TRUE(sub.ready());
  auto amqp = rabbit::NewAmqp(rmq.host(), rmq.port(), "guest", "guest", "/");
  ASSERT_TRUE(amqp.ok()) << amqp.error();
  // Send method "rabbit" sends points over AMQP, while the MQTT connection still carries logs.
  auto app = makeApp(broker, "info", std::move(*amqp), "rabbit");
  ASSERT_TRUE(app);

  ASSERT_TRUE(app->WritePoints(point("dev1", 2)).ok());
  app->LogInfo("dev1", std::string("x"));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !deliveries.empty();
      },
      10s));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The routing key uses dots where the MQTT topic uses slashes.
    EXPECT_EQ(deliveries[0].first, "data.default.dev1");
    EXPECT_EQ(deliveries[0].second, R"({"id":"dev1","fields":{"t":2},"time":1700000000000,"fieldTypes":null})");
  }
  const auto got = sub.wait_for(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "logs/info/dev1");  // no point went over MQTT
}

// NewApp from the process-wide settings: checks, connections, and what is fatal.
class NewAppTest : public testing::Test {
 protected:
  // Writes the YAML text to etc/config.yaml in a temp directory and loads settings from that
  // directory, resolving keys such as DRIVER.ID through the given map instead of the real
  // environment. A load failure stops the test before SetGlobalSettings, so NewApp never sees
  // half-loaded settings.
  void load(std::map<std::string, std::string> env, const std::string& file) {
    std::filesystem::create_directories(dir_.file("etc"));
    std::ofstream(dir_.file("etc/config.yaml")) << file;
    auto lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto s = driver::Settings::Load({}, dir_.file("etc"), lookup);
    ASSERT_TRUE(std::holds_alternative<driver::Settings>(s));
    driver::SetGlobalSettings(std::get<driver::Settings>(std::move(s)));
  }
  // Config text pointing MQTT at a local port, with a password that later tests check never
  // appears in output.
  std::string mqttAt(int port) {
    return "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  password: s3cret-pw\n";
  }

  testsupport::TempDir dir_;
};

TEST_F(NewAppTest, MissingIdentityOpensNothing) {
  // A broker-less port: any connection attempt would end the process.
  load({{"DRIVER.ID", "d1"}}, mqttAt(testsupport::free_port()));
  auto app = driver::NewApp();
  ASSERT_FALSE(app.ok());
  // An id without a name is rejected before any connection is tried.
  EXPECT_EQ(app.error(), "驱动id或name不能为空");
}

// A broker list with a bad entry stops the start before anything is dialled, naming the entry;
// a good list connects to its first node that answers.
TEST_F(NewAppTest, BrokerListsAreCheckedBeforeAnyConnection) {
  // Each entry pairs extra settings with the exact error expected: an out-of-range port in the
  // MQTT list, and an empty second entry in the rabbit list given together with send method
  // rabbit.
  const std::pair<std::map<std::string, std::string>, const char*> bad[] = {
      {{{"MQTT.HOST", "127.0.0.1,broker:70000"}}, "配置项 mqtt.host 的条目 \"broker:70000\" 无效,端口应为 1-65535 的整数"},
      {{{"DRIVER.SENDMETHOD", "rabbit"}, {"RABBIT.HOST", "a,,b"}}, "配置项 rabbit.host 的第2个条目为空"},
  };
  // Both cases point MQTT at a free port with no broker, so the run reaches no dial only if
  // validation stops it first.
  for (const auto& [env, error] : bad) {
    auto all = env;
    all.insert({{"DRIVER.ID", "d1"}, {"DRIVER.NAME", "n1"}});
    load(all, mqttAt(testsupport::free_port()));
    auto app = driver::NewApp();
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error(), error);
  }

  Mosquitto broker;
  load({{"DRIVER.ID", "d1"}, {"DRIVER.NAME", "n1"},
        {"MQTT.HOST", "127.0.0.1:" + std::to_string(testsupport::free_port()) + ", 127.0.0.1"}},
       mqttAt(broker.port()));
  // Stderr is captured and discarded while NewApp connects.
  testing::internal::CaptureStderr();
  auto app = driver::NewApp();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app.ok()) << app.error();
}

TEST_F(NewAppTest, ConnectsAndBuildsTheIdentity) {
  Mosquitto broker;
  load({{"DRIVER.ID", "d1"}, {"DRIVER.NAME", "n1"}, {"DRIVER.SENDMETHOD", "RABBIT"}, {"CREDENTIALS.SK", "sk-secret"}},
       mqttAt(broker.port()) + "rabbit:\n  port: " + std::to_string(testsupport::free_port()) + "\n");
  testing::internal::CaptureStderr();
  auto app = driver::NewApp();  // RABBIT is not "rabbit": no AMQP connection is tried
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app.ok()) << app.error();
  // Startup lines go to stderr; with no project id configured the identity reports "default", and
  // neither configured secret may appear.
  EXPECT_NE(err.find("[info] 项目ID: default"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << err;
  EXPECT_EQ(err.find("sk-secret"), std::string::npos) << err;
  EXPECT_EQ((*app)->identity().driverId, "d1");
  // 36 characters is the length of a hyphenated UUID string.
  EXPECT_EQ((*app)->identity().serviceId.size(), 36u);
  EXPECT_EQ((*app)->GetLogger()->level(), spdlog::level::info);
}

TEST_F(NewAppTest, PlatformLevelIsReadAndAnUnknownWordLogged) {
  Mosquitto broker;
  // "Info" shows the word is read without regard to case; "loud" is unknown, falls back to kDebug
  // and is reported at error level on stdout.
  for (const auto& [word, want] : {std::pair{"Info", driver::PlatformLevel::kInfo},
                                   std::pair{"loud", driver::PlatformLevel::kDebug}}) {
    load({{"DRIVER.ID", "d1"}, {"DRIVER.NAME", "n1"}, {"LOG.PLATFORMLEVEL", word}}, mqttAt(broker.port()));
    testing::internal::CaptureStdout();
    auto app = driver::NewApp();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ((*app)->identity().platformLevel, want) << word;
    const bool logged = out.find("[error] 配置项 log.platformLevel 的值 \"loud\" 无效") != std::string::npos;
    EXPECT_EQ(logged, want == driver::PlatformLevel::kDebug) << out;
  }
}

TEST_F(NewAppTest, ConnectionFailuresAreFatal) {
  // Forked at the statement: the child must not start brokers of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  load({{"DRIVER.ID", "d1"}, {"DRIVER.NAME", "n1"}}, mqttAt(testsupport::free_port()));
  // With no broker at the MQTT port, NewApp exits with code 1 after a critical line; the brackets
  // are escaped because the matcher is a regular expression.
  EXPECT_EXIT((void)driver::NewApp(), testing::ExitedWithCode(1), "\\[critical\\] 连接mqtt错误, 消息队列连接错误,");

  Mosquitto broker;
  load({{"DRIVER.ID", "d1"}, {"DRIVER.NAME", "n1"}, {"DRIVER.SENDMETHOD", "rabbit"}, {"CREDENTIALS.SK", "sk-secret"}},
       mqttAt(broker.port()) + "rabbit:\n  host: 127.0.0.1\n  port: " + std::to_string(testsupport::free_port()) +
           "\n");
  // MQTT now connects, but send method rabbit dials a free AMQP port, which is fatal in the same
  // way.
  EXPECT_EXIT((void)driver::NewApp(), testing::ExitedWithCode(1), "\\[critical\\] 连接rabbit错误, 创建Amqp连接错误,");
}

TEST_F(NewAppTest, WrongMqttPasswordIsFatalWithoutShowingIt) {
  // Forked at the statement: the child must not start brokers of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The broker requires user "driver" with a password different from the one in mqttAt, so
  // authentication fails.
  Mosquitto broker({"driver", "right-pw"});
  load({{"DRIVER.ID", "d1"}, {"DRIVER.NAME", "n1"}, {"MQTT.USERNAME", "driver"}}, mqttAt(broker.port()));
  EXPECT_EXIT((void)driver::NewApp(), testing::ExitedWithCode(1), "连接mqtt错误, 消息队列连接错误,");
  // The fatal line carries the connection's error text: it must not show the password.
  const auto& s = driver::GlobalSettings();
  // The death test matches only a prefix of stderr, so the same connection is repeated in-process
  // from the global settings to inspect the whole error text.
  auto direct = mqtt::NewMqtt(s.GetString("mqtt.host"), s.GetInt("mqtt.port"), s.GetString("mqtt.username"),
                              s.GetString("mqtt.password"));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().find("s3cret-pw"), std::string::npos) << direct.error();
}

}  // namespace
