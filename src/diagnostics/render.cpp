#include "diagnostics/render.h"

#include "json/writer.h"


namespace diagnostics {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
  std::string out;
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

void gauge(std::string& out, const char* name, const char* help, double value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " ";
  json::append_double(out, value);
  out += "\n";
}

using Entries = std::vector<std::pair<std::string, const Counters*>>;

// One metric family over every entry of a table.
template <class Get>
void family(std::string& out, const std::string& name, const char* type, const char* help, const char* key,
            const Entries& entries, Get get) {
  if (entries.empty()) return;
  out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  for (const auto& [k, c] : entries) {
    out += name + "{" + key + "=\"" + label(k) + "\"} ";
    json::append_double(out, get(*c));
    out += "\n";
  }
}

void families(std::string& out, const char* prefix, const char* key, const Entries& entries) {
  const std::string p = prefix;
  family(out, p + "_polls_total", "counter", "Poll runs.", key, entries,
         [](const Counters& c) { return static_cast<double>(c.Polls()); });
  family(out, p + "_failed_requests_total", "counter", "Failed Modbus requests.", key, entries,
         [](const Counters& c) { return static_cast<double>(c.FailedRequests()); });
  family(out, p + "_last_request_latency_seconds", "gauge", "Duration of the latest request (-1: none yet).", key,
         entries, [](const Counters& c) {
           return c.LastLatencyMicros() < 0 ? -1.0 : static_cast<double>(c.LastLatencyMicros()) / 1e6;
         });
  family(out, p + "_publish_errors_total", "counter", "Failed point publishes.", key, entries,
         [](const Counters& c) { return static_cast<double>(c.PublishErrors()); });
}

void counters_object(json::Writer& w, const Entries& entries) {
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
    w.end_object();
  }
  w.end_object();
}

}  // namespace

std::string RenderPrometheus(const ProcessStats& process, const Metrics& metrics) {
  std::string out;
  gauge(out, "mrd_uptime_seconds", "Seconds since the process started.", process.uptimeSeconds);
  gauge(out, "mrd_resident_memory_bytes", "Resident set size.", static_cast<double>(process.rssBytes));
  gauge(out, "mrd_threads", "Threads of the process.", static_cast<double>(process.threads));
  gauge(out, "mrd_open_fds", "Open file descriptors.", static_cast<double>(process.openFds));
  families(out, "mrd_line", "line", metrics.Lines());
  families(out, "mrd_device", "device", metrics.Devices());
  return out;
}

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
  w.key("lines");
  counters_object(w, metrics.Lines());
  w.key("devices");
  counters_object(w, metrics.Devices());
  w.end_object();
  return out;
}

}  // namespace diagnostics
