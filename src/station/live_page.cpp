#include "station/live_page.h"

#include <nlohmann/json.hpp>

#include "frontend/json_text.h"
#include "frontend/run_cause.h"
#include "platform/number_text.h"
#include "station/record_report.h"

namespace qr::station {

namespace {

bool IsRunStage(const std::string& stage) {
  return stage == "loader 1" || stage == "loader 2" || stage == "parameters" || stage == "programming" ||
         stage.starts_with("section ");
}

// The state's kind, which the page colours: "run", "done", "failed", "gone", "waiting" or "idle".
std::string KindOf(const std::string& boardStage, const std::string& state) {
  if (IsRunStage(boardStage)) return "run";
  if (state == "done" || state == "failed" || state == "gone") return state;
  if (state == "waiting for a meter") return "waiting";
  return "idle";
}

std::string Shown(const std::string& text) { return JsonText(NameBidiControls(text)); }

std::string Seconds(double seconds) { return seconds < 0 ? "null" : FixedDecimal(seconds, 1); }

std::string Text(const nlohmann::json& line, const char* name) {
  auto it = line.find(name);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string LiveState::StateWords(const std::string& boardStage, const std::string& lastResult) {
  if (IsRunStage(boardStage)) return boardStage;
  // A meter finished on this port and no new one has begun: it is the news until then.
  if (!lastResult.empty() && boardStage != "stopped") return lastResult;
  if (boardStage == "no line") return "gone";
  if (boardStage == "waiting") return "waiting for a meter";
  return boardStage;
}

void LiveState::SetFirmware(std::vector<FirmwareFile> files, std::string imageSha256) {
  m_files = std::move(files);
  m_imageSha256 = std::move(imageSha256);
}

void LiveState::TakeLine(std::string_view text, Clock::time_point now) {
  const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
  if (!line.is_object()) return;
  const std::string event = Text(line, "event");
  if (event == "end") {
    m_ended = true;
    return;
  }
  const std::string port = Text(line, "port");
  if (port.empty()) return;
  PortRuns& p = m_ports[port];
  if (event == "stage" && Text(line, "stage") == "loader1") {
    // The meter's boot request: its run begins, and the port's last result is history.
    p.runStart = now;
    p.finished = false;
    if (!m_firstRun) m_firstRun = now;
  } else if (event == "result") {
    const bool done = Text(line, "result") == "done";
    p.result = done ? "done" : "failed";
    p.finished = true;
    p.cause = Text(line, "cause");
    p.reason = Text(line, "reason");
    auto recorded = line.find("recorded");
    p.recorded = recorded == line.end() || !recorded->is_boolean() || recorded->get<bool>();
    p.lastSeconds = p.runStart ? std::chrono::duration<double>(now - *p.runStart).count() : -1;
    p.runStart.reset();
    ++(done ? p.done : p.failed);
    ++(done ? m_done : m_failed);
    if (!p.recorded) ++m_notRecorded;
    m_lastResult = now;
  }
}

std::string LiveState::Status(const std::vector<StationBoard::Row>& rows, Clock::time_point now) const {
  const double up = std::chrono::duration<double>(now - m_start).count();
  std::string out = "{\"format\":" + std::to_string(kLiveStatusFormat) + ",\"station\":" + Shown(m_identity.station) +
                    ",\"operator\":" + Shown(m_identity.operatorName) + ",\"crystal\":" + Shown(m_identity.crystal) +
                    ",\"tool\":" + Shown(m_identity.tool) + ",\"running\":" + (m_ended ? "false" : "true") +
                    ",\"seconds\":" + Seconds(up) + ",\"files\":[";
  for (size_t i = 0; i < m_files.size(); ++i)
    out += std::string(i ? "," : "") + "{\"path\":" + Shown(m_files[i].path) + ",\"sha256\":" +
           JsonText(m_files[i].sha256) + "}";
  out += "],\"image_sha256\":" + JsonText(m_imageSha256);
  const unsigned meters = m_done + m_failed;
  // Meters over the time since the first meter's boot request (to the last meter's end once the
  // station has ended): a rate, once there is one.
  const Clock::time_point until = m_ended ? m_lastResult : now;
  const double since = m_firstRun ? std::chrono::duration<double>(until - *m_firstRun).count() : 0;
  out += ",\"done\":" + std::to_string(m_done) + ",\"failed\":" + std::to_string(m_failed) +
         ",\"not_recorded\":" + std::to_string(m_notRecorded) +
         ",\"per_hour\":" + (meters && since > 0 ? FixedDecimal(meters * 3600.0 / since, 1) : std::string("null")) +
         ",\"ports\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const StationBoard::Row& row = rows[i];
    const auto known = m_ports.find(row.port);
    const PortRuns none;
    const PortRuns& p = known == m_ports.end() ? none : known->second;
    const std::string state = StateWords(row.stage, p.finished ? p.result : std::string());
    const bool running = p.runStart.has_value() && IsRunStage(row.stage);
    out += std::string(i ? "," : "") + "{\"port\":" + Shown(row.port) + ",\"device\":" + Shown(row.device) +
           ",\"stage\":" + JsonText(row.stage) + ",\"state\":" + JsonText(state) + ",\"kind\":" +
           JsonText(KindOf(row.stage, state)) + ",\"percent\":" + std::to_string(row.percent) +
           ",\"running\":" + (running ? "true" : "false") + ",\"run_seconds\":" +
           Seconds(running ? std::chrono::duration<double>(now - *p.runStart).count() : p.lastSeconds) +
           ",\"done\":" + std::to_string(p.done) + ",\"failed\":" + std::to_string(p.failed) + ",\"last\":";
    if (p.done + p.failed == 0) {
      out += "null}";
      continue;
    }
    const bool lastDone = p.result == "done";
    std::optional<RunCause> cause = RunCauseFromId(p.cause);
    out += std::string("{\"result\":") + (lastDone ? "\"done\"" : "\"failed\"") + ",\"cause\":" + JsonText(p.cause) +
           ",\"cause_words\":" + JsonText(cause ? RunCauseName(*cause) : p.cause) + ",\"reason\":" + Shown(p.reason) +
           ",\"recorded\":" + (p.recorded ? "true" : "false") + "}}";
  }
  return out + "]}";
}

}  // namespace qr::station

namespace qr::station {

namespace {

// The page's own style and script. Texts from the station reach the document only as text
// (textContent), never as markup; the snapshot names bidirectional controls already.
constexpr char kPageStyle[] = R"css(
:root{--bg:#10161d;--card:#1b242e;--line:#2c3a48;--text:#eef3f7;--dim:#9fb1c1;--run:#3d9bff;--done:#2fbf71;
--failed:#ff4d4f;--gone:#7d8b99;--wait:#d8b545;font-size:clamp(15px,0.55vw + 11px,24px)}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font-family:"DejaVu Sans",Arial,sans-serif;line-height:1.25}
header{padding:.8rem 1.2rem;background:#0b1015;border-bottom:2px solid var(--line)}
.top{display:flex;flex-wrap:wrap;align-items:baseline;gap:.4rem 2rem}
h1{font-size:1.9rem;margin:0;overflow-wrap:anywhere}
.who{color:var(--dim);font-size:1.1rem;overflow-wrap:anywhere}
.totals{display:flex;flex-wrap:wrap;gap:.4rem 1.6rem;margin-left:auto;font-size:1.5rem;font-weight:bold}
.totals .n{font-size:2.2rem}
.t-done .n{color:var(--done)}.t-failed .n{color:var(--failed)}.t-lost .n{color:var(--wait)}
.firmware{margin-top:.4rem;color:var(--dim);font-size:.85rem;overflow-wrap:anywhere}
.firmware code{font-family:"DejaVu Sans Mono",monospace;color:var(--text);display:inline-block;max-width:100%;
overflow:hidden;text-overflow:ellipsis;white-space:nowrap;vertical-align:bottom}
.banner{display:none;padding:.8rem 1.2rem;font-size:1.6rem;font-weight:bold;text-align:center}
.banner.lost{display:block;background:var(--failed);color:#fff}
.banner.ended{display:block;background:var(--wait);color:#111}
main{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,21rem),1fr));gap:1rem;padding:1rem 1.2rem}
.port{background:var(--card);border:2px solid var(--line);border-left:.7rem solid var(--gone);border-radius:.5rem;
padding:.7rem .9rem;min-width:0}
.port.k-run{border-left-color:var(--run)}.port.k-done{border-left-color:var(--done)}
.port.k-failed{border-left-color:var(--failed)}.port.k-waiting{border-left-color:var(--wait)}
.name{font-size:1.45rem;font-weight:bold;overflow-wrap:anywhere}
.device{color:var(--dim);font-size:.85rem;overflow-wrap:anywhere}
.state{font-size:2.1rem;font-weight:bold;margin:.3rem 0 .2rem}
.k-run .state{color:var(--run)}.k-done .state{color:var(--done)}.k-failed .state{color:var(--failed)}
.k-gone .state{color:var(--gone)}.k-waiting .state{color:var(--wait)}
.bar{height:1.3rem;background:#0b1015;border:1px solid var(--line);border-radius:.3rem;overflow:hidden}
.fill{height:100%;width:0;background:var(--run)}
.k-done .fill{background:var(--done)}.k-failed .fill{background:var(--failed)}
.row{display:flex;justify-content:space-between;gap:1rem;margin-top:.35rem;font-size:1.1rem}
.count{font-weight:bold}
.last{margin-top:.35rem;font-size:1rem;overflow-wrap:anywhere;color:var(--dim)}
.last b.done{color:var(--done)}.last b.failed{color:var(--failed)}
footer{color:var(--dim);font-size:.8rem;padding:0 1.2rem 1rem}
footer a{color:var(--dim)}
)css";

constexpr char kPageScript[] = R"js(
'use strict';
const $ = (id) => document.getElementById(id);
let snap = JSON.parse($('initial').textContent);
let gotAt = performance.now();
let heardAt = Date.now();
let linked = true;
const cards = [];

function el(tag, cls, parent) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (parent) parent.appendChild(e);
  return e;
}
function clock(s) {
  if (s === null || s < 0) return '';
  s = Math.floor(s);
  const m = Math.floor(s / 60), r = s % 60;
  return (m >= 60 ? Math.floor(m / 60) + ':' + String(m % 60).padStart(2, '0') : String(m)) + ':' +
         String(r).padStart(2, '0');
}
function card(i) {
  if (cards[i]) return cards[i];
  const c = {root: el('section', 'port', $('ports'))};
  c.name = el('div', 'name', c.root);
  c.device = el('div', 'device', c.root);
  c.state = el('div', 'state', c.root);
  c.bar = el('div', 'bar', c.root);
  c.fill = el('div', 'fill', c.bar);
  const row = el('div', 'row', c.root);
  c.time = el('span', 'time', row);
  c.count = el('span', 'count', row);
  c.last = el('div', 'last', c.root);
  return (cards[i] = c);
}
function runTime(p) {
  if (p.run_seconds === null) return null;
  return p.running ? p.run_seconds + (performance.now() - gotAt) / 1000 : p.run_seconds;
}
function drawTimes() {
  snap.ports.forEach((p, i) => {
    const t = runTime(p);
    card(i).time.textContent = t === null ? '' : (p.running ? 'run time ' : 'last run ') + clock(t);
  });
}
function draw() {
  $('station').textContent = snap.station || 'station';
  document.title = (snap.station ? snap.station + ' \u2013 ' : '') + 'station';
  $('who').textContent = [snap.operator ? 'operator ' + snap.operator : '', 'crystal ' + snap.crystal,
                          snap.tool].filter(Boolean).join(' \u00b7 ');
  $('done').textContent = snap.done;
  $('failed').textContent = snap.failed;
  $('lost').textContent = snap.not_recorded;
  $('lostbox').hidden = !snap.not_recorded;
  $('rate').textContent = snap.per_hour === null ? '\u2013' : Math.round(snap.per_hour);
  const fw = $('firmware');
  fw.textContent = '';
  snap.files.forEach((f) => {
    el('span', '', fw).textContent = f.path + ' ';
    el('code', '', fw).textContent = f.sha256;
    fw.appendChild(document.createTextNode(' \u00b7 '));
  });
  el('span', '', fw).textContent = 'image ';
  el('code', '', fw).textContent = snap.image_sha256;
  snap.ports.forEach((p, i) => {
    const c = card(i);
    c.root.className = 'port k-' + p.kind;
    c.root.dataset.state = p.state;
    c.name.textContent = 'port ' + p.port;
    c.device.textContent = p.device === p.port ? '' : p.device;
    c.state.textContent = p.state + (p.percent >= 0 && p.kind === 'run' ? ' ' + p.percent + '%' : '');
    const full = p.kind === 'done' || p.kind === 'failed';
    c.fill.style.width = (full ? 100 : p.kind === 'run' && p.percent > 0 ? p.percent : 0) + '%';
    c.count.textContent = 'done ' + p.done + ' \u00b7 failed ' + p.failed;
    c.last.textContent = '';
    if (p.last) {
      el('span', '', c.last).textContent = 'Last meter: ';
      const r = el('b', p.last.result, c.last);
      r.textContent = p.last.result;
      if (p.last.result === 'failed') {
        c.last.appendChild(document.createTextNode(' \u2013 ' + p.last.cause_words +
                                                   (p.last.reason ? ': ' + p.last.reason : '')));
      }
      if (!p.last.recorded) c.last.appendChild(document.createTextNode(' (not recorded)'));
    }
  });
  drawTimes();
  drawBanner();
}
function drawBanner() {
  const b = $('banner');
  if (!snap.running) {
    b.className = 'banner ended';
    b.textContent = 'The station has stopped: these totals are its last.';
  } else if (!linked) {
    b.className = 'banner lost';
    b.textContent = 'Lost the station: no news since ' + new Date(heardAt).toLocaleTimeString() +
                    '. What this page shows may be old.';
  } else {
    b.className = 'banner';
    b.textContent = '';
  }
  document.body.dataset.link = snap.running ? (linked ? 'live' : 'lost') : 'ended';
}
function link(on) {
  if (on) heardAt = Date.now();
  if (linked !== on) {
    linked = on;
    drawBanner();
  }
}
const events = new EventSource('events');
events.addEventListener('status', (e) => {
  snap = JSON.parse(e.data);
  gotAt = performance.now();
  link(true);
  draw();
});
events.onmessage = () => link(true);
events.onerror = () => link(false);
// The station sends its snapshot at least every 2 s: silence longer than that is a lost station.
setInterval(() => {
  if (Date.now() - heardAt > 5000) link(false);
  drawTimes();
}, 250);
draw();
)js";

}  // namespace

std::string LivePageHtml(const std::string& nonce, const std::string& status) {
  // Inside the data block "</script>" must not appear: '<' is written as JSON's escape.
  std::string data;
  for (char c : status) data += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return std::string("<!DOCTYPE html>\n<html lang=en><head><meta charset=utf-8>\n"
                     "<meta name=viewport content=\"width=device-width, initial-scale=1\">\n"
                     "<title>Station</title>\n<style nonce=\"") +
         nonce + "\">" + kPageStyle + "</style></head>\n<body data-link=live>\n" +
         "<header><div class=top><h1 id=station></h1><div class=who id=who></div>\n"
         "<div class=totals><span class=t-done><span class=n id=done>0</span> done</span>"
         "<span class=t-failed><span class=n id=failed>0</span> failed</span>"
         "<span class=t-lost id=lostbox hidden><span class=n id=lost>0</span> not recorded</span>"
         "<span class=t-rate><span class=n id=rate>\xe2\x80\x93</span> per hour</span></div></div>\n"
         "<div class=firmware id=firmware></div></header>\n"
         "<div class=banner id=banner></div>\n<main id=ports></main>\n"
         "<footer>Updates itself as the station works. <a href=report>The record's report</a> \xc2\xb7 "
         "<a href=status>status as JSON</a></footer>\n"
         "<script type=\"application/json\" id=initial>" +
         data + "</script>\n<script nonce=\"" + nonce + "\">" + kPageScript + "</script>\n</body></html>\n";
}

}  // namespace qr::station
