#include "spool/forwarder.h"

#include "logger/logger.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace spool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the uplink looks at the window's confirmations while it holds points.
constexpr auto kBusyPace = 20ms;
// How often it looks at all while idle (the store's replay after a failure waits Timing::retry).
constexpr auto kIdlePace = 1000ms;
// The replay's flight limit never grows beyond this (the window's count of points bounds it first
// on any link wider than a few MB a second).
constexpr std::size_t kFlightMost = 64 * 1024 * 1024;

// A failure of the link (down, gone, or a write that ran out of time) rather than of the message.
bool LinkFault(const utils::Error& e) {
  return e.kind == utils::ErrorKind::kPort || e.kind == utils::ErrorKind::kTimeout;
}

}  // namespace

Forwarder::Forwarder(Store* store, Link& link, Timing timing)
    : store_(store), link_(link), timing_(timing), flight_(timing.flightFirst), uplink_([this] { run(); }) {}

Forwarder::~Forwarder() { Stop(); }

Forwarder::Batch& Forwarder::threadBatch() {
  thread_local Batch batch;
  return batch;
}

void Forwarder::BeginBatch() {
  Batch& b = threadBatch();
  if (b.depth++ == 0) b.owner = this;
}

void Forwarder::EndBatch() {
  Batch& b = threadBatch();
  if (--b.depth > 0) return;
  b.owner = nullptr;
  if (b.entries.empty()) return;
  (void)enqueue(b.entries);
  b.entries.clear();
}

utils::Status Forwarder::Send(std::string_view device, std::string target, std::string payload, std::int64_t time) {
  Entry e{std::string(device), std::move(target), std::move(payload), time};
  if (Batch& b = threadBatch(); b.depth > 0 && b.owner == this) {
    b.entries.push_back(std::move(e));
    return {};
  }
  return enqueue(std::move(e));
}

void Forwarder::SendRecord(std::string topic, std::string_view payload) {
  Entry e{std::string(), std::move(topic), std::string(payload), 0};
  if (Batch& b = threadBatch(); b.depth > 0 && b.owner == this) {
    b.entries.push_back(std::move(e));
    return;
  }
  (void)enqueue(std::move(e));
}

utils::Status Forwarder::enqueue(Entry&& e) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_.load(std::memory_order_relaxed) && outbox_.size() < timing_.outbox) {
      outbox_.push_back(std::move(e));
      wake = std::exchange(napping_, false);
      if (!wake) return {};
    }
  }
  if (wake) {
    wake_.notify_one();
    return {};
  }
  std::vector<Entry> one;  // stopped, or no room: as a batch of one
  one.push_back(std::move(e));
  return enqueue(one);
}

utils::Status Forwarder::enqueue(std::vector<Entry>& entries) {
  std::uint64_t dropped = 0;
  bool after = false;
  bool wake = false;
  std::vector<Entry> overflow;  // the outbox and what follows it, for the store, in order
  {
    std::lock_guard<std::mutex> lock(mutex_);
    after = stopped_.load(std::memory_order_relaxed);
    if (!after) {
      wake = std::exchange(napping_, false);
      for (Entry& e : entries) {
        if (overflow.empty() && outbox_.size() < timing_.outbox) {
          outbox_.push_back(std::move(e));
        } else if (store_ != nullptr) {
          // The uplink has stalled: the outbox goes to the store, and what comes after it behind.
          if (overflow.empty()) overflow.swap(outbox_);
          overflow.push_back(std::move(e));
        } else if (!e.device.empty()) {
          ++dropped;  // a record beyond the bound goes without a word: it is best effort
        }
      }
    }
  }
  if (after) {
    for (Entry& e : entries) {
      if (!e.device.empty()) keepStored(std::move(e));
    }
    return {};
  }
  if (wake) wake_.notify_one();
  if (!overflow.empty()) {
    std::uint64_t kept = 0;
    for (Entry& e : overflow) {
      if (e.device.empty()) continue;  // records are not kept
      keepStored(std::move(e));
      ++kept;
    }
    noteOverflow(kept);
  }
  if (dropped == 0) return {};
  noteLost(dropped, "上行队列已满");
  return utils::Err("上行队列已满,数据丢弃");
}

