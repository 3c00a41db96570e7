#pragma once
// Process-wide live status for the status page: who the driver is, the state of its links (MQTT,
// AMQP, control channel, spool), the lines and devices of the current start, and each device's
// last published point.
//
// Fed by small hooks where things happen (start-up, line open/close, a start's device table, each
// published point) and read by the diagnostics listener as one snapshot. Each numeric tag of the
// current start keeps its last ten minutes of published values (a TrendRing, about 450 bytes a tag,
// made when the start's devices are set), recorded on the line worker's thread under the board's
// lock as the point is handed over. Counters (requests,
// failures, latency, health, last error) are not kept here: the snapshot's readers take them from
// Metrics.
//
// Link and spool sources are asked at each snapshot, on the listener's thread, while the board's
// lock is held (so that a source can be withdrawn safely): they must answer at once (read an atomic
// or a client's own thread-safe flag), never block, and never call back into the board.

#include "diagnostics/trend_ring.h"
#include "json/any.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <unordered_map>
#include <vector>

namespace diagnostics {

enum class LinkState : std::uint8_t { kUnknown, kUp, kDown, kReconnecting };

// "connected", "disconnected", "unknown", "reconnecting" (lost; the client is connecting again).
std::string_view LinkStateName(LinkState s);

// The store-and-forward spool, as its owner reports it.
struct SpoolState {
  std::string state;           // "idle" (nothing held), "replaying" (held points going out),
                               // "waiting" (points held; publishing still fails, retried),
                               // "unavailable" (its folder cannot be used: points wait in memory)
  std::uint64_t queued = 0;    // points held, waiting to be sent
  std::uint64_t bytes = 0;     // their size as the spool counts it against its limit
  std::uint64_t spooled = 0;   // since the start: points kept instead of sent,
  std::uint64_t replayed = 0;  //   points sent from the spool,
  std::uint64_t dropped = 0;   //   oldest points given up because the spool was full,
  std::uint64_t refused = 0;   //   points taken out because the broker kept refusing them
};

class StatusBoard {
 public:
  struct DriverInfo {
    std::string id;
    std::string name;
    std::string version;
  };

  // One device of the current start.
  struct DeviceEntry {
    std::string id;
    std::string line;  // its line's path
    int slaveId = 0;
    std::vector<std::string> trendTags;  // ids of its tags that may read as numbers: plotted
  };

  // A serial line's RS-485 direction control as its port reported it when it opened.
  struct Rs485State {
    bool rtsOnSendHigh = true;
    bool rtsAfterSendHigh = false;
    std::uint32_t delayBeforeSendMs = 0;
    std::uint32_t delayAfterSendMs = 0;
    bool rxDuringTx = false;
  };

  struct LineSnapshot {
    std::string path;
    bool open = false;
    std::optional<Rs485State> rs485;  // the last opening's; nullopt without RS-485 mode
  };
  struct DeviceSnapshot {
    std::string id;
    std::string line;
    int slaveId = 0;
    std::int64_t lastPointMs = 0;   // time of the last point read (see PointRead); 0: none yet
    std::string lastPayload;        // that point's payload in full; empty: none yet or see lastValues
    // Under report by exception: the values that poll read, ascending tag id (lastPayload empty).
    std::vector<std::pair<std::string, json::Any>> lastValues;
  };
  // The last ten minutes of one device's numeric tags, by tag id.
  struct DeviceTrends {
    std::string id;
    std::string line;
    std::vector<std::pair<std::string, TrendRing::Window>> tags;
  };
  struct Snapshot {
    DriverInfo driver;
    std::uint64_t pointsPublished = 0;
    std::vector<std::pair<std::string, LinkState>> links;  // by name
    std::vector<std::pair<std::string, std::string>> nodes;  // by name: the node each link uses, if it says
    std::optional<SpoolState> spool;
    std::vector<LineSnapshot> lines;      // by path
    std::vector<DeviceSnapshot> devices;  // by line, then id
  };

  // Withdraws a source when destroyed; afterwards the source is never called again.
  class Registration {
   public:
    Registration() = default;
    Registration(StatusBoard* board, std::uint64_t id) : board_(board), id_(id) {}
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    StatusBoard* board_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // One value a poll read, as shaping left it: a number, an "integer" tag's integer, or the read
  // value itself (texts, flags, lists, maps). The tag and the pointed-to value need live only for
  // the call that passes them.
  struct ReadValue {
    std::string_view tag;
    std::variant<double, std::int64_t, const json::Any*> value;
  };

