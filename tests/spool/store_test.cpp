// The spool's store and forwarder on a real SQLite database in a temporary folder.

#include "spool/forwarder.h"
#include "spool/store.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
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

// A link standing for the broker: fails while `down`, refuses one payload while up, records what
// went out, and confirms what it took at once unless told to hold confirmations back.
class FakeLink final : public spool::Link {
 public:
  utils::Result<Ticket> Post(const std::string& target, std::string_view payload) override {
    ++calls;
    while (stalled) std::this_thread::sleep_for(1ms);
    if (down || broken) return utils::Err(utils::ErrorKind::kPort, "Disconnected");
    if (payload == refuse) return utils::Err("refused");
    std::lock_guard<std::mutex> lock(mutex_);
    ++seq_;
    if (payload == refuseLater_) {
      refused_.push_back(Refusal{Ticket{session_, seq_}, utils::Err(refuseLaterKind_, "refused later")});
    } else {
      got_.emplace_back(target, std::string(payload));
    }
    if (confirming) confirmed_ = seq_;
    return Ticket{session_, seq_};
  }
  void PostRecord(const std::string&, std::string_view) override {}
  void AskConfirm() override {}
  Ticket Confirmed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return Ticket{session_, confirmed_};
  }
  std::vector<Refusal> TakeRefused() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(refused_, {});
  }
  bool Up() override { return !down; }

  void SetRefuseLater(std::string payload, utils::ErrorKind kind = utils::ErrorKind::kOther) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseLater_ = std::move(payload);
    refuseLaterKind_ = kind;
  }

  // The connection goes: what was not confirmed never will be.
  void Lose() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++session_;
    down = true;
  }
  std::vector<std::string> got(const std::string& target = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [t, p] : got_) {
      if (target.empty() || t == target) out.push_back(p);
    }
    return out;
  }

  std::atomic<bool> down{false};
  std::atomic<bool> broken{false};  // said to be up, yet every write fails as the link's fault
  std::atomic<bool> confirming{true};
  std::atomic<int> calls{0};
  std::string refuse = "never refused";  // a payload refused while up
  std::atomic<bool> stalled{false};  // Post waits while set

 private:
  std::mutex mutex_;  // guards the rest
  std::vector<std::pair<std::string, std::string>> got_;
  std::uint64_t session_ = 1;
  std::uint64_t seq_ = 0;
  std::uint64_t confirmed_ = 0;
  std::vector<Refusal> refused_;
  // A payload taken, then answered with a refusal of this kind instead of a confirmation.
  std::string refuseLater_ = "never refused";
  utils::ErrorKind refuseLaterKind_ = utils::ErrorKind::kOther;
};

TEST(SpoolForwarder, KeepsWhatFailsAndReplaysItBeforeNewerPointsOfTheDevice) {
  testsupport::TempDir dir;
  auto store = open(dir.file("spool"));
  ASSERT_TRUE(store);
  FakeLink link;
  spool::Forwarder forwarder(store.get(), link, {.retry = 50ms, .batch = 3});
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a1", 1).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return link.got().size() == 1; }, 5s));
  link.down = true;
  // Handing over never fails or waits for the link: what cannot go is kept.
  for (int t = 2; t <= 9; ++t) ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a" + std::to_string(t), t).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 8; }, 5s));
  EXPECT_TRUE(testsupport::wait_until([&] { return forwarder.ReplayFailing(); }, 5s));
  link.down = false;
  // "b" has nothing held: it goes out at once, not behind "a".
  ASSERT_TRUE(forwarder.Send("b", "data/p/b", "b1", 8).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 0; }, 5s));
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a10", 10).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return link.got("data/p/a").size() == 10; }, 5s));
  EXPECT_EQ(link.got("data/p/a"),
            (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10"}));
  EXPECT_EQ(store->counters().Replayed(), 8u);
}

// Written is not delivered: points whose confirmation has not come go to the spool, ahead of the
// newer points of their device, when the link is lost; the spool gives a point up only once
// confirmed.
TEST(SpoolForwarder, UnconfirmedPointsAreKeptAheadOfNewerOnesAndRemovedOnlyOnceConfirmed) {
  testsupport::TempDir dir;
  auto store = open(dir.file("spool"));
  ASSERT_TRUE(store);
  FakeLink link;
  link.confirming = false;
  spool::Forwarder forwarder(store.get(), link, {.retry = 50ms});
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a1", 1).ok());
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a2", 2).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return forwarder.Unconfirmed() == 2; }, 5s));
  EXPECT_EQ(store->Points(), 0u);
  link.Lose();
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a3", 3).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 3; }, 5s));
  EXPECT_EQ(forwarder.Unconfirmed(), 0u);
  // Back, still confirming nothing: replayed, and kept all the same.
  link.down = false;
  ASSERT_TRUE(testsupport::wait_until([&] { return link.got().size() == 5; }, 5s));
  EXPECT_EQ(store->Points(), 3u);
  link.confirming = true;
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a4", 4).ok());  // its confirmation vouches for all before it
  ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 0; }, 5s));
  ASSERT_TRUE(testsupport::wait_until([&] { return link.got().size() == 6; }, 5s));
  EXPECT_EQ(link.got(), (std::vector<std::string>{"a1", "a2", "a1", "a2", "a3", "a4"}));
}

