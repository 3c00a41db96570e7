#include "spool/forwarder.h"

#include "logger/logger.h"

namespace spool {

Forwarder::Forwarder(Store& store, Publish publish, Timing timing, LinkUp linkUp)
    : store_(store),
      publish_(std::move(publish)),
      timing_(timing),
      linkUp_(std::move(linkUp)),
      replayer_([this] { replayLoop(); }) {}

Forwarder::~Forwarder() { Stop(); }

void Forwarder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (replayer_.joinable()) replayer_.join();
}

void Forwarder::poke() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_.notify_one();
}

utils::Status Forwarder::Send(std::string_view device, const std::string& target, std::string payload,
                              std::int64_t time) {
  if (store_.AppendBehind(device, target, payload, time)) {
    poke();
    if (!failing_.load(std::memory_order_relaxed)) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return utils::Err(failure_);
  }
  utils::Status sent = publish_(target, payload);
  if (!sent) {
    store_.Append(Record{std::string(device), target, std::move(payload), time});
    poke();
  }
  return sent;
}

bool Forwarder::replayStep(std::size_t n) {
  auto batch = store_.Oldest(n);
  if (!batch) {
    logger::Process().error("读取缓存错误,{}", batch.error());
    return false;
  }
  if (batch->empty()) return false;  // nothing readable although points are counted: wait, do not spin
  std::int64_t through = -1;
  std::uint64_t sent = 0;
  bool ok = true;
  for (const StoredRecord& r : *batch) {
    const bool upBefore = linkUp_ && linkUp_();
    if (utils::Status s = publish_(r.record.target, r.record.payload); !s) {
      if (refuses(r, upBefore)) {
        logger::Process().error("缓存数据连续{}次发送失败,移出缓存:资产 [{}] 时间 {},{},数据 {}", stuckFailures_,
                                r.record.device, r.record.time, s.error(), r.record.payload);
        store_.counters().AddRefused(1);
        stuckSeq_ = -1;
        stuckFailures_ = 0;
        through = r.seq;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      failure_ = s.error();
      failing_ = true;
      ok = false;
      break;
    }
    through = r.seq;
    ++sent;
  }
  if (ok && failing_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = false;
  }
  if (through >= 0) {
    store_.counters().AddReplayed(sent);
    if (auto s = store_.RemoveThrough(through); !s) {
      logger::Process().error("写入缓存错误,{}", s.error());
      return false;
    }
  }
  return ok;
}

bool Forwarder::refuses(const StoredRecord& r, bool upBefore) {
  // Both ends up: the link carried on around this failure, so it is this point that fails.
  if (!upBefore || !linkUp_()) {
    stuckSeq_ = -1;
    stuckFailures_ = 0;
    return false;
  }
  if (r.seq != stuckSeq_) {
    stuckSeq_ = r.seq;
    stuckFailures_ = 0;
  }
  return ++stuckFailures_ >= timing_.refuseAfter;
}

void Forwarder::replayLoop() {
  std::size_t n = timing_.batch;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait(lock, [&] { return stopping_ || store_.Points() > 0; });
    if (stopping_) break;
    lock.unlock();
    const bool ok = replayStep(n);
    // After a failure, probe with a single point: no point in reading a whole batch to fail on it.
    n = ok ? timing_.batch : 1;
    lock.lock();
    if (!ok) {
      wake_.wait_for(lock, timing_.retry, [&] { return stopping_; });
    } else {
      // Let live publishing in between steps.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
}

}  // namespace spool
