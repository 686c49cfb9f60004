/*
 * Answers the browser pages and the metrics endpoint of the sink from two fixed texts, one library
 * text held in memory, and two live sources asked anew for each request. A caller first asks
 * Serves whether a path belongs here and then hands it to Get, which picks the body and its
 * content type. The HTML loads the script, and the script then polls the JSON paths, so one open
 * page comes back through Get every two seconds. ReadChartJs runs apart from this: it loads the
 * library text that is later given to the constructor. Get changes no member itself, so concurrent
 * calls share only the metric store and the live page.
 */
#include "tools/bm-sink/pages.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace sink {
namespace {

// This is 4 * 1,048,576 = 4,194,304 bytes. A file of exactly this size is still accepted;
// ReadChartJs sizes its buffer one byte larger to notice anything beyond it.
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

// The skeleton is sent as it stands, with nothing filled in on the server. The script finds its
// places by id (status, panels, queries, query, timeline, events, checkins) and builds class names
// such as state-OK from the data, so renaming either here means changing kScript too. Both scripts
// are loaded by address because the policy refuses inline ones, while the style block depends on
// 'unsafe-inline' and the icon on data: in img-src. The text must not contain the raw string's
// closing delimiter.
constexpr std::string_view kHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>bm-sink: live view</title>
<link rel="icon" href="data:,">
<style>
body { font: 14px sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 20px; } h2 { font-size: 15px; margin: 0.3em 0; } h3 { font-size: 14px; margin: 0.6em 0 0.2em; }
#panels { display: grid; grid-template-columns: repeat(auto-fill, minmax(480px, 1fr)); gap: 1em; }
.panel { height: 260px; padding-bottom: 2em; }
table { border-collapse: collapse; margin-bottom: 1em; }
td, th { border-bottom: 1px solid #ddd; padding: 2px 8px; text-align: left; vertical-align: top; }
td.digest, pre, .mono { font-family: monospace; max-width: 60em; overflow-wrap: anywhere; white-space: pre-wrap; }
pre { background: #f6f6f6; padding: 4px 8px; margin: 2px 0; max-height: 30em; overflow: auto; }
button.qid { font-family: monospace; border: 1px solid #99b; background: #eef; cursor: pointer; padding: 0 4px; }
.warn { color: #a60; } .error { color: #c00; }
tr.state-OK td:nth-child(2) { background: #e3f4e3; } tr.state-Started td:nth-child(2) { background: #eee; }
tr.state-Warn td:nth-child(2) { background: #fff0d0; } tr.state-Error td:nth-child(2) { background: #fbd8d8; }
tr.state-Exited td:nth-child(2) { background: #ddd; }
#query { border: 2px solid #99b; padding: 0.5em 1em; margin: 1em 0; }
.note { color: #666; }
#status { color: #666; }
</style>
<script src="/chart.js"></script>
<script src="/live.js"></script>
</head>
<body>
<h1>bm-sink: what the agent sends</h1>
<p id="status">loading</p>
<p class="note">Dashed lines on the plots mark the events (orange: warnings, red: errors).</p>
<div id="panels"></div>
<h2>Top queries by time</h2>
<table id="queries"><thead><tr><th>query</th><th>digest</th><th>time (s)</th><th>executions</th><th>average (ms)</th><th>p99 (ms)</th></tr></thead><tbody></tbody></table>
<section id="query" hidden></section>
<h2>Events</h2>
<div class="panel" id="timeline"></div>
<table id="events"><thead><tr><th>time</th><th>level</th><th>type</th><th>message</th><th>queries</th></tr></thead><tbody></tbody></table>
<h2>Check-ins</h2>
<div id="checkins"></div>
</body>
</html>
)html";

// refresh runs at load, on each hash change and every two seconds. It calls events before panels
// because events fills marks, which the plug-in draws on the line plots. Without Chart it throws
// before drawing, so even the tables stay as they were and the status line tells why. After
// waiting for /query.json it compares selected with the answer's id, so a view closed or switched
// meanwhile is not drawn. Buckets hold start, executions, total seconds and p99: 20 executions
// taking 0.5 s plot as 0.5 / 20 * 1000 = 25 ms and 20 / 10 = 2 per second.
constexpr std::string_view kScript = R"js('use strict';
// Draws /live.json every two seconds, and the chosen query's /query.json beside it. Every text
// from the agent goes in through textContent or onto a canvas, never as HTML.
const colors = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2',
                '#7f7f7f', '#bcbd22', '#17becf', '#393b79', '#637939', '#8c6d31'];
const levels = ['info', 'warn', 'error'];
const levelColors = ['#1f77b4', '#ff7f0e', '#d62728'];
const charts = new Map();
let updates = 0;
let marks = [];        // the events in the window, marked on the plots' time axis
let selected = null;   // the query shown in its own view

function clock(ts) { return new Date(ts * 1000).toLocaleTimeString(); }
function ms(seconds) { return seconds === null || seconds === undefined ? '' : (seconds * 1000).toFixed(3); }
function ago(seconds) {
  if (seconds < 60) return seconds + ' s ago';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ago';
  return Math.floor(seconds / 3600) + ' h ago';
}
function levelOf(level) { return levels.includes(level) ? level : 'info'; }

function element(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

// row makes a table row of cells, each [content, class]: a text or an element.
function row(cells, tag = 'td') {
  const tr = document.createElement('tr');
  for (const [content, cls] of cells) {
    const cell = content instanceof Node ? element(tag, undefined, cls) : element(tag, content, cls);
    if (content instanceof Node) cell.append(content);
    tr.append(cell);
  }
  return tr;
}

function table(headings, rows) {
  const t = element('table');
  t.append(row(headings.map(h => [h]), 'th'));
  for (const r of rows) t.append(r);
  return t;
}

// queryButton opens a query's own view.
function queryButton(id) {
  const b = element('button', id, 'qid');
  b.type = 'button';
  b.dataset.query = id;
  b.addEventListener('click', () => { location.hash = 'query=' + id; });
  return b;
}

// decode gives the text of a Base64 UTF-8 text.
function decode(base64) {
  try {
    return new TextDecoder().decode(Uint8Array.from(atob(base64), c => c.charCodeAt(0)));
  } catch (e) {
    return '(not Base64)';
  }
}

// The events' marks: a dashed line at each event's time on every line plot.
const eventMarks = {
  id: 'eventMarks',
  afterDatasetsDraw(chart) {
    if (chart.config.type !== 'line') return;
    const x = chart.scales.x, area = chart.chartArea, ctx = chart.ctx;
    let drawn = 0;
    ctx.save();
    ctx.setLineDash([4, 3]);
    for (const m of marks) {
      if (m.x < x.min || m.x > x.max) continue;
      const px = x.getPixelForValue(m.x);
      ctx.strokeStyle = levelColors[levels.indexOf(m.level)];
      ctx.beginPath();
      ctx.moveTo(px, area.top);
      ctx.lineTo(px, area.bottom);
      ctx.stroke();
      ++drawn;
    }
    ctx.restore();
    chart.canvas.dataset.marks = String(drawn);
  },
};

function chart(key, parent, type, now, window, extra = {}) {
  let entry = charts.get(key);
  if (!entry) {
    const canvas = element('canvas');
    canvas.dataset.chart = key;
    parent.append(canvas);
    const options = {
      animation: false, parsing: false, responsive: true, maintainAspectRatio: false,
      scales: { x: { type: 'linear', ticks: { callback: clock } }, y: { beginAtZero: true }, ...extra },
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

function line(label, points, i, axis = 'y') {
  return { label, data: points, yAxisID: axis, borderColor: colors[i % colors.length],
           backgroundColor: colors[i % colors.length], pointRadius: 1.5, borderWidth: 1.5 };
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
    draw(entry, panel.series.map((s, i) => line(hosts.size > 1 ? s.label + ' (host ' + s.host + ')' : s.label,
                                                s.points.map(p => ({ x: p[0], y: p[1] })), i)));
  }
}

function queries(data) {
  const body = document.querySelector('#queries tbody');
  body.replaceChildren(...data.top_queries.map(q => row([
    [queryButton(q.id)], [q.digest === null ? '(digest not received)' : q.digest, 'digest'],
    [q.time.toFixed(3)], [q.count], [ms(q.avg)], [ms(q.p99)]])));
  if (data.top_queries.length === 0) body.append(row([['no query metrics in the window']]));
}

// namedQueries lists the queries an event names, each with its digest text.
function namedQueries(e) {
  const box = element('div');
  for (const q of e.queries) {
    const line = element('div');
    line.append(queryButton(q.id), element('span', ' ' + (q.digest === null ? '(digest not received)' : q.digest), 'mono'));
    box.append(line);
  }
  return box;
}

function eventRows(list) {
  return list.map(e => {
    const message = element('div', e.message);
    if (e.meta) {
      const details = element('details');
      details.append(element('summary', 'details'), element('pre', e.meta));
      message.append(details);
    }
    const tr = row([[e.start === null ? '' : clock(e.start)], [e.level], [e.type], [message], [namedQueries(e)]]);
    tr.className = levels.includes(e.level) ? e.level : '';
    return tr;
  });
}

function events(data) {
  marks = data.events.filter(e => e.start !== null).map(e => ({ x: e.start, level: levelOf(e.level) }));
  const byLevel = new Map();
  for (const e of data.events) {
    const level = levelOf(e.level);
    if (!byLevel.has(level)) byLevel.set(level, []);
    byLevel.get(level).push({ x: e.start, y: levels.indexOf(level), text: e.type + ': ' + e.message });
  }
  const entry = chart('events', document.getElementById('timeline'), 'scatter', data.now, data.window);
  entry.chart.options.scales.y = { min: -1, max: 3, ticks: { stepSize: 1, callback: v => levels[v] ?? '' } };
  entry.chart.options.plugins.tooltip = { callbacks: { label: c => c.raw.text } };
  draw(entry, [...byLevel].map(([level, points]) => ({
    label: level, data: points, pointRadius: 5, backgroundColor: levelColors[levels.indexOf(level)] })));
  document.querySelector('#events tbody').replaceChildren(...eventRows(data.events));
}

function checkins(data) {
  const box = document.getElementById('checkins');
  box.replaceChildren(...data.checkins.map(c => {
    const div = element('div', undefined, 'checkin');
    div.append(element('p', 'host ' + c.host + ', ' + c.agent + ' ' + c.version + ' (pid ' + c.pid +
                            '), last check-in ' + (c.ts === null ? '?' : clock(c.ts) + ', ' + ago(data.now - c.ts))));
    div.append(table(['task', 'status', 'event', 'last reported'], c.tasks.map(t => {
      const tr = row([[t.name], [t.status], [t.event], [t.ts === null ? '' : clock(t.ts) + ' (' + ago(data.now - t.ts) + ')']]);
      tr.className = 'state-' + t.status;
      return tr;
    })));
    return div;
  }));
}

// tablesOf collects the tables of a JSON plan, wherever they nest, each with the select it
// belongs to and the sort or temporary table around it.
function tablesOf(node, found = [], around = {}) {
  if (Array.isArray(node)) { node.forEach(n => tablesOf(n, found, around)); return found; }
  if (node === null || typeof node !== 'object') return found;
  const here = node.select_id === undefined ? around : { ...around, id: node.select_id };
  if (typeof node.table_name === 'string') found.push({ ...here, ...node });
  for (const [key, value] of Object.entries(node)) {
    tablesOf(value, found, key === 'filesort' ? { ...here, using_filesort: true }
                         : key === 'temporary_table' ? { ...here, using_temporary_table: true } : here);
  }
  return found;
}

function list(value) { return Array.isArray(value) ? value.join(', ') : (value ?? ''); }

// planView draws a plan as a table of its tables, the whole plan below.
function planView(plan) {
  const box = element('div', undefined, 'plan');
  const classic = plan.ExplainType === 'mysql/classic/conv/1';
  const rows = classic ? [].concat(plan.query_block ?? []).map(r => ({ id: r.select_id, ...r.table }))
                       : tablesOf(plan);
  box.append(table(['id', 'table', 'access', 'possible keys', 'key', 'key length', 'ref', 'rows', 'filtered', 'extra'],
    rows.map(t => row([[t.id ?? t.select_id ?? ''], [t.table_name], [t.access_type], [list(t.possible_keys)],
      [t.key ?? ''], [t.key_length ?? ''], [list(t.ref)], [t.rows ?? t.rows_examined_per_scan ?? ''],
      [t.filtered ?? ''], [[t.attached_condition && 'condition ' + t.attached_condition,
                            t.using_index && 'using index', t.using_filesort && 'using filesort',
                            t.using_temporary_table && 'using temporary table',
                            t.index_condition && 'index condition ' + t.index_condition].filter(Boolean).join('; ')]]))));
  if (plan.ExplainBlankReason) box.append(element('p', 'blank plan: ' + plan.ExplainBlankReason, 'note'));
  for (const w of plan.ExplainWarnings ?? []) box.append(element('p', 'warning ' + w.code + ': ' + w.message, 'warn'));
  const details = element('details');
  details.append(element('summary', (plan.ExplainType ?? 'plan') + ' as sent'), element('pre', JSON.stringify(plan, null, 2)));
  box.append(details);
  return box;
}

// noPlan says why a sample has no plan.
function noPlan(s, text) {
  if (s.plan_cut) return 'the plan was too large for this page to keep';
  if (s.explainError) return 'EXPLAIN refused: error ' + s.explainError.codeStr + ': ' + s.explainError.message;
  if (text.startsWith('BMSG:')) return 'text and plan went to the security gateway (' + text + ')';
  if (s.textEmptyReason) return 'no text (' + s.textEmptyReason + '), so no EXPLAIN';
  if (s.truncated) return 'the text was cut: not explainable';
  if (s.sampleerror) return 'the statement failed (' + s.sampleerror + '): not explained';
  return 'not explained: the agent explains SELECT (and, where the server allows, INSERT ... SELECT, ' +
         'UPDATE and DELETE) run in a known database, once its EXPLAIN connection is up';
}

function sampleView(s) {
  const div = element('div', undefined, 'sample');
  const text = decode(s.text);
  div.append(element('h3', (s.ts === null ? '' : clock(s.ts)) + ', ' + ms(s.latency) + ' ms, database ' +
                           (s.db || '(none)') + ', user ' + (s.user || '?') + (s.origin ? ' from ' + s.origin : '') +
                           (s.samplewarnings ? ', ' + s.samplewarnings + ' warnings' : '') +
                           (s.sampleerror ? ', error ' + s.sampleerror : '')));
  div.append(element('pre', text + (s.truncated ? ' [cut]' : '')));
  div.append(s.plan === null ? element('p', noPlan(s, text), 'note') : planView(s.plan));
  return div;
}

function queryView(q, now, window) {
  const box = document.getElementById('query');
  box.hidden = false;
  box.dataset.query = q.id;
  box.dataset.samples = String(q.samples.length);
  const close = element('button', 'close');
  close.type = 'button';
  close.addEventListener('click', () => { history.replaceState(null, '', location.pathname); selected = null; box.hidden = true; });
  const heading = element('h2', 'Query ' + q.id + ' ');
  heading.append(close);
  const plot = element('div', undefined, 'panel');
  box.replaceChildren(heading, element('pre', q.digest === null ? '(digest not received)' : q.digest),
    table(['executions', 'time (s)', 'average (ms)', 'highest p99 (ms)', 'rows examined', 'rows sent', 'errors', 'warnings'],
          [row([[q.count], [q.time.toFixed(3)], [ms(q.avg)], [ms(q.p99)], [q.rows_examined], [q.rows_sent], [q.errors], [q.warnings]])]),
    element('p', 'databases: ' + (q.dbs.join(', ') || '(none seen)') + '; users: ' + (q.users.join(', ') || '(none seen)')),
    plot);
  charts.delete('query');
  const entry = chart('query', plot, 'line', now, window, { y1: { position: 'right', beginAtZero: true, grid: { drawOnChartArea: false } } });
  const at = b => b[0] + 5;  // the middle of its ten seconds
  draw(entry, [
    line('average latency (ms)', q.buckets.filter(b => b[1] > 0).map(b => ({ x: at(b), y: b[2] / b[1] * 1000 })), 0),
    line('highest p99 (ms)', q.buckets.filter(b => b[3] !== null).map(b => ({ x: at(b), y: b[3] * 1000 })), 1),
    line('executions per second', q.buckets.map(b => ({ x: at(b), y: b[1] / 10 })), 2, 'y1'),
  ]);
  box.append(element('h3', 'Latest samples, as the service received them'));
  if (q.samples.length === 0) box.append(element('p', 'no sample received in this run', 'note'));
  for (const s of q.samples) box.append(sampleView(s));
  if (q.events.length > 0) {
    box.append(element('h3', 'Events that name it'));
    box.append(table(['time', 'level', 'type', 'message', 'queries'], eventRows(q.events)));
  }
}

async function getJson(url) {
  const answer = await fetch(url, { cache: 'no-store' });
  if (!answer.ok) throw new Error('HTTP ' + answer.status + ' for ' + url);
  return answer.json();
}

async function refresh() {
  const status = document.getElementById('status');
  const hash = /^#query=([0-9a-f]{16})$/.exec(location.hash);
  selected = hash ? hash[1] : null;
  try {
    const data = await getJson('/live.json');
    if (typeof Chart === 'undefined') throw new Error('the charting library did not load (/chart.js)');
    if (updates === 0) Chart.register(eventMarks);
    events(data);
    panels(data);
    queries(data);
    checkins(data);
    if (selected) {
      const q = await getJson('/query.json?id=' + selected);
      if (selected === q.id) {
        const opening = document.getElementById('query').hidden;
        queryView(q, data.now, data.window);
        if (opening) document.getElementById('query').scrollIntoView();
      }
    } else {
      document.getElementById('query').hidden = true;
    }
    document.body.dataset.updates = String(++updates);
    status.textContent = 'updated ' + clock(data.now) + '; the plots show the last ' + data.window / 60 + ' minutes';
  } catch (e) {
    status.textContent = 'cannot show the data: ' + e.message;
  }
}

document.addEventListener('DOMContentLoaded', () => {
  refresh();
  setInterval(refresh, 2000);
  window.addEventListener('hashchange', refresh);
});
)js";

}  // namespace

// Reads the file in one go into a buffer of fixed size and then trims it, so a huge file costs no
// more memory than the limit. An empty file is no error here: it gives an empty text, which Get
// later treats as a library that is not installed.
base::Result<std::string> ReadChartJs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened is reported with the system's reason in the message and the error
  // number beside it. The size error further down has no system error behind it and so carries a
  // message only.
  if (!in) return base::Err(fmt::format("chart library {}: {}", path, std::strerror(errno)), errno);
  // The extra byte tells a file at the limit from one above it. With 4,194,305 bytes of room, a
  // file of 4,194,304 leaves one byte unused and passes, while any larger file fills the buffer
  // and is refused without reading the rest.
  std::string text(kMaxChartJs + 1, '\0');
  // Asking for more than the file holds is the normal case, and it sets the stream's end and fail
  // bits. The stream's state is therefore no sign of trouble after this call; the count of bytes
  // read is what matters.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts off the zero bytes that the read did not overwrite. Without this the text would always be
  // one byte over the limit, and the check below would refuse every file.
  text.resize(static_cast<size_t>(in.gcount()));
  // The size can exceed the limit by one byte at most, as reading stopped there. The message thus
  // names the limit and not the file's real size, which is unknown at this point.
  if (text.size() > kMaxChartJs) return base::Err(fmt::format("chart library {}: over {} bytes", path, kMaxChartJs));
  return text;
}

// Compares the whole path, case included, so the query string must already be split off:
// "/live.json" matches and "/live.json?x=1" does not. Keep this list in step with the branches of
// Get. A path added only there is denied here, and one added only here gets the HTML page as its
// answer. "/chart.js" is listed even when no library was loaded, so that Get can answer it with
// its own 404.
bool Pages::Serves(std::string_view path) {
  return path == "/" || path == "/live.js" || path == "/live.json" || path == "/query.json" || path == "/chart.js" ||
         path == "/metrics";
}

// Starts from a 200 answer with the common headers and lets one branch fill in the body and type.
// The path is expected to have passed Serves, as the last branch takes whatever is left. Only
// "/query.json" looks at the query string; the other paths ignore it. No lock is taken here:
// chartJs_ and the constants never change after construction, and the calls on metrics_ and page_
// rely on those objects' own locking.
Response Pages::Get(std::string_view path, std::string_view query) const {
  // The headers are copied, so the changes below touch this answer only and never the map that all
  // requests share. The map has no Content-Type, so every branch must set one; with "nosniff" the
  // browser will not work out a missing or wrong type for itself.
  Response r{.status = 200, .body = {}, .headers = kPageHeaders};
  if (path == "/metrics") {
    // The clock is read once per request and only in the branches that need it, so the whole
    // exposition is made for a single second.
    r.body = metrics_.Exposition(now_());
    // The version in this type is that of the Prometheus text format, not of the sink. A scraper
    // uses it to choose its parser, so it must change only together with the format that
    // Exposition writes.
    r.headers["Content-Type"] = "text/plain; version=0.0.4; charset=utf-8";
  } else if (path == "/live.json") {
    // The script takes its time axes and its "ago" texts from the now and window fields of this
    // answer, not from the browser's clock. A browser whose clock is off therefore still shows the
    // right window.
    r.body = page_.Json(now_());
    r.headers["Content-Type"] = "application/json";
  } else if (path == "/query.json") {
    // The id has to be the first and only parameter, and nothing is percent-decoded.
    // "id=0123456789abcdef" gives the 16 digits, "x=1&id=0123456789abcdef" gives an empty view,
    // and "id=0123456789abcdef&x=1" gives 20 characters; the check below refuses the last two. The
    // view points into the caller's query, so it must not be kept beyond this call.
    const std::string_view id = query.starts_with("id=") ? query.substr(3) : std::string_view();
    // Both tests are needed. An empty id has no character outside the set and would pass the
    // second one alone, while "ABCDEF0123456789" has the right length but fails on its first
    // letter. Upper case is refused here just as in the script's own pattern for the hash, so the
    // two must change together.
    if (id.size() != 16 || id.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      // Assigning a whole new Response replaces the headers as well, so the common ones are given
      // again; otherwise the error would go out without the policy and "no-store". The refused id
      // is not repeated in the body.
      r = {.status = 400, .body = "give id=<the query ID, 16 hexadecimal digits>", .headers = kPageHeaders};
      r.headers["Content-Type"] = "text/plain";
      // Leaving here keeps the 400 answer whole. Falling through would look up the malformed id
      // and put JSON under the error status.
      return r;
    }
    // The script draws this answer only if its id field equals the query it has selected, so the
    // id has to come back in the same 16-digit form.
    r.body = page_.QueryJson(id, now_());
    r.headers["Content-Type"] = "application/json";
  } else if (path == "/live.js") {
    r.body = kScript;
    // Because of "nosniff", browsers refuse to run a script that is served under a type other than
    // JavaScript. With a plain text type the page would stay at "loading".
    r.headers["Content-Type"] = "text/javascript; charset=utf-8";
  } else if (path == "/chart.js" && !chartJs_.empty()) {
    // Each answer gets its own copy, since the member is const and may be read by several requests
    // at once. An empty library fails this branch's condition and goes on to the next one, which
    // is why the two must stay in this order.
    r.body = chartJs_;
    r.headers["Content-Type"] = "text/javascript; charset=utf-8";
    // Replaces the common "no-store", so a browser may reuse the library for 3600 seconds, an
    // hour, instead of fetching up to 4 MiB at each page load. The text is fixed for the life of
    // this object, unlike the live data, where an old copy would be wrong.
    r.headers["Cache-Control"] = "max-age=3600";
  } else if (path == "/chart.js") {
    // Without this branch the request would reach the last one and get HTML with status 200. The
    // page itself still loads; its script finds no Chart and says so in the status line. The
    // headers keep "no-store", so the browser asks again once a library is in place.
    r = {.status = 404, .body = "the charting library is not installed", .headers = kPageHeaders};
    r.headers["Content-Type"] = "text/plain";
  } else {
    // This branch is meant for "/", but it tests nothing: any path not matched above gets the page
    // with status 200. Asking Serves first is what keeps unknown paths from ending here.
    r.body = kHtml;
    r.headers["Content-Type"] = "text/html; charset=utf-8";
  }
  return r;
}

}  // namespace sink
