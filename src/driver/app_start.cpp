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
  try {
    stopped = driver.Stop(*this);
  } catch (const std::exception& e) {
    stopped = utils::Err(e.what());
  }
  if (!stopped) logger_->warn("驱动停止, {}", stopped.error());
  loop.Halt();  // sets stopped_ and closes the control connection
  StopSpool();  // before the connections close: no replay into a closing connection
  if (mqtt_) mqtt_->Close();
  if (identity_.sendMethod == "rabbit" && rabbit_) rabbit_->Close();
  for (Handler* h : handlers) h->Stop();
  logger_->debug("关闭服务, {}", sig == SIGINT ? "interrupt" : "terminated");

  // The tasks are not waited for: end here, without running destructors under their feet.
  logger_->flush();
  logger::Process().flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace driver
