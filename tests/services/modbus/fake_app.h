#pragma once
// An App for driver tests: the application logger writes to memory, platform log records and
// published points are recorded. Points go through the real payload writer, so a point it refuses
// ("数据有空值") fails as it would in production.

#include "driver/app.h"
#include "driver/payload.h"
#include "json/plain.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace modbustest {

// Keeps the formatted lines in memory.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;  // guarded by the sink's mutex_
};

class FakeApp final : public driver::App {
 public:
  struct Record {
    std::string level;  // "debug", "info", "warn", "error"
    std::string uid;
    std::string text;
  };
  struct Published {
    std::string id;
    std::string payload;  // the JSON that would be published
    std::int64_t time = 0;
  };

  FakeApp() {
    sink_->set_pattern("%l %v");
    logger_ = std::make_shared<spdlog::logger>("fake-app", sink_);
    logger_->set_level(spdlog::level::debug);
  }

  api::Client& ApiClient() override { throw std::logic_error("no REST client in driver tests"); }
  std::shared_ptr<spdlog::logger> GetLogger() override { return logger_; }
  void LogDebug(const std::string& uid, const json::Any& msg) override { record("debug", uid, msg); }
  void LogInfo(const std::string& uid, const json::Any& msg) override { record("info", uid, msg); }
  void LogWarn(const std::string& uid, const json::Any& msg) override { record("warn", uid, msg); }
  void LogError(const std::string& uid, const json::Any& msg) override { record("error", uid, msg); }
  [[noreturn]] void Start(driver::Driver&, std::vector<driver::Handler*>) override {
    throw std::logic_error("no run loop in driver tests");
  }

  utils::Status WritePoints(const driver::Point& point) override {
    if (onPublish) onPublish();
    driver::PointPayload payload = driver::WritePayload(point);
    if (payload.error) return utils::Err(*payload.error);
    if (payload.heldBack) return {};
    std::lock_guard lock(mu_);
    points_.push_back({point.ID, payload.json, point.UnixTime});
    cv_.notify_all();
    return {};
  }

  // Runs at the start of every WritePoints (e.g. to hold a poll run); set before the driver runs.
  std::function<void()> onPublish;

  std::vector<Published> Points() {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::vector<Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Platform records of `level` whose text contains `part`.
  std::vector<Record> RecordsWith(const std::string& level, const std::string& part) {
    std::vector<Record> found;
    for (Record& r : Records()) {
      if (r.level == level && r.text.find(part) != std::string::npos) found.push_back(std::move(r));
    }
    return found;
  }
  // The application log so far, one "level message" per line.
  std::string Log() { return sink_->Text(); }
  // Waits until `done` holds (checked on every point and platform record, and every 20 ms).
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (true) {
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

 private:
  void record(const char* level, const std::string& uid, const json::Any& msg) {
    std::lock_guard lock(mu_);
    records_.push_back({level, uid, json::plain(msg)});
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;          // points and records, on mu_
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<Published> points_;       // guarded by mu_
  std::vector<Record> records_;         // guarded by mu_
};

}  // namespace modbustest