void Forwarder::noteOverflow(std::uint64_t n) {
  const std::uint64_t total = overflowed_.fetch_add(n) + n;
  // At most once a minute.
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = overflowNoticed_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(1min).count()) return;
  if (!overflowNoticed_.compare_exchange_strong(last, now)) return;
  logger::Process().warn("上行队列已满,数据转存缓存,累计{}条", total);
}

void Forwarder::keepStored(Entry&& e) {
  if (store_ == nullptr) {
    noteLost(1, "未启用缓存");
    return;
  }
  if (store_->AppendBehind(e.device, e.target, e.payload, e.time)) return;
  store_->Append(Record{std::move(e.device), std::move(e.target), std::move(e.payload), e.time});
}

void Forwarder::noteLost(std::uint64_t n, std::string_view why) {
  const std::uint64_t total = lost_.fetch_add(n) + n;
  if (store_ != nullptr) store_->counters().AddDropped(n);
  // At most once a minute.
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = lostNoticed_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(1min).count()) return;
  if (!lostNoticed_.compare_exchange_strong(last, now)) return;
  logger::Process().error("{},丢弃数据,累计{}条", why, total);
}

void Forwarder::noteFailure(const utils::Error& error) {
  // Once per outage: the link's own log says why it went.
  if (!failing_.exchange(true)) logger::Process().error("数据发送失败,暂存缓存待重发,{}", error.text);
}

void Forwarder::noteStoreFailure(std::string_view what, const std::string& why) {
  const Clock::time_point now = Clock::now();
  if (storeFailing_ && now - storeNoticed_ < 1min) return;
  storeFailing_ = true;
  storeNoticed_ = now;
  logger::Process().error("{}{}", what, why);
}

void Forwarder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (uplink_.joinable()) uplink_.join();
  // The uplink has ended: its state is this thread's now.
  std::vector<Entry> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(outbox_);
    stopped_ = true;
  }
  for (Entry& e : taken) pending_.push_back(std::move(e));
  // What the broker confirms within the grace stays delivered; the rest is kept.
  const Clock::time_point until = Clock::now() + timing_.stopGrace;
  link_.AskConfirm();
  while (!window_.empty() && link_.Up() && Clock::now() < until) {
    if (!settle()) break;
    std::this_thread::sleep_for(5ms);  // the confirmations' pace; bounded by the grace
  }
  (void)settle();
  spill();
  for (Entry& e : pending_) {
    if (!e.device.empty()) keepStored(std::move(e));
  }
  pending_.clear();
  unconfirmed_ = 0;
}

std::chrono::milliseconds Forwarder::pace() const {
  if (!window_.empty() || !pending_.empty()) return kBusyPace;
  if (store_ == nullptr || store_->Points() == 0) return kIdlePace;
  // Stored points wait for the next replay.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextReplay_ - Clock::now());
  return std::clamp<std::chrono::milliseconds>(left, 1ms, kIdlePace);
}

void Forwarder::run() {
  std::vector<Entry> taken;
  bool more = false;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!more && outbox_.empty()) {
        // Busy, the uplink looks again within kBusyPace anyway: what is handed over meanwhile waits
        // for that turn and leaves in one burst, without a wake-up per point.
        const std::chrono::milliseconds nap = pace();
        napping_ = nap > kBusyPace;
        wake_.wait_for(lock, nap, [&] { return stopping_ || !outbox_.empty(); });
        napping_ = false;
      }
      if (stopping_) return;
      taken.swap(outbox_);
    }
    for (Entry& e : taken) pending_.push_back(std::move(e));
    taken.clear();
    more = step();
  }
}

bool Forwarder::step() {
  (void)settle();
  bool more = false;
  link_.BeginBurst();
  while (!pending_.empty() && (window_.size() < timing_.window || pending_.front().device.empty())) {
    Entry e = std::move(pending_.front());
    pending_.pop_front();
    deliver(std::move(e));
  }
  if (pending_.size() > timing_.outbox) {
    // The window does not move and the outbox's worth waits behind it: keep it all.
    spill();
    while (!pending_.empty()) {
      keep(std::move(pending_.front()));
      pending_.pop_front();
    }
  }
  if (pending_.empty()) more = replay();
  link_.EndBurst();
  askConfirm();
  unconfirmed_.store(window_.size(), std::memory_order_relaxed);
  return more;
}

void Forwarder::askConfirm() {
  if (window_.empty()) return;
  const Clock::time_point now = Clock::now();
  if (now - lastAsk_ < timing_.confirmEvery) return;
  lastAsk_ = now;
  link_.AskConfirm();
}

