#pragma once
// The uplink stage: store-and-forward with confirmed delivery between the line workers and the
// broker.
//
// A line worker hands a finished point over with Send, an append to a bounded in-memory outbox, and
// goes on polling: it never waits for the broker, a full socket, a reconnect or the disk. One uplink
// thread, the only publisher of points, drains the outbox, replays the store and holds every point
// it has written but the broker has not yet confirmed in a bounded window (Link says how a link
// confirms). A point leaves the driver's keeping only once confirmed: a live one leaves the window,
// a replayed one is removed from the store. When the link is lost, or a point cannot be written,
// every unconfirmed point of the window goes to the store first, in the order written, so it stays
// ahead of its device's newer points; such a point may arrive twice, never not at all.
//
// Order per device: while a device has points in the store, its new points go in behind them, so
// they reach the broker in the order they were measured.
//
// Refusals: a stored point whose publish fails while the link is up before and after, with an error
// that is not the link's (the message itself cannot go, e.g. a topic the client cannot encode), or
// that the broker answers with a refusal in place of a confirmation (Link::TakeRefused),
// `Timing::refuseAfter` times in a row would hold its device behind it for good: it is taken out,
// logged with its payload and counted as refused. A refused point that stays goes to the store with
// every point written after it, and the replay tries again after `Timing::retry`. A missing
// confirmation, a time-out or a lost link never counts toward that.
//
// Platform log records ride in the same outbox, best effort: written in turn with the points, never
// kept when they cannot go.
//
// Without a store, what would be kept is dropped instead, logged and counted.
//
// Thread-safe: Send, SendRecord and batches from any thread; Stop once.

#include "spool/link.h"
#include "spool/store.h"
#include "utils/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace spool {

class Forwarder {
 public:
  struct Timing {
    std::chrono::milliseconds retry{1000};  // wait after a failed replay before probing again
    std::size_t batch = 500;                // points read from the store per replay step
    int refuseAfter = 5;                    // refusals of one point in a row, link up before and after
    std::size_t window = 10000;             // points written and not yet confirmed, at most
    std::size_t outbox = 100000;            // points and records handed over and not yet taken
    std::chrono::milliseconds confirmEvery{100};  // at most one round trip asked for this often
    std::chrono::milliseconds stopGrace{500};     // Stop: time for the window's confirmations
    // Replay in flight: stored points are written while the window's bytes stay below a limit
    // that the link's confirmations set. It starts at `flightFirst` on each link; a round of
    // confirmations within `flightTarget` of the newest one's write raises it by what they
    // confirmed (doubling per round trip), one slower than twice that halves it (at most once per
    // `flightTarget`). A narrow link thus holds about `flightTarget` of replay in its queues, and
    // a ping asked for behind it is answered in time; a wide one soon replays a window at a time.
    std::size_t flightFirst = 16 * 1024;                // bytes
    std::size_t flightLeast = 4 * 1024;                 // bytes
    std::chrono::milliseconds flightTarget{1000};
  };

  // `store` may be null (nothing is kept); it and `link` must outlive the forwarder (or its Stop).
  Forwarder(Store* store, Link& link, Timing timing);
  Forwarder(Store* store, Link& link) : Forwarder(store, link, Timing{}) {}
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Hands the point over: an in-memory append, never a wait. When the outbox is full (the uplink
  // has stalled), the outbox and the point go to the store, in order (its device's points the
  // uplink took already may then follow them); without a store the point is dropped and counted,
  // and Send fails.
  utils::Status Send(std::string_view device, std::string target, std::string payload, std::int64_t time);
  // Points dropped so far (no store to keep them): never delivered, though Send may have taken them.
  std::uint64_t Lost() const { return lost_.load(std::memory_order_relaxed); }
  // Hands a platform log record over (best effort).
  void SendRecord(std::string topic, std::string_view payload);
  // Between Begin and End on one thread, what the thread hands over waits and goes to the uplink
  // in one append, so that an answer's records and its point leave together. Nestable.
  void BeginBatch();
  void EndBatch();

  // Whether publishing fails now (the broker is away): the replay is waiting. Never waits.
  bool ReplayFailing() const { return failing_.load(std::memory_order_relaxed); }
  // Points written and not yet confirmed (the uplink thread's figure, read without a lock).
  std::size_t Unconfirmed() const { return unconfirmed_.load(std::memory_order_relaxed); }
  // Points the broker confirmed so far, live and replayed.
  std::uint64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }

  // Ends the uplink: gives the window `stopGrace` to be confirmed, then keeps every point not
  // confirmed (the window's, the outbox's) in the store. Idempotent; Send fails afterwards.
  void Stop();

