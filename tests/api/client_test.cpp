// The REST client against an in-process gateway on loopback.

#include "api/client.h"
#include "api/http_client.h"
#include "json/reader.h"
#include "logger/logger.h"
#include "platform-stub/gateway.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>

namespace {

using stub::HttpAnswer;
using stub::HttpExchange;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A gateway with scripted answers for everything but the token endpoint.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    client_ = api::NewClient("http", "127.0.0.1", gateway_.Port(), "AK1", "S3cr&t");
  }

  // Every request but the token endpoint gets `answer`.
  void answerWith(HttpAnswer answer) {
    gateway_.SetHandler([answer](const HttpExchange& x) -> std::optional<HttpAnswer> {
      if (x.target.rfind("/core/auth/token", 0) == 0) return std::nullopt;
      return answer;
    });
  }

  // The requests after the token fetches.
  std::vector<HttpExchange> resourceRequests() const {
    std::vector<HttpExchange> out;
    for (auto& x : gateway_.Requests()) {
      if (x.target.rfind("/core/auth/token", 0) != 0) out.push_back(x);
    }
    return out;
  }

  int tokenFetches() const {
    return static_cast<int>(gateway_.Requests().size() - resourceRequests().size());
  }

  // Tokens live 720 s.
  static stub::Gateway::Options options() {
    stub::Gateway::Options o;
    o.expires = 7200000000000;
    return o;
  }
  stub::Gateway gateway_{options()};
  std::unique_ptr<api::Client> client_;
};

// Captures what the process-wide logger writes while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    logger::Process().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger::Process().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() {
    logger::Process().flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(NewClient, JoinsHostAndPortBracketingIpv6Literals) {
  EXPECT_EQ(api::NewClient("http", "::1", 8080, "", "")->Host(), "[::1]:8080");
  EXPECT_EQ(api::NewClient("http", "gateway.local", 80, "", "")->Host(), "gateway.local:80");
}

TEST_F(ClientTest, FirstRequestFetchesTokenThenSendsItVerbatim) {
  answerWith({200, "application/json", "{}"});
  boost::json::value result;
  ASSERT_TRUE(client_->FindNodeById("n1", &result));

  auto all = gateway_.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].target, "/core/auth/token?appkey=AK1&appsecret=S3cr%26t");
  EXPECT_EQ(all[0].headers.count("authorization"), 0u);
  EXPECT_EQ(all[1].target, "/core/node/n1");
  EXPECT_EQ(all[1].headers["authorization"], "stub-token");  // no scheme word in front
  EXPECT_EQ(all[1].headers["content-type"], "application/json");
  EXPECT_EQ(all[1].headers["accept"], "application/json");
}

TEST_F(ClientTest, TokenLifeIsExpiresOverTenToTheTenthLessFiveSeconds) {
  // 7,200,000,000,000 → 720 s: no fetch before the next request.
  answerWith({200, "application/json", "{}"});
  const auto before = unix_now();
  ASSERT_TRUE(client_->FindUserById("u", nullptr));
  auto* http = dynamic_cast<api::HttpClient*>(client_.get());
  ASSERT_NE(http, nullptr);
  EXPECT_GE(http->Expires(), before + 720);
  EXPECT_LE(http->Expires(), unix_now() + 720);
  ASSERT_TRUE(client_->FindUserById("u", nullptr));
  EXPECT_EQ(tokenFetches(), 1);
}

TEST_F(ClientTest, TokenWithoutExpiresIsDueAgainAtOnce) {
  gateway_.SetHandler([](const HttpExchange& x) -> std::optional<HttpAnswer> {
    if (x.target.rfind("/core/auth/token", 0) == 0) return HttpAnswer{200, "application/json", R"({"token":"t0"})"};
    return HttpAnswer{200, "application/json", "{}"};
  });
  ASSERT_TRUE(client_->FindUserById("u", nullptr));
  ASSERT_TRUE(client_->FindUserById("u", nullptr));
  EXPECT_EQ(tokenFetches(), 2);
  EXPECT_EQ(resourceRequests()[1].headers["authorization"], "t0");
}