  using LinkSource = std::function<LinkState()>;
  // The node a link uses ("host:port"), under the same rules as a link source.
  using NodeSource = std::function<std::string()>;
  using SpoolSource = std::function<SpoolState()>;

  // The board of this process (never destroyed).
  static StatusBoard& Global();

  void SetDriver(DriverInfo info);

  // A link shown under `name` ("mqtt", "amqp", "control") for as long as the registration lives;
  // with `node`, the node it uses is shown too.
  [[nodiscard]] Registration AddLink(std::string name, LinkSource source, NodeSource node = {});
  // The spool, for as long as the registration lives.
  [[nodiscard]] Registration SetSpool(SpoolSource source);

  // The devices (and so the lines) of a new start; replaces the previous start's. Lines start out
  // closed until LineOpened.
  void SetDevices(std::vector<DeviceEntry> devices);
  void LineOpened(std::string_view path, std::optional<Rs485State> rs485 = std::nullopt);
  void LineClosed(std::string_view path);

  // A point of device `id` stamped `unixMs` was published as `payload`; `numbers` are its fields
  // written as numbers (tag id, value) in ascending tag id, added to the plots of the tags the
  // device's entry named.
  void PointPublished(std::string_view id, std::int64_t unixMs, std::string_view payload,
                      std::span<const std::pair<std::string_view, double>> numbers = {});
  // The two halves of PointPublished, for report by exception, where a poll's values are shown
  // (and plotted) whether or not they are published: the device's values read at `unixMs`
  // (ascending tag id, one per tag; the numbers among them are plotted), and one point published.
  // The values are kept as they are and written out only when a snapshot is read: a poll whose
  // point is held back writes no text for the page.
  void PointRead(std::string_view id, std::int64_t unixMs, std::span<const ReadValue> values);
  void CountPublished() { points_.fetch_add(1, std::memory_order_relaxed); }

  Snapshot Take() const;
  // Only the links and their nodes of a snapshot (for /metrics).
  Snapshot TakeLinks() const;
  // Every device of the current start with the windows of its plotted tags ending at `nowMs`; by
  // line, then id, tags ascending.
  std::vector<DeviceTrends> TakeTrends(std::int64_t nowMs) const;

 private:
  struct TagTrend {
    std::string tag;
    TrendRing ring;
  };
  struct LastPoint {
    std::int64_t unixMs = 0;
    std::string payload;  // the last point published in full (PointPublished); empty after PointRead
    // The last values read (PointRead), ascending tag; empty after PointPublished. Rewritten in
    // place poll after poll: the same tags cost no allocation.
    std::vector<std::pair<std::string, json::Any>> values;
    std::vector<TagTrend> trends;  // ascending tag; only the current start's devices have any
  };
  // Adds the numbers of a point (ascending tag id) to the device's plots.
  template <class Numbers>
  static void plot(std::vector<TagTrend>& trends, std::int64_t unixMs, const Numbers& numbers);
  struct Source {
    std::uint64_t id;
    std::string name;  // empty for the spool
    LinkSource link;
    SpoolSource spool;
    NodeSource node;
  };
  // The links and nodes into `s`; under mu_.
  void takeLinks(Snapshot& s) const;

  std::uint64_t add(Source source);
  void remove(std::uint64_t id);

  std::atomic<std::uint64_t> points_{0};  // atomic

  mutable std::mutex mu_;
  DriverInfo driver_;                                         // guarded by mu_
  std::vector<Source> sources_;                               // guarded by mu_
  std::uint64_t nextSource_ = 1;                              // guarded by mu_
  std::vector<DeviceEntry> devices_;                          // guarded by mu_
  struct LineState {
    bool open = false;
    std::optional<Rs485State> rs485;
  };
  std::map<std::string, LineState, std::less<>> lines_;       // guarded by mu_: by path
  // Looked up by a device id's view, without making a string of it.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  // guarded by mu_; the last point kept across starts, the trends only for the current start's
  // devices. Hashed: each poll looks its device up once, a tree of string compares cost more.
  std::unordered_map<std::string, LastPoint, IdHash, std::equal_to<>> lastPoints_;
};

}  // namespace diagnostics