// Without a store, points taken by Send and then caught unconfirmed by a lost link are gone: Lost
// says so (report by exception reports in full again on it).
TEST(SpoolForwarder, WithoutAStoreUnconfirmedPointsOfALostLinkCountAsLost) {
  FakeLink link;
  link.confirming = false;
  spool::Forwarder forwarder(nullptr, link, {.retry = 50ms});
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a1", 1).ok());
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a2", 2).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return forwarder.Unconfirmed() == 2; }, 5s));
  EXPECT_EQ(forwarder.Lost(), 0u);
  link.Lose();
  ASSERT_TRUE(forwarder.Send("a", "data/p/a", "a3", 3).ok());
  EXPECT_TRUE(testsupport::wait_until([&] { return forwarder.Lost() == 3; }, 5s)) << forwarder.Lost();
}

TEST(SpoolForwarder, APointRefusedWhileTheLinkIsUpIsTakenOutAndTheRestFlows) {
  testsupport::TempDir dir;
  auto store = open(dir.file("spool"));
  ASSERT_TRUE(store);
  FakeLink link;
  link.refuse = "p1";
  link.broken = true;
  spool::Forwarder forwarder(store.get(), link, {.retry = 10ms, .batch = 500, .refuseAfter = 3});
  for (const char* p : {"a1", "p1", "a2", "p2"}) (void)forwarder.Send(p[0] == 'a' ? "a" : "p", "t", p, p[1] - '0');
  // Failures of the link never count as refusals, however many.
  ASSERT_TRUE(testsupport::wait_until([&] { return link.calls >= 20; }, 5s));
  EXPECT_EQ(store->Points(), 4u);
  link.broken = false;
  ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 0; }, 5s));
  EXPECT_EQ(link.got(), (std::vector<std::string>{"a1", "a2", "p2"}));
  EXPECT_EQ(store->counters().Refused(), 1u);
  EXPECT_EQ(store->counters().Dropped(), 0u);
}

// A refusal that comes after the write (a nack, a return) counts like one at the write: the point
// goes to the store and is tried again; refused every time, it is taken out alone, while the points
// written after it that the broker took are not sent twice. A message lost with another's refusal
// (kind kPort) never counts toward it.
TEST(SpoolForwarder, ARefusalAnsweredAfterTheWriteCountsForThatPointOnly) {
  for (const auto kind : {utils::ErrorKind::kOther, utils::ErrorKind::kPort}) {
    SCOPED_TRACE(kind == utils::ErrorKind::kOther ? "refused" : "lost with another's refusal");
    testsupport::TempDir dir;
    auto store = open(dir.file("spool"));
    ASSERT_TRUE(store);
    FakeLink link;
    link.SetRefuseLater("p1", kind);
    spool::Forwarder forwarder(store.get(), link, {.retry = 10ms, .batch = 500, .refuseAfter = 3});
    // All four are written before the first answer is read.
    forwarder.BeginBatch();
    for (const char* p : {"a1", "p1", "a2", "p2"}) (void)forwarder.Send(p[0] == 'a' ? "a" : "p", "t", p, p[1] - '0');
    forwarder.EndBatch();
    std::vector<std::string> expected{"a1", "a2", "p2"};
    if (kind == utils::ErrorKind::kOther) {
      // Refused as it was written, then three times from the store.
      ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 0 && link.calls >= 7; }, 5s));
      EXPECT_EQ(link.calls, 7);
      EXPECT_EQ(store->counters().Refused(), 1u);
    } else {
      ASSERT_TRUE(testsupport::wait_until([&] { return link.calls >= 20; }, 5s));
      EXPECT_EQ(store->counters().Refused(), 0u);
      EXPECT_EQ(store->Points(), 1u);
      link.SetRefuseLater("");
      ASSERT_TRUE(testsupport::wait_until([&] { return store->Points() == 0; }, 5s));
      expected.push_back("p1");
    }
    EXPECT_EQ(link.got(), expected);
    (void)forwarder.Send("p", "t", "p3", 3);
    expected.push_back("p3");
    ASSERT_TRUE(testsupport::wait_until([&] { return link.got().size() == expected.size(); }, 5s));
    EXPECT_EQ(link.got(), expected);
    EXPECT_EQ(store->counters().Dropped(), 0u);
  }
}

// An uplink that stalls (a write that blocks) until its outbox is full: what is handed over then
// goes to the store instead of being dropped, and arrives once the uplink moves again.
TEST(SpoolForwarder, AFullOutboxGoesToTheStore) {
  testsupport::TempDir dir;
  auto store = open(dir.file("spool"));
  ASSERT_TRUE(store);
  FakeLink link;
  link.stalled = true;
  spool::Forwarder forwarder(store.get(), link, {.retry = 10ms, .outbox = 4});
  ASSERT_TRUE(forwarder.Send("a", "t", "a0", 0).ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return link.calls == 1; }, 5s));
  std::vector<std::string> sent{"a0"};
  for (int i = 1; i < 20; ++i) {
    sent.push_back("a" + std::to_string(i));
    EXPECT_TRUE(forwarder.Send("a", "t", sent.back(), i).ok()) << i;
  }
  EXPECT_EQ(forwarder.Lost(), 0u);
  EXPECT_GT(store->Points(), 0u);
  link.stalled = false;
  ASSERT_TRUE(testsupport::wait_until([&] { return link.got().size() >= sent.size() && store->Points() == 0; }, 5s));
  EXPECT_EQ(link.got(), sent);
  EXPECT_EQ(store->counters().Dropped(), 0u);
}

}  // namespace
