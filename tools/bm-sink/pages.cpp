#include "tools/bm-sink/pages.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace sink {
namespace {

constexpr size_t kMaxChartJs = 4 << 20;

// The page builds everything it shows from /live.json with textContent and canvas drawing, so
// no text that came from the agent is ever read as HTML; the policy forbids inline scripts and
// any other origin as a second line of defence. The empty icon keeps browsers from asking for
// one, which the API stand-in would record.
const std::map<std::string, std::string> kPageHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; "
     "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

constexpr std::string_view kHtml = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>bm-sink: live view</title>
<link rel="icon" href="data:,">
<style>
body { font: 14px sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 20px; } h2 { font-size: 15px; margin: 0.3em 0; }
#panels { display: grid; grid-template-columns: repeat(auto-fill, minmax(480px, 1fr)); gap: 1em; }
.panel { height: 260px; padding-bottom: 2em; }
table { border-collapse: collapse; margin-bottom: 1em; }
td, th { border-bottom: 1px solid #ddd; padding: 2px 8px; text-align: left; vertical-align: top; }
td.digest { font-family: monospace; max-width: 60em; overflow-wrap: anywhere; }
.warn { color: #a60; } .error { color: #c00; }
#status { color: #666; }
</style>
<script src="/chart.js"></script>
<script src="/live.js"></script>
</head>
<body>
<h1>bm-sink: what the agent sends</h1>
<p id="status">loading</p>
<div id="panels"></div>
<h2>Top queries by time</h2>
<table id="queries"><thead><tr><th>query</th><th>digest</th><th>time (s)</th><th>executions</th></tr></thead><tbody></tbody></table>
<h2>Events</h2>
<div class="panel" id="timeline"></div>
<table id="events"><thead><tr><th>time</th><th>level</th><th>type</th><th>message</th></tr></thead><tbody></tbody></table>
<h2>Check-ins</h2>
<div id="checkins"></div>
</body>
</html>
)";

constexpr std::string_view kScript = R"('use strict';
// Draws /live.json every two seconds. Every text from the agent goes in through textContent or
// onto a canvas, never as HTML.
const colors = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2',
                '#7f7f7f', '#bcbd22', '#17becf', '#393b79', '#637939', '#8c6d31'];
const levels = ['info', 'warn', 'error'];
const charts = new Map();
let updates = 0;

function clock(ts) { return new Date(ts * 1000).toLocaleTimeString(); }

function element(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells) {
  const tr = document.createElement('tr');
  for (const [text, cls] of cells) tr.append(element('td', text, cls));
  return tr;
}

function chart(key, parent, type, now, window) {
  let entry = charts.get(key);
  if (!entry) {
    const canvas = element('canvas');
    canvas.dataset.chart = key;
    parent.append(canvas);
    const options = {
      animation: false, parsing: false, responsive: true, maintainAspectRatio: false,
      scales: { x: { type: 'linear', ticks: { callback: clock } }, y: { beginAtZero: true } },
      plugins: { legend: { position: 'bottom' } },
    };
    entry = { canvas, chart: new Chart(canvas, { type, data: { datasets: [] }, options }) };
    charts.set(key, entry);
  }
  entry.chart.options.scales.x.min = now - window;
  entry.chart.options.scales.x.max = now;
  return entry;
}

// draw updates a chart and notes on its canvas how many points the chart laid out.
function draw(entry, datasets) {
  entry.chart.data.datasets = datasets;
  entry.chart.update();
  let points = 0;
  datasets.forEach((_, i) => { points += entry.chart.getDatasetMeta(i).data.length; });
  entry.canvas.dataset.points = String(points);
}

function panels(data) {
  const box = document.getElementById('panels');
  for (const panel of data.panels) {
    let section = document.getElementById('panel-' + panel.title);
    if (!section) {
      section = element('section', undefined, 'panel');
      section.id = 'panel-' + panel.title;
      section.append(element('h2', panel.title + ' (' + panel.unit + ')'));
      box.append(section);
    }
    section.hidden = panel.series.length === 0;
    const entry = chart(panel.title, section, 'line', data.now, data.window);
    const hosts = new Set(panel.series.map(s => s.host));
    draw(entry, panel.series.map((s, i) => ({
      label: hosts.size > 1 ? s.label + ' (host ' + s.host + ')' : s.label,
      data: s.points.map(p => ({ x: p[0], y: p[1] })),
      borderColor: colors[i % colors.length], backgroundColor: colors[i % colors.length],
      pointRadius: 1.5, borderWidth: 1.5,
    })));
  }
}

function queries(data) {
  const body = document.querySelector('#queries tbody');
  body.replaceChildren(...data.top_queries.map(q => row([
    [q.id], [q.digest === null ? '(digest not received)' : q.digest, 'digest'],
    [q.time.toFixed(3)], [q.count]])));
  if (data.top_queries.length === 0) body.append(row([['no query metrics in the window']]));
}

function events(data) {
  const byLevel = new Map();
  for (const e of data.events) {
    const level = levels.includes(e.level) ? e.level : 'info';
    if (!byLevel.has(level)) byLevel.set(level, []);
    byLevel.get(level).push({ x: e.start, y: levels.indexOf(level), text: e.type + ': ' + e.message });
  }
  const entry = chart('events', document.getElementById('timeline'), 'scatter', data.now, data.window);
  entry.chart.options.scales.y = { min: -1, max: 3, ticks: { stepSize: 1, callback: v => levels[v] ?? '' } };
  entry.chart.options.plugins.tooltip = { callbacks: { label: c => c.raw.text } };
  draw(entry, [...byLevel].map(([level, points], i) => ({
    label: level, data: points, pointRadius: 5,
    backgroundColor: ['#1f77b4', '#ff7f0e', '#d62728'][levels.indexOf(level)] })));
  const body = document.querySelector('#events tbody');
  body.replaceChildren(...data.events.map(e => {
    const tr = row([[e.start === null ? '' : clock(e.start)], [e.level], [e.type], [e.message]]);
    tr.className = levels.includes(e.level) ? e.level : '';
    return tr;
  }));
}

function checkins(data) {
  const box = document.getElementById('checkins');
  box.replaceChildren(...data.checkins.map(c => {
    const div = element('div', undefined, 'checkin');
    div.append(element('p', 'host ' + c.host + ', ' + c.agent + ' ' + c.version + ' (pid ' + c.pid +
                            '), last check-in ' + (c.ts === null ? '?' : clock(c.ts))));
    const table = element('table');
    table.append(row([['task'], ['status'], ['event'], ['updated']]));
    for (const t of c.tasks) table.append(row([[t.name], [t.status], [t.event], [t.ts === null ? '' : clock(t.ts)]]));
    div.append(table);
    return div;
  }));
}

async function refresh() {
  const status = document.getElementById('status');
  try {
    const answer = await fetch('/live.json', { cache: 'no-store' });
    if (!answer.ok) throw new Error('HTTP ' + answer.status);
    const data = await answer.json();
    if (typeof Chart === 'undefined') throw new Error('the charting library did not load (/chart.js)');
    panels(data);
    queries(data);
    events(data);
    checkins(data);
    document.body.dataset.updates = String(++updates);
    status.textContent = 'updated ' + clock(data.now) + '; the plots show the last ' + data.window / 60 + ' minutes';
  } catch (e) {
    status.textContent = 'cannot show the data: ' + e.message;
  }
}

document.addEventListener('DOMContentLoaded', () => { refresh(); setInterval(refresh, 2000); });
)";

}  // namespace

