#include "status/dashboard.h"

namespace kuv {

// Values go into the page through textContent and attributes only, never as markup.
const char kDashboardHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kuv-miner</title>
<style>
  body { font: 15px/1.4 system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d232b; }
  header { background: #1d232b; color: #fff; padding: 10px 20px; display: flex; gap: 20px; align-items: baseline; }
  header h1 { font-size: 18px; margin: 0; }
  header .muted { color: #aab; }
  main { padding: 16px 20px; display: grid; gap: 16px; grid-template-columns: repeat(auto-fit, minmax(300px, 1fr)); }
  section { background: #fff; border: 1px solid #dde; border-radius: 6px; padding: 12px 16px; }
  section.wide { grid-column: 1 / -1; }
  h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .05em; color: #667; margin: 0 0 8px; }
  .big { font-size: 30px; font-weight: 600; }
  table { border-collapse: collapse; width: 100%; }
  td, th { text-align: left; padding: 3px 6px; border-bottom: 1px solid #eef; font-variant-numeric: tabular-nums; }
  th { color: #667; font-weight: normal; }
  .ok { color: #17803d; } .bad { color: #b42318; }
  svg { width: 100%; height: auto; display: block; }
  #error { color: #b42318; }
</style>
</head>
<body>
<header><h1>kuv-miner</h1><span class="muted" id="version"></span><span class="muted" id="mode"></span>
<span class="muted">up <span id="uptime"></span></span><span id="paused" class="bad"></span><span id="error"></span></header>
<main>
<section>
  <h2>Hash rate</h2>
  <div class="big"><span id="rate-10s" data-value="0"></span></div>
  <table>
    <tr><th>hashing</th><td id="hashing"></td></tr>
    <tr><th>10 s</th><td id="rate-10s-text"></td></tr>
    <tr><th>60 s</th><td><span id="rate-60s" data-value="0"></span></td></tr>
    <tr><th>15 min</th><td><span id="rate-15m" data-value="0"></span></td></tr>
    <tr><th>threads</th><td id="threads"></td></tr>
    <tr><th>RandomX</th><td id="randomx"></td></tr>
  </table>
</section>
<section>
  <h2>Shares and blocks</h2>
  <table>
    <tr><th>shares accepted</th><td id="shares-accepted"></td></tr>
    <tr><th>shares rejected</th><td id="shares-rejected"></td></tr>
    <tr><th>blocks found</th><td id="blocks-found"></td></tr>
    <tr><th>blocks accepted</th><td id="blocks-accepted"></td></tr>
    <tr><th>blocks refused</th><td id="blocks-refused"></td></tr>
    <tr><th>blocks lost</th><td id="blocks-lost"></td></tr>
    <tr><th>share difficulty</th><td id="difficulty"></td></tr>
  </table>
</section>
<section>
  <h2 id="upstream-title">Pool</h2>
  <table>
    <tr><th>address</th><td id="upstream-address"></td></tr>
    <tr><th>state</th><td id="upstream-state"></td></tr>
    <tr><th id="upstream-extra-label"></th><td id="upstream-extra"></td></tr>
    <tr><th>job</th><td id="job"></td></tr>
  </table>
</section>
<section class="wide">
  <h2>Total hash rate, last hour (10-second samples)</h2>
  <svg id="chart" viewBox="0 0 800 220" role="img" aria-label="hash rate over the last hour">
    <line x1="80" y1="200" x2="790" y2="200" stroke="#ccd"/>
    <line x1="80" y1="10" x2="80" y2="200" stroke="#ccd"/>
    <text id="chart-max" x="74" y="18" font-size="12" text-anchor="end" fill="#667"></text>
    <text x="74" y="200" font-size="12" text-anchor="end" fill="#667">0</text>
    <text id="chart-span" x="790" y="216" font-size="12" text-anchor="end" fill="#667"></text>
    <polyline id="chart-line" fill="none" stroke="#2563eb" stroke-width="2" points="" data-points="0"/>
  </svg>
</section>
<section class="wide">
  <h2>Threads</h2>
  <table><thead><tr><th>thread</th><th>10 s</th><th>60 s</th><th>15 min</th><th>hashes</th></tr></thead>
  <tbody id="thread-rows"></tbody></table>
</section>
</main>
<script>
"use strict";
function rate(h) {
  if (h >= 1e9) return (h / 1e9).toFixed(2) + " GH/s";
  if (h >= 1e6) return (h / 1e6).toFixed(2) + " MH/s";
  if (h >= 1e3) return (h / 1e3).toFixed(2) + " kH/s";
  return h.toFixed(1) + " H/s";
}
function duration(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return (d ? d + "d " : "") + (d || h ? h + "h " : "") + m + "m " + Math.floor(s % 60) + "s";
}
function put(id, text) { document.getElementById(id).textContent = text; }
function putRate(id, value) {
  const el = document.getElementById(id);
  el.textContent = rate(value);
  el.setAttribute("data-value", String(value));
}
function state(ok, yes, no) { return { text: ok ? yes : no, cls: ok ? "ok" : "bad" }; }
function showStatus(s) {
  put("version", "version " + s.version);
  put("mode", s.mode + " mode");
  put("uptime", duration(s.uptime_seconds));
  putRate("rate-10s", s.hashrate.total["10s"]);
  put("rate-10s-text", rate(s.hashrate.total["10s"]));
  putRate("rate-60s", s.hashrate.total["60s"]);
  putRate("rate-15m", s.hashrate.total["15m"]);
  put("threads", String(s.threads));
  put("randomx", s.randomx);
  const why = [];
  if (s.pause.by_hand) why.push("by hand, " + s.pause.by_hand);
  if (s.pause.on_battery) why.push("on battery");
  const hashing = document.getElementById("hashing");
  hashing.textContent = s.pause.paused ? "paused (" + why.join("; ") + ")" : "yes";
  hashing.className = s.pause.paused ? "bad" : "ok";
  put("paused", s.pause.paused ? "paused" : "");
  put("shares-accepted", String(s.shares.accepted));
  put("shares-rejected", String(s.shares.rejected));
  put("blocks-found", String(s.blocks.found));
  put("blocks-accepted", String(s.blocks.accepted));
  put("blocks-refused", String(s.blocks.refused));
  put("blocks-lost", String(s.blocks.lost));
  put("difficulty", String(s.share_difficulty));
  put("job", s.job.id ? s.job.id + " at height " + s.job.height : "none yet");
  const st = document.getElementById("upstream-state");
  let shown;
  if (s.mode === "solo") {
    put("upstream-title", "Node");
    put("upstream-address", s.node.host + ":" + s.node.port + " (" + s.node.network + ")");
    shown = state(s.node.height > 0, "height " + s.node.height, "not answered yet");
    put("upstream-extra-label", "network");
    put("upstream-extra", s.node.network);
  } else {
    put("upstream-title", "Pool");
    put("upstream-address", (s.pool.tls ? "TLS " : "") + s.pool.host + ":" + s.pool.port +
        (s.pool.pools > 1 ? " (pool " + (s.pool.index + 1) + " of " + s.pool.pools + ")" : ""));
    shown = !s.pool.connected ? state(false, "", "not connected")
          : state(s.pool.authorized, "connected, authorized", "connected, not authorized");
    // The workers stand still without a job of this session: say so, and why.
    if (s.pool.state !== "mining") shown = state(false, "", shown.text + " (" + s.pool.state + ")");
    put("upstream-extra-label", "connections made");
    put("upstream-extra", String(s.pool.connections));
  }
  st.textContent = shown.text;
  st.className = shown.cls;
  const body = document.getElementById("thread-rows");
  while (body.firstChild) body.removeChild(body.firstChild);
  s.hashrate.threads.forEach(function (t, i) {
    const row = document.createElement("tr");
    [String(i), rate(t["10s"]), rate(t["60s"]), rate(t["15m"]), String(s.hashes_total[i])]
      .forEach(function (text) {
        const cell = document.createElement("td");
        cell.textContent = text;
        row.appendChild(cell);
      });
    row.setAttribute("data-thread", String(i));
    body.appendChild(row);
  });
}
function showHistory(h) {
  const pts = h.points, line = document.getElementById("chart-line");
  let max = 0;
  pts.forEach(function (p) { if (p.rate > max) max = p.rate; });
  max = max > 0 ? max * 1.1 : 1;
  // The time axis spans the points there are (at most the hour kept), newest at the right.
  const newest = pts.length ? pts[pts.length - 1].time : 0;
  const span = pts.length ? Math.max(newest - pts[0].time, 60) : 3600;
  const coords = pts.map(function (p) {
    const x = 790 - (newest - p.time) / span * 710;
    const y = 200 - p.rate / max * 190;
    return x.toFixed(1) + "," + y.toFixed(1);
  });
  line.setAttribute("points", coords.join(" "));
  line.setAttribute("data-points", String(pts.length));
  put("chart-max", rate(max));
  put("chart-span", pts.length ? "last " + Math.round((newest - pts[0].time) / 60) + " min" : "no samples yet");
}
function get(path) {
  return fetch(path, { cache: "no-store" }).then(function (r) {
    if (!r.ok) throw new Error(path + ": HTTP " + r.status);
    return r.json();
  });
}
function refresh() {
  Promise.all([get("/api/status"), get("/api/history")]).then(function (both) {
    showStatus(both[0]);
    showHistory(both[1]);
    put("error", "");
  }).catch(function (e) { put("error", "no answer from the miner: " + e.message); });
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)html";

}  // namespace kuv
