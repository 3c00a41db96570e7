// The run of the application: control channel, signals and the stop sequence.

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/application.h"
#include "driver/run_loop.h"
#include "driver/service_notifier.h"
#include "logger/logger.h"

#include <semaphore.h>
#include <spdlog/logger.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace driver {

namespace {

// The signal queue: the first SIGTERM or SIGINT is kept and wakes the waiting thread; later ones
// are absorbed so that they cannot disturb the stop sequence.
sem_t signal_ready;
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);  // touched from a signal handler

extern "C" void on_signal(int sig) {
  int none = 0;
  if (first_signal.compare_exchange_strong(none, sig)) sem_post(&signal_ready);
}

void subscribe_signals() {
  sem_init(&signal_ready, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// A control request or configuration fetch taking longer than this is taken for a hang.
constexpr auto kLongestDriverCall = std::chrono::minutes(2);

// How long the stop sequence lets the lines' last publishes wait for the broker.
constexpr auto kStopGrace = std::chrono::milliseconds(1500);

// Runs `action` on a thread of its own unless the deadline's scope ends within `after`.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds after, std::function<void()> action)
      : thread_([this, after, action = std::move(action)] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, after, [&] { return done_; })) {
            lock.unlock();
            action();
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_: the scope ended
  std::thread thread_;  // started last
};

// Waits for the first termination signal; without one, runs `tick` every `period` (when given).
template <class Tick>
int wait_signal(std::optional<std::chrono::microseconds> period, Tick tick) {
  for (;;) {
    int r = 0;
    if (period) {
      timespec deadline{};
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      const auto at = std::chrono::seconds(deadline.tv_sec) + std::chrono::nanoseconds(deadline.tv_nsec) + *period;
      deadline.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(at).count();
      deadline.tv_nsec = (std::chrono::duration_cast<std::chrono::nanoseconds>(at) % std::chrono::seconds(1)).count();
      r = sem_clockwait(&signal_ready, CLOCK_MONOTONIC, &deadline);
    } else {
      r = sem_wait(&signal_ready);
    }
    if (r == 0) return first_signal.load();
    if (errno == ETIMEDOUT) tick();
  }
}

}  // namespace

void app::closeUplinks() {
  if (mqtt_) mqtt_->Close();
  if (identity_.sendMethod == "rabbit" && rabbit_) rabbit_->Close();
}

void app::Start(Driver& driver, std::vector<Handler*> handlers) {
  stopped_.store(false);
  subscribe_signals();
  for (Handler* h : handlers) h->Start();

  RunLoop::FetchConfig fetch = [this]() -> utils::Result<std::string> {
    if (!api_) return utils::Err("no REST client");
    return api_->DriverConfig(identity_.driverId, identity_.serviceId);
  };
  RunLoop loop(*this, driver, ControlAddress(identity_), std::move(fetch), {wsMutex_, ws_, stopped_},
               RunLoop::Timing{}, identity_.tls);
  loop.Launch();

  // The service manager learns that the process is up, and while the driver's scheduler and the
  // control tasks keep moving, that it is still alive.
  const ServiceNotifier notifier;
  if (utils::Status s = notifier.Notify("READY=1"); !s) logger_->warn("服务通知失败, {}", s.error());
  bool healthy = true;
  const int sig = wait_signal(notifier.PingInterval(), [&] {
    const bool alive = driver.Alive();
    const bool moving = loop.BusyFor() < kLongestDriverCall;
    if (alive && moving) {
      if (!healthy) logger_->warn("驱动恢复运行, 继续看门狗通知");
      healthy = true;
      (void)notifier.Notify("WATCHDOG=1");
      return;
    }
    if (healthy) logger_->error("驱动无进展({}), 停止看门狗通知", alive ? "控制请求未返回" : "调度停滞");
    healthy = false;
  });
  (void)notifier.Notify("STOPPING=1");

  utils::Status stopped;
  {
    // The lines' last runs publish before the uplink closes, unless the broker does not answer:
    // past the grace the uplink closes under them, their publishes fail at once and the points go
    // to the spool, so a stop during an outage ends in seconds and loses nothing.
    const Deadline grace(kStopGrace, [this] { closeUplinks(); });
    try {
      stopped = driver.Stop(*this);
    } catch (const std::exception& e) {
      stopped = utils::Err(e.what());
    }
  }
  if (!stopped) logger_->warn("驱动停止, {}", stopped.error());
  loop.Halt();  // sets stopped_ and closes the control connection
  // The lines have stopped. Closing the uplinks ends a replay in progress and a connect attempt;
  // the spool's last flush then comes after the last publish and keeps whatever failed to go out.
  closeUplinks();
  StopSpool();
  for (Handler* h : handlers) h->Stop();
  logger_->debug("关闭服务, {}", sig == SIGINT ? "interrupt" : "terminated");

  // The tasks are not waited for: end here, without running destructors under their feet.
  logger_->flush();
  logger::Process().flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace driver
