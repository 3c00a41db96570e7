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

TEST_F(ClientTest, QueryRepliesDecodeIntoSeriesFromGetAndPost) {
  answerWith({200, "application/json",
              R"({"results":[{"series":[{"name":"cpu","columns":["time","v"],"values":[[1,2.5],null,[2,"x",true]]},)"
              R"({"name":"empty","columns":[],"values":null}]},{"series":[]}]})"});
  const json::Any query = boost::json::value{{"uid", "d"}};
  const std::pair<const char*, std::function<utils::Result<api::QueryData>()>> calls[] = {
      {"GetQuery", [&] { return client_->GetQuery(query); }},
      {"PostQuery", [&] { return client_->PostQuery(query); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto q = call();
    ASSERT_TRUE(q) << q.error();
    ASSERT_EQ(q->Results.size(), 2u);
    ASSERT_EQ(q->Results[0].Series.size(), 2u);
    const api::Series& cpu = q->Results[0].Series[0];
    EXPECT_EQ(cpu.Name, "cpu");
    EXPECT_EQ(cpu.Columns, (std::vector<std::string>{"time", "v"}));
    ASSERT_EQ(cpu.Values.size(), 3u);
    EXPECT_EQ(cpu.Values[0], (std::vector<boost::json::value>{1, 2.5}));
    EXPECT_TRUE(cpu.Values[1].empty());  // a null row
    EXPECT_EQ(cpu.Values[2], (std::vector<boost::json::value>{2, "x", true}));
    EXPECT_TRUE(q->Results[0].Series[1].Values.empty());
    EXPECT_TRUE(q->Results[1].Series.empty());
  }
  // The query rides in the address for GET, in the body for POST.
  auto reqs = resourceRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/core/data/query?query=%7B%22uid%22%3A%22d%22%7D");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/core/data/query");
  EXPECT_EQ(reqs[1].body, R"({"uid":"d"})");
}

TEST_F(ClientTest, RepliesOfTheWrongShapeAreErrorsWithoutAValue) {
  const json::Any query = boost::json::value{{"uid", "d"}};
  const struct {
    const char* name;
    const char* body;
    std::function<bool()> fails;
  } cases[] = {
      {"PostLatest, object for a list", R"({"tagId":"t"})", [&] { return !client_->PostLatest(query); }},
      {"PostLatest, text time", R"([{"tagId":"t","time":"soon"}])", [&] { return !client_->PostLatest(query); }},
      {"GetQuery, results not a list", R"({"results":{}})", [&] { return !client_->GetQuery(query); }},
      {"PostQuery, row not a list", R"({"results":[{"series":[{"values":[5]}]}]})",
       [&] { return !client_->PostQuery(query); }},
  };
  for (const auto& c : cases) {
    answerWith({200, "application/json", c.body});
    EXPECT_TRUE(c.fails()) << c.name;
  }
}

TEST_F(ClientTest, PostLatestSendsTheQueryAsBodyAndDecodesTheList) {
  answerWith({200, "application/json", R"([{"tagId":"a","uid":"d","time":1,"value":3},{"tagId":"b","value":null}])"});
  auto list = client_->PostLatest(boost::json::value{{"uid", "d"}, {"tagIds", boost::json::array{"a", "b"}}});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].TagId, "a");
  EXPECT_EQ((*list)[0].Value, boost::json::value(3));
  EXPECT_EQ((*list)[1].TagId, "b");
  EXPECT_EQ((*list)[1].Uid, "");
  EXPECT_TRUE((*list)[1].Value.is_null());
  auto reqs = resourceRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/core/data/latest");
  EXPECT_EQ(reqs[0].body, R"({"tagIds":["a","b"],"uid":"d"})");
}

// Every operation of the warning family carries its archive flag in the address.
TEST_F(ClientTest, WarningFamilyCarriesTheArchiveFlag) {
  answerWith({200, "application/json", "{}"});
  const json::Any data = boost::json::value{{"level", 1}};
  const struct {
    std::function<utils::Status(bool)> call;
    const char* method;
    const char* target;  // without the flag
  } ops[] = {
      {[&](bool a) { return client_->FindWarnQuery(a, data, nullptr); }, "GET",
       "/warning/warning?archive=%s&query=%7B%22level%22%3A1%7D"},
      {[&](bool a) { return client_->FindWarnById("w1", a, nullptr); }, "GET", "/warning/warning/w1?archive=%s"},
      {[&](bool a) { return client_->SaveWarn(data, a, nullptr); }, "POST", "/warning/warning?archive=%s"},
      {[&](bool a) { return client_->DelWarnById("w1", a, nullptr); }, "DELETE", "/warning/warning/w1?archive=%s"},
      {[&](bool a) { return client_->UpdateWarnById("w1", a, data, nullptr); }, "PATCH",
       "/warning/warning/w1?archive=%s"},
      {[&](bool a) { return client_->ReplaceWarnById("w1", a, data, nullptr); }, "PUT",
       "/warning/warning/w1?archive=%s"},
  };
  for (bool archive : {true, false}) {
    for (const auto& op : ops) {
      std::string target = op.target;
      target.replace(target.find("%s"), 2, archive ? "true" : "false");
      SCOPED_TRACE(target);
      ASSERT_TRUE(op.call(archive));
      auto last = resourceRequests().back();
      EXPECT_EQ(last.method, op.method);
      EXPECT_EQ(last.target, target);
      if (last.method == "POST" || last.method == "PATCH" || last.method == "PUT") {
        EXPECT_EQ(last.body, R"({"level":1})");
      }
    }
  }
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
