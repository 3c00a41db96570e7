// The spool's store and forwarder on a real SQLite database in a temporary folder.

#include "spool/forwarder.h"
#include "spool/store.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using spool::Record;
using spool::Store;

std::unique_ptr<Store> open(const std::string& dir, std::uint64_t maxBytes = 1 << 20,
                            std::function<void(std::uint64_t)> onDropped = nullptr) {
  Store::Options o;
  o.dir = dir;
  o.maxBytes = maxBytes;
  o.onDropped = std::move(onDropped);
  auto s = Store::Open(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? std::move(*s) : nullptr;
}

Record point(const std::string& device, std::int64_t time) {
  return Record{device, "data/p/" + device, R"({"id":")" + device + R"(","time":)" + std::to_string(time) + "}", time};
}

std::vector<std::pair<std::string, std::int64_t>> contents(Store& store) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto all = store.Oldest(1000000);
  EXPECT_TRUE(all.ok()) << all.error();
  if (all.ok()) {
    for (const auto& r : *all) out.emplace_back(r.record.device, r.record.time);
  }
  return out;
}

TEST(SpoolStore, KeepsPointsInOrderAcrossReopenAndRemovesThroughASeq) {
  testsupport::TempDir dir;
  {
    auto store = open(dir.file("spool"));
    ASSERT_TRUE(store);
    for (int t = 1; t <= 5; ++t) store->Append(point(t % 2 ? "a" : "b", t));
    EXPECT_EQ(store->Points(), 5u);
  }  // closing writes what was in memory
  auto store = open(dir.file("spool"));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Points(), 5u);
  EXPECT_EQ(store->Bytes(), 5 * Store::SizeOf(point("a", 1)));
  auto oldest = store->Oldest(2);
  ASSERT_TRUE(oldest.ok()) << oldest.error();
  ASSERT_EQ(oldest->size(), 2u);
  EXPECT_EQ((*oldest)[0].record.payload, point("a", 1).payload);
  EXPECT_EQ((*oldest)[0].record.target, "data/p/a");
  ASSERT_TRUE(store->RemoveThrough((*oldest)[1].seq).ok());
  using P = std::pair<std::string, std::int64_t>;
  EXPECT_EQ(contents(*store), (std::vector<P>{{"a", 3}, {"b", 4}, {"a", 5}}));
  EXPECT_EQ(store->counters().HeldPoints(), 3u);
}

TEST(SpoolStore, AppendBehindOnlyForDevicesWithPointsHeld) {
  testsupport::TempDir dir;
  auto store = open(dir.file("spool"));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->AppendBehind("a", "t", "x", 1));
  store->Append(point("a", 1));
  EXPECT_TRUE(store->AppendBehind("a", "data/p/a", "later", 2));
  EXPECT_FALSE(store->AppendBehind("b", "data/p/b", "live", 3));
  auto all = store->Oldest(10);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  ASSERT_TRUE(store->RemoveThrough(all->back().seq).ok());
  EXPECT_FALSE(store->AppendBehind("a", "t", "x", 4));  // nothing held any more
  EXPECT_EQ(store->counters().Spooled(), 2u);
}

TEST(SpoolStore, FullDropsTheOldestCountsAndNoticesOnce) {
  testsupport::TempDir dir;
  const std::uint64_t size = Store::SizeOf(point("a", 1000));
  std::vector<std::uint64_t> notices;
  auto store = open(dir.file("spool"), size * 10, [&](std::uint64_t n) { notices.push_back(n); });
  ASSERT_TRUE(store);
  for (int t = 1000; t < 1025; ++t) {
    store->Append(point(t % 2 ? "a" : "b", t));
    if (t % 5 == 0) {
      ASSERT_TRUE(store->Flush().ok());
    }
  }
  const auto held = contents(*store);
  ASSERT_EQ(held.size(), 10u);
  EXPECT_EQ(held.front().second, 1015);  // the newest ten are kept
  EXPECT_EQ(held.back().second, 1024);
  EXPECT_EQ(store->counters().Dropped(), 15u);
  EXPECT_LE(store->Bytes(), size * 10);
  // Several drops within a minute: one notice, with the count at that moment.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_GT(notices[0], 0u);
  // Dropped devices' counts follow: "b" (even times) still has points, so its new ones queue behind.
  EXPECT_TRUE(store->AppendBehind("b", "data/p/b", "x", 2000));
}