base::Result<std::string> ReadChartJs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(fmt::format("chart library {}: {}", path, std::strerror(errno)), errno);
  std::string text(kMaxChartJs + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxChartJs) return base::Err(fmt::format("chart library {}: over {} bytes", path, kMaxChartJs));
  return text;
}

bool Pages::Serves(std::string_view path) {
  return path == "/" || path == "/live.js" || path == "/live.json" || path == "/chart.js" || path == "/metrics";
}

Response Pages::Get(std::string_view path) const {
  Response r{.status = 200, .body = {}, .headers = kPageHeaders};
  if (path == "/metrics") {
    r.body = metrics_.Exposition(now_());
    r.headers["Content-Type"] = "text/plain; version=0.0.4; charset=utf-8";
  } else if (path == "/live.json") {
    r.body = page_.Json(now_());
    r.headers["Content-Type"] = "application/json";
  } else if (path == "/live.js") {
    r.body = kScript;
    r.headers["Content-Type"] = "text/javascript; charset=utf-8";
  } else if (path == "/chart.js" && !chartJs_.empty()) {
    r.body = chartJs_;
    r.headers["Content-Type"] = "text/javascript; charset=utf-8";
    r.headers["Cache-Control"] = "max-age=3600";
  } else if (path == "/chart.js") {
    r = {.status = 404, .body = "the charting library is not installed", .headers = kPageHeaders};
    r.headers["Content-Type"] = "text/plain";
  } else {
    r.body = kHtml;
    r.headers["Content-Type"] = "text/html; charset=utf-8";
  }
  return r;
}

}  // namespace sink