bool Forwarder::settle() {
  if (window_.empty()) return true;
  const Link::Ticket confirmed = link_.Confirmed();
  for (Link::Refusal& r : link_.TakeRefused()) {
    refused_.emplace(std::make_pair(r.ticket.session, r.ticket.seq), std::move(r.error));
  }
  std::int64_t through = -1;
  std::uint64_t replayed = 0;
  std::uint64_t delivered = 0;  // live points
  bool progressed = false;
  std::optional<utils::Error> kept;  // a refused point that stays for another try, and why
  std::size_t confirmedBytes = 0;
  Clock::time_point newest{};
  while (!window_.empty()) {
    Held& h = window_.front();
    auto refusal = refused_.empty() ? refused_.end() : refused_.find({h.ticket.session, h.ticket.seq});
    if (refusal != refused_.end()) {
      utils::Error error = std::move(refusal->second);
      refused_.erase(refusal);
      // A stored point the broker refuses, with the link carrying on around it: one refusal more.
      if (!LinkFault(error) && h.storeSeq >= 0 && refuses(h.storeSeq, true)) {
        logger::Process().error("缓存数据连续{}次发送失败,移出缓存:资产 [{}] 时间 {},{},数据 {}", stuckFailures_,
                                h.entry.device, h.entry.time, error.text, h.entry.payload);
        store_->counters().AddRefused(1);
        stuckSeq_ = -1;
        stuckFailures_ = 0;
        through = h.storeSeq;
        windowBytes_ -= h.bytes;
        window_.pop_front();
        continue;
      }
      kept = std::move(error);
      break;
    }
    if (h.ticket.session != confirmed.session || h.ticket.seq > confirmed.seq) break;
    if (h.storeSeq >= 0) {
      through = h.storeSeq;
      if (h.ticket.seq > 0) ++replayed;  // seq 0: a refused point taken out in its turn
    } else {
      ++delivered;
    }
    confirmedBytes += h.bytes;
    newest = h.written;
    windowBytes_ -= h.bytes;
    window_.pop_front();
    progressed = true;
  }
  delivered_.fetch_add(delivered + replayed, std::memory_order_relaxed);
  if (confirmedBytes > 0) adapt(confirmedBytes, newest);
  if (through >= 0) {
    store_->counters().AddReplayed(replayed);
    if (auto s = store_->RemoveThrough(through); !s) {
      noteStoreFailure("写入缓存错误,", s.error());
    } else {
      storeFailing_ = false;
    }
  }
  if (progressed) failing_.store(false);
  if (kept) {
    // The refused point and every one written after it that the broker has not taken go to the
    // store, in order, and the replay tries again after a pause, from the oldest.
    noteFailure(*kept);
    std::deque<Held> rest;
    for (Held& h : window_) {
      const bool taken = !rest.empty() && h.storeSeq < 0 && h.ticket.session == confirmed.session &&
                         h.ticket.seq <= confirmed.seq && !refused_.contains({h.ticket.session, h.ticket.seq});
      if (!taken) rest.push_back(std::move(h));
    }
    delivered_.fetch_add(window_.size() - rest.size(), std::memory_order_relaxed);
    window_.swap(rest);
    spill();
    nextReplay_ = Clock::now() + timing_.retry;
    return true;
  }
  if (!window_.empty() && window_.front().ticket.session != confirmed.session) {
    // The link these went on is gone: no confirmation will come for them.
    noteFailure(utils::Err(utils::ErrorKind::kPort, "connection lost"));
    spill();
    return false;
  }
  if (window_.empty()) refused_.clear();
  return true;
}

void Forwarder::spill() {
  for (Held& h : window_) {
    if (h.storeSeq < 0) keepStored(std::move(h.entry));
  }
  window_.clear();
  refused_.clear();
  windowBytes_ = 0;
  flight_ = timing_.flightFirst;  // the next link's confirmations set it anew
  unconfirmed_.store(0, std::memory_order_relaxed);  // before the points it held show in the store
  replayedThrough_ = -1;  // what was replayed and not confirmed is still stored: from the oldest again
  caughtUp_ = false;
}

void Forwarder::keep(Entry&& e) {
  if (e.device.empty()) return;  // a log record is not kept
  (void)settle();
  spill();
  keepStored(std::move(e));
}

