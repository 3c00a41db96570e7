/*
 * Holds the whole status page as one constant HTML document. In the page, refresh and
 * refreshTrends each schedule their next run in finally, so a failed fetch neither stops polling
 * nor clears the last tables. A status failure shows only the banner, and a trends failure shows
 * nothing. render rebuilds the summary and both tables from scratch on each status. The plot boxes
 * are cached per kind and key, and that cache is emptied only when new trends arrive, which then
 * re-render the last status. A device row is marked failing when it is offline or when its last
 * error is newer than its last point.
 */
#include "diagnostics/status_page.h"

namespace diagnostics {

namespace {

// Every text from the status is placed with textContent, never parsed as markup.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>modbus-rtu-driver status</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 1.2em; color: #1d2329; background: #f6f7f9; }
  h1 { font-size: 1.3em; margin: 0 0 .4em; }
  h2 { font-size: 1.05em; margin: 1.4em 0 .4em; }
  #summary { display: flex; flex-wrap: wrap; gap: .4em 1.6em; }
  #summary div span { font-weight: 600; }
  #banner { margin: .6em 0; padding: .4em .8em; border-radius: 4px; background: #fde2e1; color: #8a1c14; display: none; }
  table { border-collapse: collapse; width: 100%; background: #fff; }
  th, td { text-align: left; padding: .3em .6em; border-bottom: 1px solid #e3e6ea; vertical-align: top; }
  th { background: #eceff3; font-weight: 600; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  .state { display: inline-block; padding: 0 .5em; border-radius: 3px; font-weight: 600; }
  .s-online, .s-connected, .s-open, .s-idle { background: #d9f2df; color: #17612b; }
  .s-offline, .s-disconnected, .s-closed, .s-waiting { background: #fbd3d0; color: #8a1c14; }
  .s-reconnecting, .s-replaying { background: #fdefc8; color: #7a5200; }
  .s-unknown, .s-off { background: #eceff3; color: #555; }
  tr.failing td { background: #fff0ef; }
  tr.failing td:first-child { border-left: 4px solid #d0342c; }
  .values span { display: inline-block; margin-right: .9em; white-space: nowrap; }
  .values b { font-weight: 600; color: #555; }
  .error { color: #8a1c14; }
  .muted { color: #777; }
  .plots { display: flex; flex-wrap: wrap; gap: .3em .9em; min-width: 330px; }
  .plot { font-size: 12px; color: #555; }
  .plot svg { display: block; background: #f6f7f9; border: 1px solid #e3e6ea; }
  .plot .band { stroke: #b9cde6; stroke-width: 2; }
  .plot polyline { fill: none; stroke: #2f6db5; stroke-width: 1.5; }
  .plot circle { fill: #2f6db5; }
</style>
</head>
<body>
<h1>modbus-rtu-driver <span id="drv-name"></span></h1>
<div id="banner"></div>
<div id="summary">
  <div>id <span id="drv-id"></span></div>
  <div>version <span id="drv-version"></span></div>
  <div>uptime <span id="drv-uptime"></span></div>
  <div>points published <span id="drv-points"></span></div>
  <div id="drv-links"></div>
  <div>uplink <span id="drv-uplink"></span></div>
  <div>spool <span id="drv-spool"></span></div>
  <div class="muted">updated <span id="updated">never</span></div>
</div>
<h2>Lines</h2>
<table>
  <thead><tr><th>path</th><th>transport</th><th>port</th><th>requests</th><th>failures</th><th>busy</th><th title="share of the last minute spent probing offline devices">probing</th><th>last latency</th><th>last 10 min</th></tr></thead>
  <tbody id="lines"></tbody>
</table>
<h2>Devices</h2>
<table>
  <thead><tr><th>device</th><th>line</th><th>slave</th><th>state</th><th>last point</th><th>last values</th><th>last error</th><th>last 10 min</th></tr></thead>
  <tbody id="devices"></tbody>
</table>
<svg id="svg-ns" width="0" height="0" aria-hidden="true"></svg>
<script>
"use strict";
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function pad(n) { return String(n).padStart(2, "0"); }
function clock(ms) {
  if (!ms) return "";
  const d = new Date(ms);
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
         pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
}
function duration(s) {
  s = Math.floor(s);
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return (d ? d + "d " : "") + (d || h ? h + "h " : "") + (d || h || m ? m + "m " : "") + (s % 60) + "s";
}
function badge(text) { return el("span", text, "state s-" + text); }
function size(bytes) {
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + " KiB";
  return (bytes / 1048576).toFixed(1) + " MiB";
}
function cell(row, content, cls) {
  const td = el("td", null, cls);
  if (content instanceof Node) td.appendChild(content); else td.textContent = content === null || content === undefined ? "" : String(content);
  row.appendChild(td);
  return td;
}
// The plots: /trends.json holds, per line and per numeric tag, the last ten minutes in steps of
// 10 s (null: nothing in that step). Plots are drawn once per fetch of it and reused by every
// redraw of the tables until the next.
// The SVG namespace, as the HTML parser gave it to the empty <svg> below the tables.
const SVG = document.getElementById("svg-ns").namespaceURI;
let trends = null, lastStatus = null, plotCache = new Map();
function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const k of Object.keys(attrs)) e.setAttribute(k, attrs[k]);
  return e;
}
function num(v) { return Math.abs(v) >= 1000 || Number.isInteger(v) ? String(Math.round(v)) : v.toPrecision(3); }
// A small plot of `last` (a line, broken where a step is empty) over the spread of `min`..`max`
// in each step; `label` names it, `unit` follows its figures.
function plot(label, last, min, max, unit) {
  const box = el("div", null, "plot");
  box.dataset.series = label;
  const seen = [].concat(min || [], max || [], last).filter(v => v !== null);
  if (!seen.length) {
    box.appendChild(el("div", label + ": no data yet", "muted"));
    return box;
  }
  const W = 150, H = 36, n = last.length;
  let lo = Math.min(...seen), hi = Math.max(...seen);
  if (hi === lo) { lo -= 1; hi += 1; }
  const x = i => (i * (W - 4) / (n - 1) + 2).toFixed(1);
  const y = v => (H - 3 - (v - lo) / (hi - lo) * (H - 6)).toFixed(1);
  const s = svg("svg", {width: W, height: H, viewBox: "0 0 " + W + " " + H});
  if (min && max) {
    let d = "";
    for (let i = 0; i < n; i++) if (min[i] !== null && max[i] !== null && max[i] > min[i]) d += "M" + x(i) + " " + y(max[i]) + "V" + y(min[i]);
    if (d) s.appendChild(svg("path", {d: d, class: "band"}));
  }
  let run = [];
  const flush = () => {
    if (run.length === 1) s.appendChild(svg("circle", {cx: run[0][0], cy: run[0][1], r: 2}));
    if (run.length) s.appendChild(svg("polyline", {points: run.map(p => p.join(",")).join(" ")}));
    run = [];
  };
  for (let i = 0; i < n; i++) { if (last[i] === null) flush(); else run.push([x(i), y(last[i])]); }
  flush();
  const now = last.filter(v => v !== null).pop();
  box.appendChild(el("div", label + " " + (now === undefined ? "" : num(now) + unit) + "  (" + num(Math.min(...seen)) + " … " + num(Math.max(...seen)) + ")"));
  box.appendChild(s);
  return box;
}
function plots(kind, key) {
  const id = kind + "\u0000" + key;
  if (plotCache.has(id)) return plotCache.get(id);
  const box = el("div", null, "plots");
  if (trends && kind === "line") {
    const l = trends.lines.find(l => l.path === key);
    if (l) {
      box.appendChild(plot("busy", l.busyShare.map(v => v === null ? null : 100 * v), null, null, " %"));
      box.appendChild(plot("latency", l.latencyMs, l.latencyMs, l.maxLatencyMs, " ms"));
    }
  } else if (trends) {
    const d = trends.devices.find(d => d.id === key);
    if (d) {
      for (const tag of Object.keys(d.tags)) {
        const t = d.tags[tag];
        const p = plot(tag, t.last, t.min, t.max, "");
        p.dataset.tag = tag;
        box.appendChild(p);
      }
    }
  }
  plotCache.set(id, box);
  return box;
}
function failing(d) {
  if (d.state === "offline") return true;
  return d.lastErrorTime !== null && (d.lastPointTime === null || d.lastErrorTime > d.lastPointTime);
}
function render(s) {
  document.getElementById("drv-name").textContent = s.driver.name;
  document.getElementById("drv-id").textContent = s.driver.id;
  document.getElementById("drv-version").textContent = s.driver.version;
  document.getElementById("drv-uptime").textContent = duration(s.driver.uptimeSeconds);
  document.getElementById("drv-points").textContent = s.driver.pointsPublished;
  const links = document.getElementById("drv-links");
  links.replaceChildren();
  for (const name of Object.keys(s.driver.links)) {
    links.appendChild(document.createTextNode(name + " "));
    links.appendChild(badge(s.driver.links[name]));
    const node = s.driver.nodes && s.driver.nodes[name];
    links.appendChild(document.createTextNode(node ? " " + node + " " : " "));
  }
  const u = s.driver.uplink;
  const kinds = Object.keys(u.sent).filter((k) => u.sent[k].bytes > 0);
  document.getElementById("drv-uplink").textContent = size(Math.round(u.bytesPerSecond)) + "/s over the last minute, " +
      size(u.sentBytes) + " sent (" + kinds.map((k) => k + " " + size(u.sent[k].bytes) + " in " +
      u.sent[k].messages).join(", ") + "), " + size(u.receivedBytes) + " received";
  const spool = document.getElementById("drv-spool");
  spool.replaceChildren();
  const p = s.driver.spool;
  spool.appendChild(badge(p ? p.state : "off"));
  if (p) {
    spool.appendChild(document.createTextNode(" " + p.queued + " held (" + size(p.bytes) + "), " + p.spooled +
        " spooled, " + p.replayed + " replayed, " + p.dropped + " dropped" + (p.refused ? ", " + p.refused + " refused" : "")));
  }

  const lines = document.getElementById("lines");
  lines.replaceChildren();
  for (const l of s.lines) {
    const tr = el("tr");
    tr.dataset.line = l.path;
    cell(tr, l.path);
    const r = l.rs485;
    cell(tr, l.transport + (r ? " · RS-485 RTS " + r.rtsOnSend + "/" + r.rtsAfterSend + ", " + r.delayBeforeSendMs +
        "/" + r.delayAfterSendMs + " ms" + (r.rxDuringTx ? ", echo" : "") : ""));
    cell(tr, badge(l.open ? "open" : "closed"));
    cell(tr, l.requests, "num");
    cell(tr, l.failures, "num");
    cell(tr, l.busyShare === null ? "" : (100 * l.busyShare).toFixed(1) + " %", "num");
    cell(tr, l.probeShare === null ? "" : (100 * l.probeShare).toFixed(1) + " %", "num");
    cell(tr, l.lastLatencyMs === null ? "" : l.lastLatencyMs.toFixed(1) + " ms", "num");
    cell(tr, plots("line", l.path));
    lines.appendChild(tr);
  }

  const devices = document.getElementById("devices");
  devices.replaceChildren();
  for (const d of s.devices) {
    const tr = el("tr");
    tr.dataset.device = d.id;
    tr.dataset.state = d.state;
    if (failing(d)) tr.className = "failing";
    cell(tr, d.id);
    cell(tr, d.line);
    cell(tr, d.slaveId, "num");
    cell(tr, badge(d.state));
    const last = cell(tr, d.lastPointTime ? clock(d.lastPointTime) : "never");
    if (d.suppressedPoints) last.appendChild(el("div", d.suppressedPoints + " held back", "muted"));
    const values = el("div", null, "values");
    for (const tag of Object.keys(d.values)) {
      const v = el("span");
      v.appendChild(el("b", tag + " "));
      v.appendChild(document.createTextNode(typeof d.values[tag] === "string" ? d.values[tag] : JSON.stringify(d.values[tag])));
      values.appendChild(v);
    }
    cell(tr, values);
    const err = cell(tr, d.lastError === null ? "" : d.lastError, "error");
    if (d.lastErrorTime) err.appendChild(el("div", clock(d.lastErrorTime), "muted"));
    cell(tr, plots("device", d.id));
    devices.appendChild(tr);
  }
  document.getElementById("updated").textContent = clock(s.time);
}
function refresh() {
  fetch("/status.json", {cache: "no-store"})
    .then(r => { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
    .then(s => { lastStatus = s; render(s); document.getElementById("banner").style.display = "none"; })
    .catch(e => {
      const b = document.getElementById("banner");
      b.textContent = "status unavailable: " + e.message;
      b.style.display = "block";
    })
    .finally(() => setTimeout(refresh, 2000));
}
// Every 10 s, the step of the plots: they change no faster.
function refreshTrends() {
  fetch("/trends.json", {cache: "no-store"})
    .then(r => { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
    .then(t => { trends = t; plotCache = new Map(); if (lastStatus) render(lastStatus); })
    .catch(() => {})
    .finally(() => setTimeout(refreshTrends, 10000));
}
refresh();
refreshTrends();
</script>
</body>
</html>
)PAGE";

}  // namespace

// Returns kPage itself: a constexpr view of a string literal, which has static storage, so the
// view stays valid for the whole program and no call copies or allocates. In the page, a cached
// plot box is one DOM node, so appending it to a freshly built row moves it there rather than
// duplicating it. plot widens a flat series by one each side: values that are all 5 give lo 4 and
// hi 6, and y(5) = 36 - 3 - 0.5 * 30 = 18, which is mid-height. A lone point between gaps gets a
// circle, since a one-point polyline has no length to stroke.
std::string_view StatusPageHtml() { return kPage; }

}  // namespace diagnostics
