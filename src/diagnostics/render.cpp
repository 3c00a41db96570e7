/*
 * Turns registry, process and status-board snapshots into response bodies: Prometheus text
 * exposition for /metrics (RenderPrometheus, RenderLinks), and JSON built through json::Writer for
 * /debug/vars, /status.json and /trends.json. Helpers each write one metric family or one JSON
 * object, appending to a shared output string. Per-line and per-device figures come from the
 * key-sorted views of Metrics::Lines and Devices, which find_counters binary-searches to join
 * status-board entries to their counters. Label values go through label() escaping, and entries
 * missing from the registry render from a default Counters.
 */
#include "diagnostics/render.h"

#include "json/writer.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>


namespace diagnostics {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
  std::string out;
  // Example: the key dev"1 is written as dev\"1 inside the quoted label.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes a HELP line, a TYPE line and one unlabelled sample. Unknown process figures arrive as -1
// and are written as -1.
void gauge(std::string& out, const char* name, const char* help, double value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " ";
  json::append_double(out, value);
  out += "\n";
}

// The count goes through to_string rather than through a double, so every digit of a 64-bit count
// is kept.
void counter(std::string& out, const char* name, const char* help, std::uint64_t value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n" + name + " " +
         std::to_string(value) + "\n";
}

// A fixed order, so each scrape and each JSON object lists the kinds in the same sequence.
constexpr Traffic kTrafficKindsInOrder[] = {Traffic::kPoints, Traffic::kRecords, Traffic::kPings,
                                           Traffic::kAcks,   Traffic::kConnects, Traffic::kOther};

// The broker connection's traffic: bytes and messages sent by kind, bytes received, the last
// minute's rate.
void uplink_families(std::string& out, const UplinkTraffic& uplink) {
  // Writes one family header and then one sample per kind, labelled with TrafficName; get maps a
  // kind to its count.
  const auto byKind = [&](const char* name, const char* help, auto get) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n";
    for (Traffic kind : kTrafficKindsInOrder) {
      out += std::string(name) + "{kind=\"" + TrafficName(kind) + "\"} " + std::to_string(get(kind)) + "\n";
    }
  };
  byKind("mrd_uplink_sent_bytes_total",
         "Bytes written to the broker connection, by kind (points, records, pings, acks, connects, other).",
         [&](Traffic k) { return uplink.Bytes(k); });
  byKind("mrd_uplink_sent_messages_total", "Packets written to the broker connection, by kind.",
         [&](Traffic k) { return uplink.Messages(k); });
  counter(out, "mrd_uplink_received_bytes_total", "Bytes read from the broker connection.", uplink.BytesReceived());
  gauge(out, "mrd_uplink_sent_bytes_per_second", "Bytes written to the broker connection per second, over the last minute.",
        uplink.BytesPerSecond());
}