 private:
  struct Entry {
    std::string device;  // empty: a log record
    std::string target;
    std::string payload;
    std::int64_t time = 0;
  };
  // Written and awaiting the broker's confirmation: a live point (kept here) or a stored one.
  struct Held {
    Link::Ticket ticket;
    std::int64_t storeSeq = -1;  // the stored point's place; -1: live (only `entry` holds it)
    Entry entry;
    std::size_t bytes = 0;  // topic and payload
    std::chrono::steady_clock::time_point written{};
  };

  // What a thread hands over inside a batch.
  struct Batch {
    const Forwarder* owner = nullptr;
    int depth = 0;
    std::vector<Entry> entries;
  };
  static Batch& threadBatch();

  void run();
  // One turn of the uplink: settle, deliver what waits, replay; true when more replay can follow
  // at once.
  bool step();
  void askConfirm();
  // How long the uplink may sleep when nothing is handed over.
  std::chrono::milliseconds pace() const;
  // Takes the window's confirmed points off (removing the stored ones); when the link they went on
  // is gone, keeps the rest. Returns false when the link was found gone.
  bool settle();
  // One handed-over entry: behind its device's stored points, written, or kept.
  void deliver(Entry&& e);
  // Writes stored points, oldest first, while the window has room and its bytes are below the
  // flight limit; true when more can follow at once.
  bool replay();
  // Holds a written entry in the window.
  void hold(Held&& h);
  // Sets the flight limit by a round of confirmations: `bytes` confirmed, the newest written at
  // `newest`.
  void adapt(std::size_t bytes, std::chrono::steady_clock::time_point newest);
  // Moves the window's unconfirmed live points to the store, in the order written.
  void spill();
  // Keeps `e` in the store (after the window's unconfirmed points), or drops it without a store.
  void keep(Entry&& e);
  // Keeps `e` in the store from any thread once the uplink has ended, or counts it lost.
  void keepStored(Entry&& e);
  void noteFailure(const utils::Error& error);
  // A replay step the store failed (`what`: its log text's head): the first of a run of failures,
  // then at most once a minute. A failing disk fails every step, a retry apart, until it works.
  void noteStoreFailure(std::string_view what, const std::string& why);
  void noteLost(std::uint64_t n, std::string_view why);
  // `n` points went to the store from a full outbox (logged at most once a minute).
  void noteOverflow(std::uint64_t n);
  utils::Status enqueue(Entry&& e);
  utils::Status enqueue(std::vector<Entry>& entries);
  // A refused stored point: true when it is to be taken out.
  bool refuses(std::int64_t seq, bool upBefore);

  Store* const store_;
  Link& link_;
  const Timing timing_;

  std::mutex mutex_;  // guards outbox_, stopping_ and napping_; with wake_
  std::condition_variable wake_;
  std::vector<Entry> outbox_;
  bool stopping_ = false;
  // The uplink sleeps longer than its busy pace: the next hand-over wakes it. Otherwise it looks at
  // the outbox in its next turn by itself, and a hand-over costs no wake-up.
  bool napping_ = false;
  std::atomic<bool> stopped_{false};  // set under mutex_ when the uplink has ended: Send fails

  // The uplink thread's own.
  std::deque<Entry> pending_;  // taken from the outbox, waiting for room in the window
  std::deque<Held> window_;
  std::size_t windowBytes_ = 0;  // the window's Held::bytes together
  std::size_t flight_ = 0;       // the replay's limit on windowBytes_ (0 until the first replay)
  std::chrono::steady_clock::time_point lastCut_{};  // when flight_ was last halved
  std::size_t averageBytes_ = 256;  // of a replayed point, for how many to read at a time
  std::int64_t replayedThrough_ = -1;  // the last stored point written in the window
  // The last replay found every stored point written in the window, and nothing was stored since:
  // a device's new point may then go out at once, behind its stored ones already on the wire,
  // instead of joining them in the store (where, on a long link, each next point would find the
  // previous one still unconfirmed, and the store would never empty while points flow).
  bool caughtUp_ = false;
  std::chrono::steady_clock::time_point nextReplay_{};
  std::chrono::steady_clock::time_point lastAsk_{};
  std::int64_t stuckSeq_ = -1;
  int stuckFailures_ = 0;
  bool storeFailing_ = false;  // the store's latest read or removal for the replay failed
  std::chrono::steady_clock::time_point storeNoticed_{};  // when such a failure was last logged
  // Refusals the link named, by ticket (session, seq), until the window reaches them.
  std::map<std::pair<std::uint64_t, std::uint64_t>, utils::Error> refused_;

  std::atomic<bool> failing_{false};
  std::atomic<std::size_t> unconfirmed_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> lost_{0};  // dropped for want of a store or of room in the outbox
  std::atomic<std::int64_t> lostNoticed_{0};  // steady-clock ns of the last notice of lost points
  std::atomic<std::uint64_t> overflowed_{0};   // points the full outbox sent to the store
  std::atomic<std::int64_t> overflowNoticed_{0};  // steady-clock ns of the last notice of those

  std::thread uplink_;
};

}  // namespace spool
