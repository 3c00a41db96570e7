#pragma once
// The diagnostics pages: the process figures and every line's and device's counters, in the
// Prometheus text format and as JSON. Nothing but counts and the keys (device paths and ids).

#include "diagnostics/metrics.h"
#include "diagnostics/process_stats.h"
#include "diagnostics/status_board.h"

#include <string>
#include <vector>

namespace diagnostics {

// Prometheus text exposition format 0.0.4.
std::string RenderPrometheus(const ProcessStats& process, const Metrics& metrics);
// The platform links of `links` (StatusBoard::TakeLinks) in the same format, one gauge each:
// mrd_link_up{link="mqtt",node="host:port"} 1 (node only for a link that names one).
std::string RenderLinks(const StatusBoard::Snapshot& links);

// {"uptimeSeconds":..,"rssBytes":..,"threads":..,"openFds":..,
//  "lines":{PATH:{"polls":..,"failedRequests":..,"lastLatencyMicros":..,"publishErrors":..,"busyRatio":..}},
//  "devices":{ID:{the same, "health":"online"|"offline"|"unknown","lastError":TEXT,"lastErrorTime":UNIX_MS,
//                 "skippedRuns":..,"failures":{"timeout":..,"frame":..,"port":..,"other":..,"exception N":..}}}}
// A device's lastError is "" and lastErrorTime 0 until its first failed request.
std::string RenderVars(const ProcessStats& process, const Metrics& metrics);

// The status page's data (/status.json), documented in docs/commissioning.md as a stable interface:
// {"time":MS,"driver":{"id","name","version","uptimeSeconds","pointsPublished",
//   "links":{NAME:"connected"|"disconnected"|"unknown"},"nodes":{NAME:"host:port"},
//   "uplink":{"bytesPerSecond","sentBytes","receivedBytes","sent":{KIND:{"messages","bytes"}}},
//   "spool":null|{"state","queued"}},
//  "lines":[{"path","transport","open","requests","failures","busyShare","lastLatencyMs"}],
//  "devices":[{"id","line","slaveId","state","lastPointTime","values":{TAG:VALUE},"lastError",
//   "lastErrorTime"}]}
// Lines by path, devices by line then id. Nothing but what the snapshot holds: no setting is read.
std::string RenderStatus(const StatusBoard::Snapshot& status, const ProcessStats& process, const Metrics& metrics,
                         std::int64_t nowMs);

// The status page's plots (/trends.json): the last ten minutes in steps of 10 s, oldest first, the
// last step being the current one; null where nothing was recorded:
// {"time":MS,"stepSeconds":10,
//  "lines":[{"path","busyShare":[..],"latencyMs":[..],"maxLatencyMs":[..]}],
//  "devices":[{"id","line","tags":{TAG:{"min":[..],"max":[..],"last":[..]}}}]}
// A line's steps are on the monotonic clock up to `now`, a device's on the wall clock up to `nowMs`
// (its points' own times). Lines by path, devices by line then id.
std::string RenderTrends(const std::vector<StatusBoard::DeviceTrends>& devices, const Metrics& metrics,
                         Counters::Clock::time_point now, std::int64_t nowMs);

// The transport a line's path names: "rtu+tcp" (rtu+tcp://HOST:PORT), "ascii+tcp"
// (ascii+tcp://HOST:PORT), "tcp" (tcp://HOST:PORT) or "serial" (anything else).
std::string_view LineTransport(std::string_view path);

}  // namespace diagnostics
