// The run of the application: control channel, signals and the stop sequence.

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/application.h"
#include "driver/run_loop.h"
#include "logger/logger.h"

#include <semaphore.h>
#include <spdlog/logger.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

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

int wait_signal() {
  while (sem_wait(&signal_ready) != 0 && errno == EINTR) {
  }
  return first_signal.load();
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
               RunLoop::Timing{});
  loop.Launch();

  const int sig = wait_signal();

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