TEST_F(ClientTest, StatusHandling) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"200 with JSON", {200, "application/json", R"({"a":1})"}, true, ""},
      {"204 no body", {204, "", ""}, true, ""},
      {"206 with valid JSON", {206, "application/json", R"({"a":1})"}, false, R"({"a":1})"},
      {"404 body trimmed", {404, "text/plain", "not found\n"}, false, "not found"},
      {"500 empty body", {500, "text/plain", ""}, false, ""},
      {"200 with broken JSON", {200, "application/json", "{"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.answer);
    boost::json::value result = "untouched";
    utils::Status s = client_->FindTableById("7", &result);
    ASSERT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error());
    if (!c.ok && std::string(c.name) != "200 with broken JSON") {
      EXPECT_EQ(s.error(), c.error);
    }
    if (c.answer.status == 204) {
      EXPECT_EQ(result, boost::json::value("untouched"));
    }
    if (c.answer.status == 200 && c.ok) {
      EXPECT_EQ(result, boost::json::parse(c.answer.body));
    }
  }
}

TEST_F(ClientTest, RepliesNestedUpToTheProjectsDepthLimitDecode) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  answerWith({200, "application/json", nested(json::kMaxDepth)});
  boost::json::value result;
  utils::Status s = client_->FindTableById("7", &result);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(result, boost::json::parse(nested(json::kMaxDepth), {}, {.max_depth = json::kMaxDepth}));

  answerWith({200, "application/json", nested(json::kMaxDepth + 1)});
  s = client_->FindTableById("7", &result);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "json: too deep");
}

TEST_F(ClientTest, OnlyPostSendsRequestTypeAndBodiesGoOutAsGiven) {
  answerWith({200, "application/json", "{}"});
  const json::Any object = boost::json::value{{"b", 2}, {"a", 1}};
  ASSERT_TRUE(client_->FindEventById("e", nullptr));
  ASSERT_TRUE(client_->SaveEvent(object, nullptr));
  ASSERT_TRUE(client_->DelEventById("e", nullptr));
  ASSERT_TRUE(client_->ReplaceEventById("e", std::string("raw text"), nullptr));
  ASSERT_TRUE(client_->UpdateEventById("e", object, nullptr));

  auto reqs = resourceRequests();
  ASSERT_EQ(reqs.size(), 5u);
  const char* methods[] = {"GET", "POST", "DELETE", "PUT", "PATCH"};
  const char* targets[] = {"/event/event/e", "/event/event", "/event/event/e", "/event/event/e", "/event/event/e"};
  const char* bodies[] = {"", R"({"a":1,"b":2})", "", "raw text", R"({"a":1,"b":2})"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(reqs[i].method, methods[i]);
    EXPECT_EQ(reqs[i].target, targets[i]);
    EXPECT_EQ(reqs[i].body, bodies[i]);
    EXPECT_EQ(reqs[i].headers.count("request-type"), i == 1 ? 1u : 0u);
  }
  EXPECT_EQ(reqs[1].headers["request-type"], "service");
}

TEST_F(ClientTest, AddressesOfResourceOperations) {
  answerWith({200, "application/json", "[]"});
  const json::Any empty = boost::json::value(boost::json::object{});
  struct Case {
    const char* name;
    std::function<utils::Status()> call;
    const char* method;
    const char* target;
  };
  const Case cases[] = {
      {"FindWarnQuery", [&] { return client_->FindWarnQuery(false, empty, nullptr); }, "GET",
       "/warning/warning?archive=false&query=%7B%7D"},
      {"DelWarnById", [&] { return client_->DelWarnById("w1", true, nullptr); }, "DELETE",
       "/warning/warning/w1?archive=true"},
      {"SaveManyExt", [&] { return client_->SaveManyExt("t1", empty, nullptr); }, "POST", "/core/ext/t1/many"},
      {"FindExtById", [&] { return client_->FindExtById("t1", "42", nullptr); }, "GET", "/core/ext/t1/42"},
      {"FindExtQuery with a space", [&] { return client_->FindExtQuery("t1", std::string("a b"), nullptr); }, "GET",
       "/core/ext/t1?query=%22a+b%22"},
      {"id escaped, slash kept", [&] { return client_->FindNodeById("a b/c", nullptr); }, "GET", "/core/node/a%20b/c"},
      {"FindHandlerQuery", [&] { return client_->FindHandlerQuery(empty, nullptr); }, "GET",
       "/event/eventHandler?query=%7B%7D"},
      {"ChangeCommand", [&] { return client_->ChangeCommand("d1", empty, nullptr); }, "POST",
       "/driver/driver/d1/command"},
      {"UpdateSettingById", [&] { return client_->UpdateSettingById("s", empty, nullptr); }, "PATCH",
       "/core/setting/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = resourceRequests().size();
    utils::Status s = c.call();
    ASSERT_TRUE(s) << s.error();
    auto reqs = resourceRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().target, c.target);
  }
}

