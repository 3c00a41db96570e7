#pragma once
// The control channel and the start-up configuration: a connection task that keeps a WebSocket to
// the platform and answers its control requests one at a time by calling the driver, and an
// initial-configuration task that fetches the configuration once the first connection is up and
// starts the driver unless a control request did so first.
//
// Both tasks run on threads of their own from Launch until Halt. App::Start owns one RunLoop for the
// life of the process; tests run it in-process with shortened durations.

#include "diagnostics/status_board.h"
#include "driver/app.h"
#include "driver/driver.h"
#include "driver/identity.h"
#include "utils/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace websocket {
class Conn;
}

namespace driver {

struct ControlRequest;

class RunLoop {
 public:
  struct Timing {
    std::chrono::milliseconds dialPause{10000};      // after each of the first failed dials
    std::chrono::milliseconds dialPauseLong{60000};  // after every later one, until a dial succeeds
    int shortPauses = 5;                             // failed dials followed by dialPause
    std::chrono::milliseconds connectedPoll{10000};  // initial configuration: looking for the first connection
    std::chrono::milliseconds configRetry{60000};    // initial configuration: after a failed or empty fetch
    // Liveness of a control connection: a ping after this long without a frame from the platform;
    // nothing back within as long again and the connection is dropped and dialled again.
    std::chrono::milliseconds controlQuiet{15000};
  };

  // State the run loop shares with its owner (the app): the current connection and the stop flag.
  struct Shared {
    std::mutex& wsMutex;                      // guards ws
    std::shared_ptr<websocket::Conn>& ws;     // guarded by wsMutex
    std::atomic<bool>& stopped;
  };

  using FetchConfig = std::function<utils::Result<std::string>()>;

  // `url` is the control endpoint with the connection information (ControlAddress); `tlsOptions`
  // applies when it is a wss:// address.
  RunLoop(App& app, Driver& driver, std::string url, FetchConfig fetchConfig, Shared shared, Timing timing,
          tls::Options tlsOptions = {});
  ~RunLoop();  // Halt, then Join
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Starts the connection task and the initial-configuration task.
  void Launch();
  // Sets the stop flag, closes the current connection and cuts every pause short: the connection
  // task dials no more, the configuration task fetches no more.
  void Halt();
  // Waits for both tasks to end; a driver call in progress is finished first. Call after Halt.
  void Join();

  bool WsConnected() const { return wsConnected_.load(); }
  // The initial-configuration task has done its work (or was halted).
  bool InitialConfigEnded() const { return initialConfigEnded_.load(); }

  // How long the longer of the two tasks has been inside a call of the driver or of the
  // configuration fetch; zero while both wait for the platform or sleep. A call that never returns
  // shows as ever-growing time.
  std::chrono::steady_clock::duration BusyFor() const;
  // Test hook: called with every pause the connection task takes after a failed dial.
  void ObserveDialPauses(std::function<void(std::chrono::milliseconds)> observe) { observeDialPause_ = std::move(observe); }

 private:
  void connectionTask();
  void readLoop(websocket::Conn& conn);
  void initialConfigTask();
  // The reply text for one request (already decoded), after calling the driver.
  utils::Result<std::string> serve(const ControlRequest& request);
  // Waits `d` unless the loop is halted first; false when halted.
  bool pause(std::chrono::milliseconds d);
  void setWs(std::shared_ptr<websocket::Conn> conn);

  App& app_;
  Driver& driver_;
  const std::string url_;
  const tls::Options tls_;
  const FetchConfig fetchConfig_;
  const Shared shared_;
  const Timing timing_;
  std::function<void(std::chrono::milliseconds)> observeDialPause_;  // set before Launch

  std::atomic<bool> wsConnected_{false};  // set after the first successful dial, never cleared
  std::atomic<bool> reloadFlag_{false};   // set by every "start" and "reload" request
  std::atomic<bool> initialConfigEnded_{false};
  // When each task entered its current call (steady clock ticks); 0 outside calls.
  std::atomic<std::chrono::steady_clock::rep> connectionBusySince_{0};
  std::atomic<std::chrono::steady_clock::rep> configBusySince_{0};

  std::mutex pauseMutex_;              // with pauseWake_: cuts pauses short on Halt
  std::condition_variable pauseWake_;
  std::thread connection_;
  std::thread initialConfig_;

  std::atomic<bool> controlUp_{false};  // atomic: a control connection is being served
  diagnostics::StatusBoard::Registration controlLink_;  // last: withdrawn first
};

// "ws://HOST:PORT/driver/ws?connInfo=HEX&format=hex" ("wss://..." with tls.enabled): HEX is the
// lower-case hex of the compact JSON {"distributed","driverId","driverName","projectId","serviceId"}
// (keys in that order). An IPv6 literal host is bracketed.
std::string ControlAddress(const Identity& identity);

}  // namespace driver
