#pragma once
// The diagnostics pages: the process figures and every line's and device's counters, in the
// Prometheus text format and as JSON. Nothing but counts and the keys (device paths and ids).

#include "diagnostics/metrics.h"
#include "diagnostics/process_stats.h"

#include <string>

namespace diagnostics {

// Prometheus text exposition format 0.0.4.
std::string RenderPrometheus(const ProcessStats& process, const Metrics& metrics);

// {"uptimeSeconds":..,"rssBytes":..,"threads":..,"openFds":..,
//  "lines":{PATH:{"polls":..,"failedRequests":..,"lastLatencyMicros":..,"publishErrors":..,"busyRatio":..}},
//  "devices":{ID:{the same, "health":"online"|"offline"|"unknown","lastError":TEXT,"lastErrorTime":UNIX_MS,
//                 "skippedRuns":..,"failures":{"timeout":..,"frame":..,"port":..,"other":..,"exception N":..}}}}
// A device's lastError is "" and lastErrorTime 0 until its first failed request.
std::string RenderVars(const ProcessStats& process, const Metrics& metrics);

}  // namespace diagnostics