TEST_F(ClientTest, QueryThatCannotBeEncodedSendsNothing) {
  utils::Status s = client_->FindModelQuery(json::Any(std::nan("")), nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "json: unsupported value: NaN");
  EXPECT_TRUE(gateway_.Requests().empty());
}

TEST_F(ClientTest, LatestValuesDecodeOrFailWithTheBody) {
  answerWith({200, "application/json", R"([{"tagId":"t","UID":"d","time":5,"value":[1.5,"x"]}])"});
  auto list = client_->GetLatest(boost::json::value{{"uid", "d"}});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].TagId, "t");
  EXPECT_EQ((*list)[0].Uid, "d");
  EXPECT_EQ((*list)[0].Time, 5);
  EXPECT_EQ((*list)[0].Value, boost::json::parse(R"([1.5,"x"])"));

  answerWith({500, "text/plain", "  db down \n"});
  auto failed = client_->GetLatest(boost::json::value{{"uid", "d"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "db down");
}

TEST_F(ClientTest, DriverConfigNeitherFetchesNorSendsTheToken) {
  answerWith({200, "application/json", "{}"});
  ASSERT_TRUE(client_->FindNodeById("n", nullptr));  // the client now holds a token
  gateway_.SetHandler(nullptr);
  gateway_.SetConfig("[ ]");
  auto config = client_->DriverConfig("drv", "svc-1");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, "[ ]");
  auto reqs = gateway_.Requests();
  EXPECT_EQ(reqs.back().target, "/driver/driver/drv/svc-1/config");
  EXPECT_EQ(reqs.back().headers.count("authorization"), 0u);
  EXPECT_EQ(tokenFetches(), 1);
}

TEST_F(ClientTest, DriverConfigErrorsCarryStatusAndTrimmedBody) {
  const std::pair<HttpAnswer, std::string> cases[] = {
      {{204, "", ""}, "请求状态:204,响应:"},
      {{201, "application/json", "[]"}, "请求状态:201,响应:[]"},
      {{503, "text/plain", " busy\r\n"}, "请求状态:503,响应:busy"},
  };
  for (const auto& [answer, text] : cases) {
    answerWith(answer);
    auto config = client_->DriverConfig("drv", "svc");
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), text);
  }
}

TEST_F(ClientTest, RefusedTokenIsLoggedAndTheRequestStillGoesOut) {
  gateway_.SetHandler([](const HttpExchange& x) -> std::optional<HttpAnswer> {
    if (x.target.rfind("/core/auth/token", 0) == 0) return HttpAnswer{401, "text/plain", "bad key\n"};
    return HttpAnswer{401, "text/plain", "no token"};
  });
  LogCapture log;
  utils::Status s = client_->FindNodeById("n", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no token");
  EXPECT_EQ(resourceRequests().at(0).headers["authorization"], "");  // sent, empty
  EXPECT_NE(log.text().find("token查询错误,状态:401,信息:bad key"), std::string::npos) << log.text();
}

TEST(ClientTransport, UnreachableTokenEndpointLogsWithoutTheSecret) {
  stub::Gateway gone{stub::Gateway::Options{}};
  ASSERT_TRUE(gone.Start());
  const auto port = gone.Port();
  gone.Stop();  // nothing listens there any more

  auto client = api::NewClient("http", "127.0.0.1", port, "AK1", "TopSecretValue");
  LogCapture log;
  utils::Status s = client->FindNodeById("n", nullptr);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("127.0.0.1"), std::string::npos) << s.error();
  const std::string text = log.text();
  EXPECT_NE(text.find("token查询错误:"), std::string::npos) << text;
  EXPECT_EQ(text.find("TopSecretValue"), std::string::npos) << text;
  EXPECT_NE(text.find("appsecret=***"), std::string::npos) << text;
}

}  // namespace