// The JSON form of the uplink: the rate and byte totals, then an object per kind holding its
// messages and bytes.
void uplink_object(json::Writer& w, const UplinkTraffic& uplink) {
  w.begin_object();
  w.key("bytesPerSecond");
  w.float64(uplink.BytesPerSecond());
  w.key("sentBytes");
  w.uint64(uplink.BytesSent());
  w.key("receivedBytes");
  w.uint64(uplink.BytesReceived());
  w.key("sent");
  w.begin_object();
  for (Traffic kind : kTrafficKindsInOrder) {
    w.key(TrafficName(kind));
    w.begin_object();
    w.key("messages");
    w.uint64(uplink.Messages(kind));
    w.key("bytes");
    w.uint64(uplink.Bytes(kind));
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

using Entries = std::vector<std::pair<std::string, const Counters*>>;

// One metric family over every entry of a table.
template <class Get>
void family(std::string& out, const std::string& name, const char* type, const char* help, const char* key,
            const Entries& entries, Get get) {
  // For an empty table the whole family is left out, so no HELP or TYPE line appears without
  // samples.
  if (entries.empty()) return;
  out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  for (const auto& [k, c] : entries) {
    out += name + "{" + key + "=\"" + label(k) + "\"} ";
    json::append_double(out, get(*c));
    out += "\n";
  }
}

// Writes the four families that lines and devices share; with the prefix "mrd_line" and the key
// "line", the first sample reads mrd_line_polls_total{line="..."}.
void families(std::string& out, const char* prefix, const char* key, const Entries& entries) {
  const std::string p = prefix;
  family(out, p + "_polls_total", "counter", "Poll runs.", key, entries,
         [](const Counters& c) { return static_cast<double>(c.Polls()); });
  family(out, p + "_failed_requests_total", "counter", "Failed Modbus requests.", key, entries,
         [](const Counters& c) { return static_cast<double>(c.FailedRequests()); });
  family(out, p + "_last_request_latency_seconds", "gauge", "Duration of the latest request (-1: none yet).", key,
         entries, [](const Counters& c) {
           // Microseconds become seconds, e.g. 2500 becomes 0.0025; a negative value means no
           // request yet and is written as -1.
           return c.LastLatencyMicros() < 0 ? -1.0 : static_cast<double>(c.LastLatencyMicros()) / 1e6;
         });
  family(out, p + "_publish_errors_total", "counter", "Failed point publishes.", key, entries,
         [](const Counters& c) { return static_cast<double>(c.PublishErrors()); });
}

// kOther breaks out of the switch, so it reaches the final return of "other", as does any value
// not listed.
const char* CauseName(utils::ErrorKind kind) {
  switch (kind) {
    case utils::ErrorKind::kTimeout: return "timeout";
    case utils::ErrorKind::kFrame: return "frame";
    case utils::ErrorKind::kException: return "exception";
    case utils::ErrorKind::kPort: return "port";
    case utils::ErrorKind::kOther: break;
  }
  return "other";
}

// kException is left out because exceptions are listed separately, one entry per code.
constexpr utils::ErrorKind kPlainCauses[] = {utils::ErrorKind::kTimeout, utils::ErrorKind::kFrame,
                                             utils::ErrorKind::kPort, utils::ErrorKind::kOther};

const char* HealthName(Health h) {
  switch (h) {
    case Health::kOnline: return "online";
    case Health::kOffline: return "offline";
    case Health::kUnknown: break;
  }
  return "unknown";
}

// Per line: the request-latency histogram and the time the line spent in requests.
void line_families(std::string& out, const Entries& entries) {
  // No lines, so no histogram header either.
  if (entries.empty()) return;
  const std::string h = "mrd_line_request_duration_seconds";
  out += "# HELP " + h + " Duration of poll requests on the line, including the pause before each.\n# TYPE " + h +
         " histogram\n";
  for (const auto& [k, c] : entries) {
    const std::string l = "line=\"" + label(k) + "\"";
    std::uint64_t cumulative = 0;
    // LatencyBucket gives each bucket's own count, but Prometheus buckets are cumulative, so a
    // running sum is written: bucket counts 3, 5, 2 give le samples of 3, 8 and 10.
    for (std::size_t i = 0; i < Counters::kLatencyBounds.size(); ++i) {
      cumulative += c->LatencyBucket(i);
      out += h + "_bucket{" + l + ",le=\"";
      json::append_double(out, Counters::kLatencyBounds[i]);
      out += "\"} " + std::to_string(cumulative) + "\n";
    }
    // The +Inf bucket and _count both use the total request count, which also includes requests
    // slower than the last bound.
    const std::uint64_t count = c->Requests();
    out += h + "_bucket{" + l + ",le=\"+Inf\"} " + std::to_string(count) + "\n";
    out += h + "_sum{" + l + "} ";
    // The histogram's _sum is the line's busy seconds.
    json::append_double(out, c->BusySeconds());
    out += "\n" + h + "_count{" + l + "} " + std::to_string(count) + "\n";
  }
  family(out, "mrd_line_busy_seconds_total", "counter", "Time the line spent in poll requests.", "line", entries,
         [](const Counters& c) { return c.BusySeconds(); });
  family(out, "mrd_line_busy_ratio", "gauge", "Fraction of the last 60 s the line spent in poll requests.", "line",
         entries, [](const Counters& c) { return c.BusyFraction(); });
  family(out, "mrd_line_probe_seconds_total", "counter", "Time the line spent probing offline devices.", "line",
         entries, [](const Counters& c) { return c.ProbeSeconds(); });
  family(out, "mrd_line_probe_ratio", "gauge",
         "Fraction of the last 60 s the line spent probing offline devices (at most driver.offlineProbeShare).", "line",
         entries, [](const Counters& c) { return c.ProbeFraction(); });
}

// Per device: health, failures by cause, skipped runs and its share of its line's time.
void device_families(std::string& out, const Entries& entries) {
  if (entries.empty()) return;
  out += "# HELP mrd_device_online 1 while the device answers, 0 while it is offline (absent: not polled yet).\n"
         "# TYPE mrd_device_online gauge\n";
  for (const auto& [k, c] : entries) {
    // Devices not polled yet (health unknown) are left out rather than reported as offline.
    if (c->GetHealth() == Health::kUnknown) continue;
    out += "mrd_device_online{device=\"" + label(k) + "\"} " + (c->GetHealth() == Health::kOnline ? "1" : "0") + "\n";
  }
  out += "# HELP mrd_device_request_failures_total Failed Modbus requests by cause (exceptions by code).\n"
         "# TYPE mrd_device_request_failures_total counter\n";
  for (const auto& [k, c] : entries) {
    const std::string l = "device=\"" + label(k) + "\"";
    // Each plain cause is written even when its count is zero; exception codes appear only for
    // codes that have been seen.
    for (utils::ErrorKind kind : kPlainCauses) {
      out += "mrd_device_request_failures_total{" + l + ",cause=\"" + CauseName(kind) + "\"} " +
             std::to_string(c->Failures(kind)) + "\n";
    }
    for (const auto& [code, n] : c->ExceptionCodes()) {
      out += "mrd_device_request_failures_total{" + l + ",cause=\"exception\",code=\"" + std::to_string(code) +
             "\"} " + std::to_string(n) + "\n";
    }
  }
  family(out, "mrd_device_skipped_runs_total", "counter", "Poll runs skipped because the previous run was still going.",
         "device", entries, [](const Counters& c) { return static_cast<double>(c.SkippedRuns()); });
  family(out, "mrd_device_points_suppressed_total", "counter",
         "Polls whose point was held back: no value moved beyond its deadband (driver.report change).", "device",
         entries, [](const Counters& c) { return static_cast<double>(c.SuppressedPoints()); });
  family(out, "mrd_device_line_seconds_total", "counter", "Line time spent on the device's poll requests.", "device",
         entries, [](const Counters& c) { return c.BusySeconds(); });
  family(out, "mrd_device_line_ratio", "gauge", "Fraction of the last 60 s its line spent on the device.", "device",
         entries, [](const Counters& c) { return c.BusyFraction(); });
}

// devices chooses the shape of each entry: lines get probeRatio, while devices get health, the
// last error, skipped and suppressed runs, and failures by cause.
void counters_object(json::Writer& w, const Entries& entries, bool devices) {
  w.begin_object();
  for (const auto& [k, c] : entries) {
    w.key(k);
    w.begin_object();
    w.key("polls");
    w.uint64(c->Polls());
    w.key("failedRequests");
    w.uint64(c->FailedRequests());
    w.key("lastLatencyMicros");
    w.int64(c->LastLatencyMicros());
    w.key("publishErrors");
    w.uint64(c->PublishErrors());
    w.key("busyRatio");
    w.float64(c->BusyFraction());
    if (!devices) {
      w.key("probeRatio");
      w.float64(c->ProbeFraction());
    }
    if (devices) {
      w.key("health");
      w.string(HealthName(c->GetHealth()));
      const Counters::LastError last = c->GetLastError();
      w.key("lastError");
      w.string(last.text);
      w.key("lastErrorTime");
      w.int64(last.unixMillis);
      w.key("skippedRuns");
      w.uint64(c->SkippedRuns());
      w.key("suppressedPoints");
      w.uint64(c->SuppressedPoints());
      w.key("failures");
      w.begin_object();
      for (utils::ErrorKind kind : kPlainCauses) {
        w.key(CauseName(kind));
        w.uint64(c->Failures(kind));
      }
      for (const auto& [code, n] : c->ExceptionCodes()) {
        // Each exception code becomes its own key, e.g. "exception 2".
        w.key("exception " + std::to_string(code));
        w.uint64(n);
      }
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
}

}  // namespace

// The order is process gauges, spool, uplink, then lines and devices.
std::string RenderPrometheus(const ProcessStats& process, const Metrics& metrics) {
  std::string out;
  gauge(out, "mrd_uptime_seconds", "Seconds since the process started.", process.uptimeSeconds);
  gauge(out, "mrd_resident_memory_bytes", "Resident set size.", static_cast<double>(process.rssBytes));
  gauge(out, "mrd_threads", "Threads of the process.", static_cast<double>(process.threads));
  gauge(out, "mrd_open_fds", "Open file descriptors.", static_cast<double>(process.openFds));
  const SpoolCounters& spool = metrics.Spool();
  counter(out, "mrd_spool_spooled_points_total", "Points kept in the spool because they could not be published.",
          spool.Spooled());
  counter(out, "mrd_spool_replayed_points_total", "Points published from the spool.", spool.Replayed());
  counter(out, "mrd_spool_dropped_points_total", "Oldest points given up because the spool was full.",
          spool.Dropped());
  counter(out, "mrd_spool_refused_points_total",
          "Points taken out of the spool because publishing them kept failing while the link was up.",
          spool.Refused());
  gauge(out, "mrd_spool_points", "Points held in the spool.", static_cast<double>(spool.HeldPoints()));
  gauge(out, "mrd_spool_bytes", "Bytes of the points held in the spool.", static_cast<double>(spool.HeldBytes()));
  gauge(out, "mrd_spool_available",
        "1 while the spool is on disk; 0 while its folder cannot be used and points wait in memory.",
        spool.Available() ? 1.0 : 0.0);
  uplink_families(out, metrics.Uplink());
  // Each view is taken once, so the shared families and the line or device families cover the same
  // set of entries even if SetCurrent runs meanwhile.
  const Entries lines = metrics.Lines();
  const Entries devices = metrics.Devices();
  families(out, "mrd_line", "line", lines);
  line_families(out, lines);
  families(out, "mrd_device", "device", devices);
  device_families(out, devices);
  return out;
}

std::string RenderLinks(const StatusBoard::Snapshot& links) {
  // With no links, nothing is appended to the /metrics body.
  if (links.links.empty()) return {};
  std::string out =
      "# HELP mrd_link_up 1 while the platform link is connected, else 0; node: the broker node it uses.\n"
      "# TYPE mrd_link_up gauge\n";
  for (const auto& [name, state] : links.links) {
    out += "mrd_link_up{link=\"" + label(name) + "\"";
    // nodes is searched linearly by link name; a link with no node entry gets no node label.
    const auto node = std::find_if(links.nodes.begin(), links.nodes.end(), [&](const auto& n) { return n.first == name; });
    if (node != links.nodes.end()) out += ",node=\"" + label(node->second) + "\"";
    out += state == LinkState::kUp ? "} 1\n" : "} 0\n";
  }
  return out;
}

// The JSON counterpart of RenderPrometheus, without the link gauges. Process figures keep -1 for
// unknown.
std::string RenderVars(const ProcessStats& process, const Metrics& metrics) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("uptimeSeconds");
  w.float64(process.uptimeSeconds);
  w.key("rssBytes");
  w.int64(process.rssBytes);
  w.key("threads");
  w.int64(process.threads);
  w.key("openFds");
  w.int64(process.openFds);
  const SpoolCounters& spool = metrics.Spool();
  w.key("spool");
  w.begin_object();
  w.key("spooled");
  w.uint64(spool.Spooled());
  w.key("replayed");
  w.uint64(spool.Replayed());
  w.key("dropped");
  w.uint64(spool.Dropped());
  w.key("refused");
  w.uint64(spool.Refused());
  w.key("points");
  w.uint64(spool.HeldPoints());
  w.key("bytes");
  w.uint64(spool.HeldBytes());
  w.end_object();
  w.key("uplink");
  uplink_object(w, metrics.Uplink());
  w.key("lines");
  counters_object(w, metrics.Lines(), false);
  w.key("devices");
  counters_object(w, metrics.Devices(), true);
  w.end_object();
  return out;
}

}  // namespace diagnostics

namespace diagnostics {

namespace {

// The "fields" member of a published payload, written as it was published; {} when there is none.
void payload_fields(json::Writer& w, const std::string& payload) {
  // Invalid JSON, a payload that is not an object, or a "fields" member that is not an object all
  // fall through to {}.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(payload, ec);
  const boost::json::object* point = !ec ? v.if_object() : nullptr;
  const boost::json::value* fields = point != nullptr ? point->if_contains("fields") : nullptr;
  if (fields != nullptr && fields->is_object()) {
    // The parsed "fields" value is written as it was published.
    w.value(*fields);
  } else {
    w.begin_object();
    w.end_object();
  }
}

// The counters under `key` in a sorted view, or null.
const Counters* find_counters(const std::vector<std::pair<std::string, const Counters*>>& view, std::string_view key) {
  // lower_bound needs the view sorted by key, which the Metrics views provide; the equality check
  // rejects the nearest larger key when the key itself is absent.
  auto it = std::lower_bound(view.begin(), view.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  return it != view.end() && it->first == key ? it->second : nullptr;
}

void nullable_time(json::Writer& w, std::int64_t ms) {
  // A zero or negative time means "never" and is written as null.
  if (ms > 0) {
    w.int64(ms);
  } else {
    w.null();
  }
}

}  // namespace

namespace {

// One array of a window, a float per step or null.
template <class Window, class Get>
void steps(json::Writer& w, const Window& window, Get get) {
  // One element per slot of the window; an empty slot is written as null.
  w.begin_array();
  for (const auto& step : window) {
    // get may also return nullopt, e.g. a latency for a slot that has no requests, which is
    // likewise written as null.
    const std::optional<double> v = step ? get(*step) : std::nullopt;
    if (v) {
      // Narrowed to float32, which keeps the plotted values short in the JSON.
      w.float32(static_cast<float>(*v));
    } else {
      w.null();
    }
  }
  w.end_array();
}

}  // namespace

std::string RenderTrends(const std::vector<StatusBoard::DeviceTrends>& devices, const Metrics& metrics,
                         Counters::Clock::time_point now, std::int64_t nowMs) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("time");
  w.int64(nowMs);
  w.key("stepSeconds");
  // Integer division by 1000, so the step is given in whole seconds.
  w.int64(TrendRing::kBucketMs / 1000);
  w.key("lines");
  w.begin_array();
  for (const auto& [path, counters] : metrics.Lines()) {
    const auto history = counters->History(now);
    // A line whose History yields nothing is left out of the array.
    if (!history) continue;
    using Slot = RequestHistory::Slot;
    w.begin_object();
    w.key("path");
    w.string(path);
    w.key("busyShare");
    // busyShare is present in every filled slot; the latency fields are optional per slot.
    steps(w, *history, [](const Slot& s) { return std::optional<double>(s.busyShare); });
    w.key("latencyMs");
    steps(w, *history, [](const Slot& s) { return s.meanLatencyMs; });
    w.key("maxLatencyMs");
    steps(w, *history, [](const Slot& s) { return s.maxLatencyMs; });
    w.end_object();
  }
  w.end_array();
  w.key("devices");
  w.begin_array();
  using Bucket = TrendRing::Bucket;
  // Devices are written in the order the status board returned them.
  for (const StatusBoard::DeviceTrends& device : devices) {
    w.begin_object();
    w.key("id");
    w.string(device.id);
    w.key("line");
    w.string(device.line);
    w.key("tags");
    w.begin_object();
    // Each tag carries three parallel arrays (min, max and last), one element per bucket of its
    // window.
    for (const auto& [tag, window] : device.tags) {
      w.key(tag);
      w.begin_object();
      w.key("min");
      steps(w, window, [](const Bucket& b) { return std::optional<double>(b.min); });
      w.key("max");
      steps(w, window, [](const Bucket& b) { return std::optional<double>(b.max); });
      w.key("last");
      steps(w, window, [](const Bucket& b) { return std::optional<double>(b.last); });
      w.end_object();
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Prefix tests on the line path; a path with none of these schemes, e.g. /dev/ttyUSB0, counts as
// serial.
std::string_view LineTransport(std::string_view path) {
  if (path.starts_with("rtu+tcp://")) return "rtu+tcp";
  if (path.starts_with("ascii+tcp://")) return "ascii+tcp";
  if (path.starts_with("tcp://")) return "tcp";
  return "serial";
}

std::string RenderStatus(const StatusBoard::Snapshot& status, const ProcessStats& process, const Metrics& metrics,
                         std::int64_t nowMs) {
  // Stands in for status-board entries that have no counters in the current registry view, so
  // their counts read as zero, their latencies as none and their shares as null.
  const Counters none;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("time");
  w.int64(nowMs);

  w.key("driver");
  w.begin_object();
  w.key("id");
  w.string(status.driver.id);
  w.key("name");
  w.string(status.driver.name);
  w.key("version");
  w.string(status.driver.version);
  w.key("uptimeSeconds");
  w.float64(process.uptimeSeconds);
  w.key("pointsPublished");
  w.uint64(status.pointsPublished);
  w.key("links");
  w.begin_object();
  for (const auto& [name, state] : status.links) {
    w.key(name);
    w.string(LinkStateName(state));
  }
  w.end_object();
  w.key("nodes");
  w.begin_object();
  for (const auto& [name, node] : status.nodes) {
    w.key(name);
    w.string(node);
  }
  w.end_object();
  w.key("uplink");
  uplink_object(w, metrics.Uplink());
  w.key("spool");
  // The spool is optional on the board; without one, "spool" is written as null.
  if (status.spool) {
    w.begin_object();
    w.key("state");
    w.string(status.spool->state);
    const auto& spool = *status.spool;
    // The six counts are written in a fixed order from an initializer list of name and value
    // pairs.
    for (const auto& [name, count] : {std::pair<const char*, std::uint64_t>{"queued", spool.queued},
                                      {"bytes", spool.bytes},
                                      {"spooled", spool.spooled},
                                      {"replayed", spool.replayed},
                                      {"dropped", spool.dropped},
                                      {"refused", spool.refused}}) {
      w.key(name);
      w.uint64(count);
    }
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();

  w.key("lines");
  w.begin_array();
  const auto lineCounters = metrics.Lines();
  for (const StatusBoard::LineSnapshot& line : status.lines) {
    // Joins the board's line to its counters by path; the view is sorted, so the lookup is a
    // binary search.
    const Counters* found = find_counters(lineCounters, line.path);
    const Counters& c = found != nullptr ? *found : none;
    w.begin_object();
    w.key("path");
    w.string(line.path);
    w.key("transport");
    w.string(LineTransport(line.path));
    w.key("open");
    w.boolean(line.open);
    w.key("rs485");
    if (line.rs485) {
      const StatusBoard::Rs485State& rs = *line.rs485;
      w.begin_object();
      w.key("rtsOnSend");
      w.string(rs.rtsOnSendHigh ? "high" : "low");
      w.key("rtsAfterSend");
      w.string(rs.rtsAfterSendHigh ? "high" : "low");
      w.key("delayBeforeSendMs");
      w.uint64(rs.delayBeforeSendMs);
      w.key("delayAfterSendMs");
      w.uint64(rs.delayAfterSendMs);
      w.key("rxDuringTx");
      w.boolean(rs.rxDuringTx);
      w.end_object();
    } else {
      w.null();
    }
    w.key("requests");
    w.uint64(c.Polls());
    w.key("failures");
    w.uint64(c.FailedRequests());
    w.key("busyShare");
    // Both shares stay null until the line has made a request, so an idle line can be told from
    // one never polled.
    if (c.Requests() > 0) {
      w.float64(c.BusyFraction());
    } else {
      w.null();
    }
    w.key("probeShare");
    if (c.Requests() > 0) {
      w.float64(c.ProbeFraction());
    } else {
      w.null();
    }
    w.key("lastLatencyMs");
    if (c.LastLatencyMicros() >= 0) {
      // Microseconds become milliseconds, e.g. 1500 becomes 1.5; a negative value means no request
      // yet and is written as null.
      w.float64(static_cast<double>(c.LastLatencyMicros()) / 1000.0);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();

  w.key("devices");
  w.begin_array();
  const auto deviceCounters = metrics.Devices();
  for (const StatusBoard::DeviceSnapshot& device : status.devices) {
    const Counters* found = find_counters(deviceCounters, device.id);
    const Counters& c = found != nullptr ? *found : none;
    const Counters::LastError last = c.GetLastError();
    w.begin_object();
    w.key("id");
    w.string(device.id);
    w.key("line");
    w.string(device.line);
    w.key("slaveId");
    w.int64(device.slaveId);
    w.key("state");
    w.string(HealthName(c.GetHealth()));
    w.key("lastPointTime");
    nullable_time(w, device.lastPointMs);
    w.key("values");
    // The decoded last values are preferred; without them, the fields of the last published
    // payload are shown instead.
    if (!device.lastValues.empty()) {
      w.begin_object();
      for (const auto& [tag, value] : device.lastValues) {
        w.key(tag);
        w.any(value);
      }
      w.end_object();
    } else {
      payload_fields(w, device.lastPayload);
    }
    w.key("suppressedPoints");
    w.uint64(c.SuppressedPoints());
    w.key("lastError");
    // The error text is shown only when it carries a time; a time of 0 or less means no error has
    // been recorded.
    if (last.unixMillis > 0) {
      w.string(last.text);
    } else {
      w.null();
    }
    w.key("lastErrorTime");
    nullable_time(w, last.unixMillis);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace diagnostics