void Forwarder::deliver(Entry&& e) {
  if (e.device.empty()) {
    if (link_.Up()) link_.PostRecord(e.target, e.payload);
    return;
  }
  if (store_ != nullptr && !caughtUp_ && store_->AppendBehind(e.device, e.target, e.payload, e.time)) return;
  if (!link_.Up()) {
    noteFailure(utils::Err(utils::ErrorKind::kPort, "connection lost"));
    keep(std::move(e));
    return;
  }
  auto ticket = link_.Post(e.target, e.payload);
  if (!ticket) {
    noteFailure(ticket.failure());
    keep(std::move(e));
    return;
  }
  const std::size_t bytes = e.target.size() + e.payload.size();
  hold(Held{*ticket, -1, std::move(e), bytes, Clock::now()});
}

void Forwarder::hold(Held&& h) {
  windowBytes_ += h.bytes;
  window_.push_back(std::move(h));
}

void Forwarder::adapt(std::size_t bytes, Clock::time_point newest) {
  const Clock::time_point now = Clock::now();
  const Clock::duration took = now - newest;
  if (took <= timing_.flightTarget) {
    flight_ = std::min(flight_ + bytes, kFlightMost);
  } else if (took > 2 * timing_.flightTarget && now - lastCut_ >= timing_.flightTarget) {
    flight_ = std::max(flight_ / 2, timing_.flightLeast);
    lastCut_ = now;
  }
}

bool Forwarder::replay() {
  if (store_ == nullptr || store_->Points() == 0 || !link_.Up() || caughtUp_) return false;
  const Clock::time_point now = Clock::now();
  if (now < nextReplay_) return false;
  if (window_.size() >= timing_.window || windowBytes_ >= flight_) return false;
  // As many as the flight has room for, by the size of those replayed so far (one more: the last
  // may go beyond it).
  const std::size_t room = (flight_ - windowBytes_) / std::max<std::size_t>(averageBytes_, 1) + 1;
  const std::size_t want = std::min({timing_.window - window_.size(), timing_.batch, room});
  auto batch = store_->Oldest(want, replayedThrough_);
  if (!batch) {
    noteStoreFailure("读取缓存错误,", batch.error());
    nextReplay_ = now + timing_.retry;
    return false;
  }
  storeFailing_ = false;
  for (StoredRecord& r : *batch) {
    if (windowBytes_ >= flight_) return false;
    const bool upBefore = link_.Up();
    auto ticket = link_.Post(r.record.target, r.record.payload);
    if (ticket) {
      const std::size_t bytes = r.record.target.size() + r.record.payload.size();
      averageBytes_ = (averageBytes_ * 7 + bytes) / 8;
      // Kept with the point: a refusal that comes later names it in the log.
      hold(Held{*ticket, r.seq,
                Entry{std::move(r.record.device), std::move(r.record.target), std::move(r.record.payload),
                      r.record.time},
                bytes, Clock::now()});
      replayedThrough_ = r.seq;
      continue;
    }
    if (!LinkFault(ticket.failure()) && refuses(r.seq, upBefore)) {
      logger::Process().error("缓存数据连续{}次发送失败,移出缓存:资产 [{}] 时间 {},{},数据 {}", stuckFailures_,
                              r.record.device, r.record.time, ticket.error(), r.record.payload);
      store_->counters().AddRefused(1);
      stuckSeq_ = -1;
      stuckFailures_ = 0;
      // Removed in its turn, once the points written before it are confirmed.
      hold(Held{Link::Ticket{link_.Confirmed().session, 0}, r.seq, {}, 0, Clock::now()});
      replayedThrough_ = r.seq;
      continue;
    }
    noteFailure(ticket.failure());
    nextReplay_ = Clock::now() + timing_.retry;
    return false;
  }
  caughtUp_ = batch->size() < want;
  return !caughtUp_ && window_.size() < timing_.window && windowBytes_ < flight_;
}

bool Forwarder::refuses(std::int64_t seq, bool upBefore) {
  // Both ends up: the link carried on around this failure, so it is this point that fails.
  if (!upBefore || !link_.Up()) {
    stuckSeq_ = -1;
    stuckFailures_ = 0;
    return false;
  }
  if (seq != stuckSeq_) {
    stuckSeq_ = seq;
    stuckFailures_ = 0;
  }
  return ++stuckFailures_ >= timing_.refuseAfter;
}

}  // namespace spool