// A publish function standing for the broker: fails while `down`, records what went out.
class Broker {
 public:
  utils::Status publish(const std::string& target, std::string_view payload) {
    ++calls;
    if (down) return utils::Err("Disconnected");
    if (payload == refuse) return utils::Err("refused");
    std::lock_guard<std::mutex> lock(mutex_);
    got_.emplace_back(target, std::string(payload));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  std::atomic<bool> down{false};
  std::atomic<int> calls{0};
  std::string refuse = "never refused";  // a payload the broker turns down while up

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> got_;
};

TEST(SpoolForwarder, KeepsWhatFailsAndReplaysItBeforeNewerPointsOfTheDevice) {
  testsupport::TempDir dir;
  auto store = open(dir.file("spool"));
  ASSERT_TRUE(store);
  Broker broker;
  spool::Forwarder forwarder(*store, [&](const std::string& t, std::string_view p) { return broker.publish(t, p); },
                             {50ms, 3});
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a1", 1).ok());
  broker.down = true;
  const utils::Status failed = forwarder.Send("a", "data/p/a", "a2", 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Disconnected");  // the caller still reports the failed send
  // Kept behind a2; reported failed (as the outage goes on) once the replay has failed too.
  for (int t = 3; t <= 7; ++t) {
    const utils::Status s = forwarder.Send("a", "data/p/a", "a" + std::to_string(t), t);
    if (!s.ok()) {
      EXPECT_EQ(s.error(), "Disconnected");
    }
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return !forwarder.Send("a", "data/p/a", "a8", 8).ok(); }, 5s));
  ASSERT_FALSE(forwarder.Send("a", "data/p/a", "a9", 9).ok());
  broker.down = false;
  // "b" has nothing held: it goes out at once, not behind "a".
  ASSERT_TRUE(forwarder.Send("b", "data/p/b", "b1", 8).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 0; }, 5s));
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a10", 10).ok());
  std::vector<std::string> a;
  for (const auto& [target, payload] : broker.got()) {
    if (target == "data/p/a") a.push_back(payload);
  }
  // In order, each once (a8 may have been sent several times by the wait above: all kept).
  ASSERT_GE(a.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 7),
            (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7"}));
  EXPECT_EQ(a[a.size() - 2], "a9");
  EXPECT_EQ(a.back(), "a10");
  EXPECT_EQ(store->counters().Replayed(), a.size() - 2);
}

TEST(SpoolForwarder, APointRefusedWhileTheLinkIsUpIsTakenOutAndTheRestFlows) {
  testsupport::TempDir dir;
  auto store = open(dir.file("spool"));
  ASSERT_TRUE(store);
  Broker broker;
  broker.refuse = "p1";
  broker.down = true;
  spool::Forwarder forwarder(
      *store, [&](const std::string& t, std::string_view p) { return broker.publish(t, p); }, {10ms, 500, 3},
      [&] { return !broker.down; });
  for (const char* p : {"a1", "p1", "a2", "p2"}) (void)forwarder.Send(p[0] == 'a' ? "a" : "p", "t", p, p[1] - '0');
  // Failures while the link is down never count as refusals, however many.
  ASSERT_TRUE(testsupport::wait_until([&] { return broker.calls >= 20; }, 5s));
  EXPECT_EQ(store->Points(), 4u);
  broker.down = false;
  ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 0; }, 5s));
  std::vector<std::string> got;
  for (const auto& [target, payload] : broker.got()) got.push_back(payload);
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "p2"}));
  EXPECT_EQ(store->counters().Refused(), 1u);
  EXPECT_EQ(store->counters().Dropped(), 0u);
}

}  // namespace
